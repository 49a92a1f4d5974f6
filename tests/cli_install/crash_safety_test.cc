// A writer killed at any moment leaves each file with its old or its new bytes,
// and nothing behind that the next writer does not clean up.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "cli_install/profile.h"
#include "records/atomic_write.h"
#include "records/desktop_settings.h"
#include "tests/support/temp_home.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempHome;

std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.find(".drovik-") != std::string::npos || name.find(".broken-") != std::string::npos) out.push_back(name);
  }
  return out;
}

// Rewrites both files back and forth until it is killed: the block goes into the
// profile through the profile step and comes off as the unlink procedure takes it
// off; the settings file flips between two journals.
[[noreturn]] void rewrite_forever(const Env& env, const fs::path& link_dir, const Json& old_settings,
                                  const Json& new_settings) {
  ProfileStepHooks hooks{
      [](std::string_view, const fs::path&) -> Status { return {}; },
      [](const fs::path&, std::vector<fs::path>&) -> Status { return {}; },
  };
  fs::path bashrc = env.home_dir / ".bashrc";
  for (;;) {
    std::vector<fs::path> created;
    if (!profile_step(env, link_dir, std::nullopt, created, hooks)) ::_exit(2);
    if (!save_desktop_settings(env.home_dir, new_settings)) ::_exit(3);
    auto text = read_file(bashrc);
    if (!atomic_replace(bashrc, remove_path_blocks(text))) ::_exit(4);
    if (!save_desktop_settings(env.home_dir, old_settings)) ::_exit(5);
  }
}

TEST(CrashSafetyTest, KilledWriterLeavesOldOrNewBytes) {
  TempHome home;
  Env env;
  env.home_dir = home.path();
  env.data_dir = home.path() / ".local/share";
  env.shell = "/bin/bash";
  const fs::path link_dir = home.path() / ".local/bin";
  const fs::path bashrc = home.write(".bashrc", "alias ll='ls -l'\r\nexport EDITOR=vi\r\n");
  const fs::path settings = desktop_settings_path(home.path());
  fs::create_directories(home.path() / ".config");

  const std::string old_profile = read_file(bashrc);
  const std::string new_profile = old_profile + "\r\n" + sh_block(link_dir);
  const Json old_settings = {{"autoLinkCli", true}, {"journal", Json::array()}};
  Json new_settings = old_settings;
  new_settings["journal"].push_back({{"kind", "profile"}, {"path", bashrc.string()}});
  ASSERT_TRUE(save_desktop_settings(home.path(), old_settings));
  const std::string old_json = read_file(settings);
  const std::string new_json = desktop_settings_text(new_settings);

  std::mt19937 random(4242);
  std::uniform_int_distribution<int> delay_us(0, 4000);
  int kills = 0, left_temporary = 0, saw_new_profile = 0, saw_new_settings = 0;
  for (int i = 0; i < 1000; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) rewrite_forever(env, link_dir, old_settings, new_settings);
    ::usleep(static_cast<useconds_t>(delay_us(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    ++kills;

    std::string profile = read_file(bashrc);
    ASSERT_TRUE(profile == old_profile || profile == new_profile) << "after kill " << i << ": " << profile;
    std::string json = read_file(settings);
    ASSERT_TRUE(json == old_json || json == new_json) << "after kill " << i << ": " << json;
    saw_new_profile += profile == new_profile;
    saw_new_settings += json == new_json;
    left_temporary += !leftovers(home.path()).empty() || !leftovers(settings.parent_path()).empty();
  }
  EXPECT_EQ(kills, 1000);
  // Both contents were seen, so the kills landed all through the loop.
  EXPECT_GT(saw_new_profile, 0);
  EXPECT_GT(saw_new_settings, 0);
  RecordProperty("kills_leaving_a_temporary_file", left_temporary);

  // The next writer clears what the killed ones left.
  ASSERT_TRUE(atomic_replace(bashrc, old_profile));
  ASSERT_TRUE(save_desktop_settings(home.path(), old_settings));
  EXPECT_EQ(leftovers(home.path()), std::vector<std::string>{});
  EXPECT_EQ(leftovers(settings.parent_path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace drovik
