/*
 * Tests how the autoUpdate setting is read from desktop settings JSON and how PlatformFacts select
 * a blocker reason. It also checks that the two combine into a policy that is silent only when the
 * setting is on and no blocker applies. Further tests cover finding the .app bundle from an
 * executable path, the key order of policy_json, and set_auto_update writing to the settings file
 * under a temporary home while keeping other keys. The policy read from a real home is expected to
 * carry kBlockerNotMacos, so these tests assume a host other than macOS.
 */
#include "service/update_policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "records/desktop_settings.h"
#include "tests/support/temp_home.h"

namespace drovik {
namespace {

using testing::TempHome;

// Only a JSON true or a missing key reads as on. The string "true", the number 1 and null all read
// as off.
TEST(UpdatePolicyTest, SettingReadsOnOnlyForTrueOrAbsent) {
  struct Row {
    const char* settings;
    bool on;
  } rows[] = {
      {R"({})", true},
      {R"({"autoUpdate": true})", true},
      {R"({"autoUpdate": false})", false},
      {R"({"autoUpdate": "true"})", false},
      {R"({"autoUpdate": "yes"})", false},
      {R"({"autoUpdate": 1})", false},
      {R"({"autoUpdate": null})", false},
  };
  for (const Row& row : rows) EXPECT_EQ(auto_update_setting(Json::parse(row.settings)), row.on) << row.settings;
}

// The rows pin the order of the checks. A non-mac platform wins even with a bundle and good flags.
// On mac, a missing bundle comes next, then the first flag set gives kBlockerTransient. With that
// flag clear, a clear second flag gives kBlockerNotWritable whatever the third flag says, and a
// clear third flag alone gives kBlockerOtherDisk.
TEST(UpdatePolicyTest, BlockerTableFirstMatchWins) {
  std::filesystem::path bundle = "/Applications/Drovik.app";
  struct Row {
    PlatformFacts facts;
    std::optional<std::string_view> blocker;
  } rows[] = {
      {{"linux", bundle, false, true, true}, kBlockerNotMacos},
      {{"linux", std::nullopt, true, false, false}, kBlockerNotMacos},
      {{"macos", std::nullopt, true, true, true}, kBlockerNoBundle},
      {{"macos", bundle, true, true, true}, kBlockerTransient},
      {{"macos", bundle, false, true, true}, std::nullopt},
      {{"macos", bundle, false, true, false}, kBlockerOtherDisk},
      {{"macos", bundle, false, false, true}, kBlockerNotWritable},
      {{"macos", bundle, false, false, false}, kBlockerNotWritable},
  };
  for (const Row& row : rows) {
    auto blocker = update_blocker(row.facts);
    // Presence is compared first, so *row.blocker is only read when both sides hold a value.
    ASSERT_EQ(blocker.has_value(), row.blocker.has_value()) << row.facts.platform;
    if (blocker) {
      EXPECT_EQ(*blocker, *row.blocker);
    }
  }
}

// With mac facts that yield no blocker, silent follows the setting. With Linux facts, the blocker
// keeps it off even though an empty object reads as on.
TEST(UpdatePolicyTest, SilentOnlyWithTheSettingOnAndNoBlocker) {
  PlatformFacts mac{"macos", "/Applications/Drovik.app", false, true, true};
  EXPECT_TRUE(policy_from(Json::object(), mac).silent);
  EXPECT_FALSE(policy_from(Json{{"autoUpdate", false}}, mac).silent);
  PlatformFacts linux_facts{"linux", std::nullopt, false, false, false};
  EXPECT_FALSE(policy_from(Json::object(), linux_facts).silent);
}

// A bundle is found only when the path ends in a folder named *.app, then Contents/MacOS, then the
// executable. Any other middle folder, or a parent without .app, gives nothing.
TEST(UpdatePolicyTest, AppBundleIsTheDotAppAroundContentsMacOS) {
  EXPECT_EQ(app_bundle_of("/Applications/Drovik.app/Contents/MacOS/drovik-desktop"),
            std::filesystem::path("/Applications/Drovik.app"));
  EXPECT_FALSE(app_bundle_of("/usr/bin/drovik-desktop"));
  EXPECT_FALSE(app_bundle_of("/x/Drovik.app/Contents/Linux/drovik-desktop"));
  EXPECT_FALSE(app_bundle_of("/x/Drovik/Contents/MacOS/drovik-desktop"));
}

// A fresh home has no settings file, so auto_update reads true. The dump must list auto_update,
// blocker, silent in that order.
TEST(UpdatePolicyTest, PolicyJsonKeepsItsFieldOrder) {
  auto policy = update_policy(TempHome().path());
  EXPECT_EQ(policy_json(policy).dump(),
            std::string(R"({"auto_update":true,"blocker":")") + std::string(kBlockerNotMacos) + R"(","silent":false})");
}

// The unknown key zNewer and autoLinkCli survive the write. The returned policy and a fresh read
// from disk both show the new value.
TEST(UpdatePolicyTest, SetAutoUpdateRoundTripKeepsOtherKeys) {
  TempHome home;
  home.write(".config/drovik/desktop.json", R"({"autoLinkCli": true, "zNewer": {"a": 1}})");
  auto off = set_auto_update(home.path(), false);
  ASSERT_TRUE(off.has_value()) << off.error();
  EXPECT_FALSE(off->auto_update);
  EXPECT_FALSE(off->silent);
  EXPECT_EQ(off->blocker, std::string(kBlockerNotMacos));
  EXPECT_FALSE(update_policy(home.path()).auto_update);
  Json stored = load_desktop_settings(home.path());
  EXPECT_EQ(stored, Json::parse(R"({"autoLinkCli": true, "autoUpdate": false, "zNewer": {"a": 1}})"));

  auto on = set_auto_update(home.path(), true);
  ASSERT_TRUE(on.has_value());
  EXPECT_TRUE(update_policy(home.path()).auto_update);
}

// Writing into a home with no config folder also records configDirCreated as true alongside the
// setting.
TEST(UpdatePolicyTest, SetAutoUpdateOnAFreshHomeWithoutConfigMarksIt) {
  TempHome home;
  auto done = set_auto_update(home.path(), true);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(load_desktop_settings(home.path()), Json::parse(R"({"autoUpdate": true, "configDirCreated": true})"));
}

TEST(UpdatePolicyTest, UnwritableSettingsFailWithTheWritersText) {
  TempHome home;
  // A regular file where the config folder should be: no user can write below it.
  home.write(".config/drovik", "not a folder");
  // The write fails with the writer's own text starting "cannot ". The next read still shows on,
  // because nothing was stored.
  auto done = set_auto_update(home.path(), false);
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().starts_with("cannot ")) << done.error();
  EXPECT_TRUE(update_policy(home.path()).auto_update);
}

}  // namespace
}  // namespace drovik
