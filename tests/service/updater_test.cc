#include "service/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "service/update_settings.h"
#include "tests/support/minisign.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_home.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using testing::HttpServer;
using testing::Minisign;
using testing::read_file;

class CollectingChannel : public EventChannel {
 public:
  bool send(OrderedJson message, std::stop_token) override {
    std::lock_guard lock(mutex_);
    messages.push_back(std::move(message));
    return true;
  }
  void end(std::optional<OrderedJson> last) override {
    if (last) send(std::move(*last), {});
    ended = true;
  }
  std::vector<OrderedJson> messages;
  bool ended = false;

 private:
  std::mutex mutex_;
};

// A release feed on 127.0.0.1: the manifest and one file, both replaceable.
struct Feed {
  std::mutex mutex;
  std::string manifest;
  std::string file;
  int file_requests = 0;
  HttpServer server{[this](httplib::Server& s) {
    s.Get("/updater/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.set_content(manifest, "application/json");
    });
    s.Get("/files/drovik.AppImage", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      ++file_requests;
      res.set_content(file, "application/octet-stream");
    });
  }};

  void publish(const std::string& version, const std::string& bytes, const std::string& signature,
               const std::string& platform = "linux-x86_64") {
    std::lock_guard lock(mutex);
    file = bytes;
    manifest = Json{{"version", version},
                    {"notes", "Notes for " + version},
                    {"pub_date", "2026-12-01T09:30:00Z"},
                    {"platforms", {{platform, {{"url", server.base_url() + "/files/drovik.AppImage"},
                                                {"signature", signature}}}}}}
                   .dump();
  }
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key = keys.make_key("ours");
    for (int i = 0; i < 700000; ++i) fresh += static_cast<char>(i * 7 + (i >> 9));
    signature = keys.sign(keys.write("fresh.AppImage", fresh), "ours", "file:drovik.AppImage\tversion:2.1.6");
    app_dir = keys.dir() / "apps";
    fs::create_directories(app_dir);
    image = app_dir / "Drovik.AppImage";
    keys.write("apps/Drovik.AppImage", "old build");
    ::chmod(image.c_str(), 0755);
  }

  UpdaterConfig config() {
    UpdaterConfig c;
    c.manifest_url = feed.server.base_url() + "/updater/latest.json";
    c.public_key = key;
    c.running_version = "2.1.5";
    c.downloads_page = "https://drovik.example/download";
    return c;
  }
  Installation appimage() { return {InstallKind::appimage, image, image, ""}; }
  std::vector<fs::path> leftovers() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(app_dir)) {
      if (entry.path().filename().string().starts_with(".drovik-update-")) found.push_back(entry.path());
    }
    return found;
  }

  Minisign keys;
  Feed feed;
  std::string key, fresh, signature;
  fs::path app_dir, image;
};

TEST_F(UpdaterTest, OffersOnlyAStrictlyNewerVersion) {
  Updater updater(config(), appimage());
  feed.publish("2.1.6", fresh, signature);
  auto offer = updater.check();
  ASSERT_TRUE(offer.has_value()) << offer.error();
  EXPECT_EQ(offer->dump(), R"({"id":1,"version":"2.1.6","currentVersion":"2.1.5","body":"Notes for 2.1.6",)"
                           R"("date":"2026-12-01T09:30:00Z"})");
  for (const char* version : {"2.1.5", "2.1.4", "2.1.5-rc.1"}) {
    feed.publish(version, fresh, signature);
    auto none = updater.check();
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_TRUE(none->is_null()) << version;
  }
}

TEST_F(UpdaterTest, CheckFailures) {
  Updater updater(config(), appimage());
  feed.publish("2.1.6", fresh, signature, "darwin-aarch64");
  auto missing = updater.check();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "the platform `linux-x86_64` was not found in the response `platforms` object");

  {
    std::lock_guard lock(feed.mutex);
    feed.manifest = "<html>maintenance</html>";
  }
  auto garbage = updater.check();
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error(), kInvalidManifest);

  UpdaterConfig small = config();
  small.manifest_cap = 16;
  feed.publish("2.1.6", fresh, signature);
  auto capped = Updater(small, appimage()).check();
  ASSERT_FALSE(capped.has_value());

  UpdaterConfig nowhere = config();
  nowhere.manifest_url = "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/updater/latest.json";
  EXPECT_FALSE(Updater(nowhere, appimage()).check().has_value());
}

