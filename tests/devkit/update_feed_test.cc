// The update facility against the development service's feed in each of its
// modes, with the development key given to it as its built-in key.
#include <sys/stat.h>

#include "service/updater.h"
#include "tests/devkit/devkit_harness.h"

namespace drovik::testing::devkit {
namespace {

// For each mode, the service's feed is switched first. Then a fresh updater reporting 2.1.5 checks
// for an update and installs it. The good mode must replace the image with 2.1.6. Every other mode
// must fail with the row's message prefix and leave the old bytes.
TEST(DevkitUpdateFeed, EachModeIsInstalledOrRefusedAsItShouldBe) {
  DEVKIT_REQUIRE_BIN();
  LocalService service;
  ASSERT_TRUE(service.ok());
  struct Row {
    const char* mode;
    std::string error_start;  // empty: installed
  } rows[] = {
      {"good", ""},
      {"tampered", "the download did not pass the signature check: the update signature does not match"},
      {"other-key", "the download did not pass the signature check: the update is signed with key"},
      {"old-signature", "the download did not pass the signature check: the update signature is for version 2.1.4, not 2.1.6"},
      {"no-platform", "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {"bad-date", "invalid value for `pub_date`: "},
  };
  for (const Row& row : rows) {
    // With -f, curl exits nonzero on an HTTP error, so the ASSERT on set.code catches a mode the
    // service refuses.
    auto set = run("/usr/bin/curl", {"-sf", "-X", "POST", "--data-binary", row.mode,
                                     service.api_url() + "/updater/mode"});
    ASSERT_EQ(set.code, 0) << row.mode;
    // A new home for each row keeps an image replaced by one mode out of the next.
    TempHome home;
    fs::path image = home.write("Drovik.AppImage", "old build");
    UpdaterConfig config;
    config.manifest_url = service.value("DROVIK_UPDATE_MANIFEST");
    config.public_key = service.value("DROVIK_UPDATE_PUBKEY");
    config.running_version = "2.1.5";
    Updater updater(config, Installation{InstallKind::appimage, image, image, ""});

    auto offer = updater.check();
    // A failed check is wrapped in the same Status type as an install, so both kinds of failure
    // are judged by the one error_start comparison below.
    Status outcome = offer ? Status() : Status(std::unexpected(offer.error()));
    if (offer) {
      ASSERT_TRUE(offer->is_object()) << row.mode;
      EXPECT_EQ((*offer)["version"], "2.1.6");
      // This is reached only with an offer; its id is passed back to download_and_install with a
      // one-minute limit.
      outcome = updater.download_and_install((*offer)["id"], nullptr, std::chrono::minutes(1));
    }
    if (row.error_start.empty()) {
      EXPECT_TRUE(outcome.has_value()) << row.mode << ": " << outcome.error();
      EXPECT_THAT(read_file(image), ::testing::HasSubstr("Drovik desktop 2.1.6"));
    } else {
      ASSERT_FALSE(outcome.has_value()) << row.mode;
      // starts_with lets the row give only the fixed front of the message; the rest of the text is
      // not compared.
      EXPECT_TRUE(outcome.error().starts_with(row.error_start)) << row.mode << ": " << outcome.error();
      // A refused update must leave the image exactly as it was written.
      EXPECT_EQ(read_file(image), "old build") << row.mode;
    }
  }
  // An unknown mode must get HTTP 400. -o discards the body and -w prints only the status code.
  // Without -f curl exits 0 here, so the output is checked rather than the exit code.
  auto refused = run("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "--data-binary",
                                       "surprise", service.api_url() + "/updater/mode"});
  EXPECT_EQ(refused.out, "400");
}

}  // namespace
}  // namespace drovik::testing::devkit
