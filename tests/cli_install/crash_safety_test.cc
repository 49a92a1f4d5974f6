// A writer killed at any moment leaves each file with its old or its new bytes,
// and nothing behind that the next writer does not clean up.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "cli_install/profile.h"
#include "records/atomic_write.h"
#include "records/desktop_settings.h"
#include "tests/support/temp_home.h"  // read_file

namespace drovik {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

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
bool rewrite_once(const Env& env, const fs::path& link_dir, const Json& old_settings, const Json& new_settings) {
  ProfileStepHooks hooks{
      [](std::string_view, const fs::path&) -> Status { return {}; },
      [](const fs::path&, std::vector<fs::path>&) -> Status { return {}; },
  };
  fs::path bashrc = env.home_dir / ".bashrc";
  std::vector<fs::path> created;
  return profile_step(env, link_dir, std::nullopt, created, hooks) &&
         save_desktop_settings(env.home_dir, new_settings) &&
         atomic_replace(bashrc, remove_path_blocks(read_file(bashrc))) &&
         save_desktop_settings(env.home_dir, old_settings);
}

// A folder on a memory file system when there is one: a killed process is the
// case here, not a power cut, and a kill that lands in fsync waits for the disk.
struct ScratchHome {
  fs::path path;
  ScratchHome() {
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string templ = (base / "drovik-crash-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      templ = (fs::temp_directory_path() / "drovik-crash-XXXXXX").string();
      if (::mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    }
    path = templ;
  }
  ~ScratchHome() {
    std::error_code error;
    fs::remove_all(path, error);
  }
};

TEST(CrashSafetyTest, KilledWriterLeavesOldOrNewBytes) {
  ScratchHome home;
  Env env;
  env.home_dir = home.path;
  env.data_dir = home.path / ".local/share";
  env.shell = "/bin/bash";
  const fs::path link_dir = home.path / ".local/bin";
  const fs::path bashrc = home.path / ".bashrc";
  ASSERT_TRUE(atomic_replace(bashrc, "alias ll='ls -l'\r\nexport EDITOR=vi\r\n"));
  const fs::path settings = desktop_settings_path(home.path);
  fs::create_directories(home.path / ".config");

  const std::string old_profile = read_file(bashrc);
  const std::string new_profile = old_profile + "\r\n" + sh_block(link_dir);
  const Json old_settings = {{"autoLinkCli", true}, {"journal", Json::array()}};
  Json new_settings = old_settings;
  new_settings["journal"].push_back({{"kind", "profile"}, {"path", bashrc.string()}});
  ASSERT_TRUE(save_desktop_settings(home.path, old_settings));
  const std::string old_json = read_file(settings);
  const std::string new_json = desktop_settings_text(new_settings);

  // One round of the writer's loop, timed here, so that the kills spread over
  // all of it.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(rewrite_once(env, link_dir, old_settings, new_settings));
  auto round_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start) / 20;

  std::mt19937 random(4242);
  std::uniform_int_distribution<long> delay_us(0, 2 * round_us.count());
  int kills = 0, left_temporary = 0, saw_new_profile = 0, saw_new_settings = 0;
  for (int i = 0; i < 1000; ++i) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      // One whole round first: a freshly forked writer is slowed by its first
      // page faults, and the kills are meant to land in its steady loop.
      if (!rewrite_once(env, link_dir, old_settings, new_settings)) ::_exit(2);
      if (::write(ready[1], "r", 1) != 1) ::_exit(1);
      for (;;) {
        if (!rewrite_once(env, link_dir, old_settings, new_settings)) ::_exit(2);
      }
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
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
    left_temporary += !leftovers(home.path).empty() || !leftovers(settings.parent_path()).empty();
  }
  EXPECT_EQ(kills, 1000);
  // Both contents were seen, so the kills landed all through the loop.
  EXPECT_GT(saw_new_profile, 0);
  EXPECT_GT(saw_new_settings, 0);
  RecordProperty("kills_leaving_a_temporary_file", left_temporary);
  std::printf("%d kills, one round %ld us; %d left a temporary file, %d saw the new profile, %d the new settings\n",
              kills, static_cast<long>(round_us.count()), left_temporary, saw_new_profile, saw_new_settings);

  // The next writer clears what the killed ones left.
  ASSERT_TRUE(atomic_replace(bashrc, old_profile));
  ASSERT_TRUE(save_desktop_settings(home.path, old_settings));
  EXPECT_EQ(leftovers(home.path), std::vector<std::string>{});
  EXPECT_EQ(leftovers(settings.parent_path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace drovik