TEST_F(UpdaterTest, AppImageIsReplacedWithProgressEvents) {
  Updater updater(config(), appimage());
  feed.publish("2.1.6", fresh, signature);
  auto offer = updater.check();
  ASSERT_TRUE(offer.has_value() && offer->is_object());
  auto channel = std::make_shared<CollectingChannel>();
  auto done = updater.download_and_install((*offer)["id"], channel, std::chrono::minutes(1));
  ASSERT_TRUE(done.has_value()) << done.error();

  EXPECT_EQ(read_file(image), fresh);
  struct stat st{};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(leftovers().empty());

  ASSERT_GE(channel->messages.size(), 3u);
  EXPECT_EQ(channel->messages.front().dump(),
            R"({"event":"Started","data":{"contentLength":)" + std::to_string(fresh.size()) + "}}");
  EXPECT_EQ(channel->messages.back().dump(), R"({"event":"Finished"})");
  std::uint64_t received = 0;
  for (std::size_t i = 1; i + 1 < channel->messages.size(); ++i) {
    EXPECT_EQ(channel->messages[i]["event"], "Progress");
    received += channel->messages[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, fresh.size());
}

TEST_F(UpdaterTest, RefusedDownloadsLeaveTheOldBuildAndNoFile) {
  std::string tampered = fresh;
  tampered[4242] ^= 1;
  Minisign other;
  other.make_key("theirs");
  std::string theirs = other.sign(other.write("fresh.AppImage", fresh), "theirs", "version:2.1.6");
  std::string old_signature =
      keys.sign(keys.write("old.AppImage", "2.1.4 build"), "ours", "file:drovik.AppImage\tversion:2.1.4");
  struct Row {
    const char* name;
    std::string bytes;
    std::string signature;
    std::string error_start;
  } rows[] = {
      {"tampered file", tampered, signature, "the download did not pass the signature check: the update signature does not match"},
      {"another key", fresh, theirs, "the download did not pass the signature check: the update is signed with key"},
      {"older release", "2.1.4 build", old_signature,
       "the download did not pass the signature check: the update signature is for version 2.1.4, not 2.1.6"},
  };
  for (const Row& row : rows) {
    Updater updater(config(), appimage());
    feed.publish("2.1.6", row.bytes, row.signature);
    auto offer = updater.check();
    ASSERT_TRUE(offer.has_value() && offer->is_object()) << row.name;
    auto channel = std::make_shared<CollectingChannel>();
    auto done = updater.download_and_install((*offer)["id"], channel, std::chrono::minutes(1));
    ASSERT_FALSE(done.has_value()) << row.name;
    EXPECT_TRUE(done.error().starts_with(row.error_start)) << row.name << ": " << done.error();
    EXPECT_EQ(read_file(image), "old build") << row.name;
    EXPECT_TRUE(leftovers().empty()) << row.name;
    // The offer stays: the same handle can be tried again.
    EXPECT_FALSE(updater.install((*offer)["id"]).has_value());
  }
}

TEST_F(UpdaterTest, DownloadCapStopsTheTransfer) {
  UpdaterConfig capped = config();
  capped.download_cap = 1000;
  Updater updater(capped, appimage());
  feed.publish("2.1.6", fresh, signature);
  auto offer = updater.check();
  ASSERT_TRUE(offer.has_value() && offer->is_object());
  auto done = updater.download((*offer)["id"], nullptr, std::chrono::minutes(1));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "the download failed: the download is larger than 1000 bytes");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdaterTest, CopyWithoutPackageIsToldWhereToDownload) {
  Updater updater(config(), Installation{InstallKind::none, image, image, ""});
  feed.publish("2.1.6", fresh, signature);
  auto offer = updater.check();
  ASSERT_TRUE(offer.has_value() && offer->is_object());
  auto done = updater.download_and_install((*offer)["id"], nullptr, std::chrono::minutes(1));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(),
            "This copy of Drovik was not installed from a package or as an AppImage, so it cannot replace itself. "
            "Download Drovik 2.1.6 from https://drovik.example/download and install it.");
  EXPECT_EQ(feed.file_requests, 0);
}

TEST_F(UpdaterTest, ClosedHandlesDropTheirDownload) {
  Updater updater(config(), appimage());
  feed.publish("2.1.6", fresh, signature);
  auto offer = updater.check();
  ASSERT_TRUE(offer.has_value() && offer->is_object());
  std::uint64_t id = (*offer)["id"];
  ASSERT_TRUE(updater.download(id, nullptr, std::chrono::minutes(1)).has_value());
  EXPECT_EQ(leftovers().size(), 1u);
  updater.close(id);
  EXPECT_TRUE(leftovers().empty());
  auto gone = updater.install(id);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "this update offer was closed; check for updates again");
  updater.close(id);  // twice is fine
  EXPECT_EQ(read_file(image), "old build");
}

