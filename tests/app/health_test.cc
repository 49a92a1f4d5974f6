/*
 * Checks how HealthWatch turns a stream of light readings into desktop notices and tray pictures,
 * and how the switch for those notices is read from and written to the desktop settings. Each
 * report(light, focused, notify) answers a notice and an optional picture, and both depend on the
 * readings before it. Because of that, every case starts a fresh watch and feeds its steps in
 * order. The notify switch is checked through both a settings folder and a Json value.
 */
#include "app/health.h"

#include <gtest/gtest.h>

#include "records/desktop_settings.h"
#include "tests/support/temp_home.h"

namespace drovik {
namespace {

using Light = HealthLight;
using Notify = HealthStep::Notify;

// One reading fed to report: the light, whether the window had focus, whether notices are switched
// on, and the notice that reading must produce.
struct Step {
  Light light;
  bool focused;
  bool notify;
  Notify expected;
};


// The table pins these rules. Red counts as a stop even at the first reading. Yellow is no stop,
// but leaving red for yellow is a recovery. Unknown changes nothing, so red, unknown, red gives
// only one stop. A focused window gets no notice. A stop seen while focused gets no recovery
// later, while a recovery seen while focused withdraws an earlier stop notice.
TEST(HealthWatchTest, OneNotificationPerChangeOfState) {
  struct Case {
    std::string_view what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"red unfocused, then green",
       {{Light::green, false, true, Notify::none},
        {Light::red, false, true, Notify::stopped},
        {Light::red, false, true, Notify::none},
        {Light::green, false, true, Notify::recovered},
        {Light::green, false, true, Notify::none}}},
      {"red at the first read counts too", {{Light::red, false, true, Notify::stopped}}},
      {"yellow is no stop, and leaving red for yellow is a recovery",
       {{Light::yellow, false, true, Notify::none},
        {Light::red, false, true, Notify::stopped},
        {Light::yellow, false, true, Notify::recovered}}},
      {"nothing while focused",
       {{Light::red, true, true, Notify::none}, {Light::green, true, true, Notify::none}}},
      {"a stop seen in the window gets no follow-up",
       {{Light::red, true, true, Notify::none}, {Light::green, false, true, Notify::none}}},
      {"a recovery seen in the window takes the notice back",
       {{Light::red, false, true, Notify::stopped}, {Light::green, true, true, Notify::withdraw}}},
      {"switched off: none",
       {{Light::red, false, false, Notify::none}, {Light::green, false, false, Notify::none}}},
      {"unknown neither stops nor recovers",
       {{Light::red, false, true, Notify::stopped},
        {Light::unknown, false, true, Notify::none},
        {Light::red, false, true, Notify::none},
        {Light::green, false, true, Notify::recovered}}},
      {"each state shown in a flap is one notice, alternating",
       {{Light::red, false, true, Notify::stopped},
        {Light::green, false, true, Notify::recovered},
        {Light::red, false, true, Notify::stopped},
        {Light::green, false, true, Notify::recovered}}},
  };
  // A new watch for each case keeps one case's last state from deciding the next case's first
  // notice; the message names the case and step index.
  for (const Case& c : cases) {
    HealthWatch watch;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      EXPECT_EQ(watch.report(step.light, step.focused, step.notify).notify, step.expected) << c.what << ", step " << i;
    }
  }
}

// The picture is answered only when the light differs from the last one. The first unknown gives
// nothing, so the watch starts out as unknown. Focus and the notify switch do not hold back a
// picture: yellow with notify off still changes it.
TEST(HealthWatchTest, PictureChangesOnlyWithTheLight) {
  HealthWatch watch;
  EXPECT_EQ(watch.report(Light::unknown, false, true).picture, std::nullopt);
  EXPECT_EQ(watch.report(Light::green, false, true).picture, Light::green);
  EXPECT_EQ(watch.report(Light::green, false, true).picture, std::nullopt);
  EXPECT_EQ(watch.report(Light::red, true, true).picture, Light::red);
  EXPECT_EQ(watch.report(Light::yellow, true, false).picture, Light::yellow);
}

TEST(HealthWatchTest, LightWords) {
  // Every light survives to_string and back through health_light_from.
  for (Light light : {Light::unknown, Light::green, Light::yellow, Light::red}) {
    EXPECT_EQ(health_light_from(to_string(light)), light);
  }
  // Parsing is case-sensitive and rejects the empty word.
  EXPECT_EQ(health_light_from("Red"), std::nullopt);
  EXPECT_EQ(health_light_from(""), std::nullopt);
}

// With no settings file, and with a file lacking the key, the switch reads as on.
// set_notify_setting answers the stored value and keeps the other four keys untouched beside
// notifyRecordingStops.
TEST(NotifySettingTest, OnByDefaultAndStoredBesideEveryOtherKey) {
  testing::TempHome home;
  const auto dir = home.path();
  EXPECT_TRUE(notify_setting(dir));
  home.write(".config/drovik/desktop.json",
             R"({"autoLinkCli": false, "autoUpdate": true, "configDirCreated": true, "installJournal": {"files": []}})");
  EXPECT_TRUE(notify_setting(dir));
  ASSERT_EQ(set_notify_setting(dir, false), Result<bool>(false));
  EXPECT_FALSE(notify_setting(dir));
  const Json stored = load_desktop_settings(dir);
  EXPECT_EQ(stored.at("autoLinkCli"), false);
  EXPECT_EQ(stored.at("autoUpdate"), true);
  EXPECT_EQ(stored.at("configDirCreated"), true);
  EXPECT_EQ(stored.at("installJournal"), Json({{"files", Json::array()}}));
  EXPECT_EQ(stored.at("notifyRecordingStops"), false);
  ASSERT_EQ(set_notify_setting(dir, true), Result<bool>(true));
  EXPECT_TRUE(notify_setting(dir));
  // Anything but a boolean true reads as off, as the other switches do.
  EXPECT_FALSE(notify_setting(Json{{"notifyRecordingStops", "yes"}}));
  // A missing key is on, while a key present with a value other than true is off.
  EXPECT_TRUE(notify_setting(Json{{"other", 1}}));
}

}  // namespace
}  // namespace drovik