TEST_F(UpdaterTest, DebPackageMustBeTheOfferedVersionOfOurPackage) {
  auto build_deb = [&](const std::string& name, const std::string& version) {
    fs::path root = keys.dir() / ("pkg-" + name + "-" + version);
    fs::create_directories(root / "DEBIAN");
    std::ofstream(root / "DEBIAN" / "control") << "Package: " << name << "\nVersion: " << version
                                               << "\nArchitecture: all\nMaintainer: Test <t@example.org>\n"
                                               << "Description: test package\n";
    fs::path deb = keys.dir() / (name + "_" + version + ".deb");
    testing::run_ok("dpkg-deb", {"--build", "--root-owner-group", root.string(), deb.string()});
    return deb;
  };
  struct Row {
    const char* name;
    const char* version;
    std::string error;  // empty: downloaded and accepted
  } rows[] = {
      {"drovik-desktop", "2.1.6", ""},
      {"drovik-desktop", "2.1.4", "the downloaded package is version 2.1.4, not 2.1.6"},
      {"other-tool", "2.1.6", "the downloaded package is other-tool, not drovik-desktop"},
  };
  for (const Row& row : rows) {
    fs::path deb = build_deb(row.name, row.version);
    // Signed as 2.1.6 either way: only the package's own fields tell them apart.
    feed.publish("2.1.6", read_file(deb), keys.sign(deb, "ours", "version:2.1.6"));
    Updater updater(config(), Installation{InstallKind::deb, image, image, "drovik-desktop"});
    auto offer = updater.check();
    ASSERT_TRUE(offer.has_value() && offer->is_object()) << row.name;
    auto done = updater.download((*offer)["id"], nullptr, std::chrono::minutes(1));
    if (row.error.empty()) {
      EXPECT_TRUE(done.has_value()) << done.error();
    } else {
      ASSERT_FALSE(done.has_value()) << row.name << " " << row.version;
      EXPECT_EQ(done.error(), row.error);
    }
    updater.close((*offer)["id"]);
  }
}

TEST_F(UpdaterTest, FailedRenameKeepsTheOldImage) {
  // A folder in the image's place cannot be renamed over.
  fs::path blocked = app_dir / "Blocked.AppImage";
  fs::create_directories(blocked / "inside");
  fs::path fresh_file = keys.write("apps/.drovik-update-test", fresh);
  auto replaced = replace_appimage(fresh_file, blocked);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_TRUE(replaced.error().starts_with("cannot replace " + blocked.string() + ": ")) << replaced.error();
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
}

// Only a development build lets the environment name another manifest; the
// tests build the way a release does.
TEST(UpdaterConfigTest, ManifestOverrideOnlyInADevelopmentBuild) {
  testing::TempHome home;
  home.set_env("DROVIK_UPDATE_MANIFEST", "http://127.0.0.1:9/updater/latest.json");
  UpdaterConfig config = build_updater_config();
  if (kUpdateManifestVariable.empty()) {
    EXPECT_EQ(config.manifest_url, kUpdateManifestUrl);
  } else {
    EXPECT_EQ(kUpdateManifestVariable, "DROVIK_UPDATE_MANIFEST");
    EXPECT_EQ(config.manifest_url, "http://127.0.0.1:9/updater/latest.json");
  }
  EXPECT_EQ(config.public_key, kUpdatePublicKey);
}

TEST(InstallKindTest, AppImageOnlyWhenTheVariableNamesTheRunningFile) {
  testing::TempHome home;
  fs::path copy = home.write("Drovik.AppImage", "binary");
  fs::path other = home.write("Other.AppImage", "binary");
  EXPECT_EQ(appimage_of(copy, copy.string()), copy);
  EXPECT_EQ(appimage_of("/tmp/.mount_DrovikAbc/usr/bin/drovik-desktop", copy.string()), copy);
  EXPECT_FALSE(appimage_of(copy, other.string()));
  EXPECT_FALSE(appimage_of(copy, std::nullopt));
  EXPECT_FALSE(appimage_of(copy, std::string("relative/Drovik.AppImage")));
  EXPECT_FALSE(appimage_of(copy, (home.path() / "missing").string()));
  EXPECT_EQ(detect_installation(copy, copy.string()).kind, InstallKind::appimage);
  // A file no package owns, without APPIMAGE: nothing can replace it.
  EXPECT_EQ(detect_installation(copy, std::nullopt).kind, InstallKind::none);
}

TEST(InstallKindTest, DpkgNamesTheOwnerOfASystemFile) {
  auto owner = dpkg_owner("/usr/bin/dpkg");
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(*owner, "dpkg");
  EXPECT_FALSE(dpkg_owner("/nonexistent/drovik-desktop"));
}

}  // namespace
}  // namespace drovik
