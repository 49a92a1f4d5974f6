#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cli_install/profile.h"
#include "tests/support/temp_home.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

// A stand-in login shell: a script that does what the case needs.
fs::path shell_script(TempHome& home, const std::string& name, const std::string& body) {
  fs::path path = home.write("shells/" + name, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

Env env_with_shell(const TempHome& home, std::optional<std::string> shell) {
  Env env;
  env.home_dir = home.path();
  env.data_dir = home.path() / ".local/share";
  env.shell = std::move(shell);
  return env;
}

TEST(LoginPathProbeTest, Table) {
  struct Case {
    const char* name;
    std::string body;  // the stand-in shell's script; empty: SHELL names no program
    std::optional<std::string> path;
  };
  // The stand-ins run the probe's command ($2) with a plain sh, which keeps the
  // PATH it was given.
  const Case cases[] = {
      {"plain", "exec /bin/sh -c \"$2\"\n", "/usr/bin:/bin:/login/bin"},
      {"banner on both streams", "echo 'Welcome!'; echo warning >&2; exec /bin/sh -c \"$2\"\n",
       "/usr/bin:/bin:/login/bin"},
      {"white space around", "printf '__DROVIK_PATH_BEGIN__ \\n /a:/b \\t__DROVIK_PATH_END__'\n", "/a:/b"},
      {"first begin, first end after it",
       "printf '__DROVIK_PATH_END__x__DROVIK_PATH_BEGIN__/a__DROVIK_PATH_END__/b__DROVIK_PATH_END__'\n", "/a"},
      {"invalid UTF-8 replaced", "printf '__DROVIK_PATH_BEGIN__/caf\\351__DROVIK_PATH_END__'\n", "/caf\xef\xbf\xbd"},
      {"empty PATH", "printf '__DROVIK_PATH_BEGIN__  __DROVIK_PATH_END__'\n", std::nullopt},
      {"no end marker", "printf '__DROVIK_PATH_BEGIN__/a'\n", std::nullopt},
      {"no markers", "echo /usr/bin\n", std::nullopt},
      {"status 1 after printing", "/bin/sh -c \"$2\"; exit 1\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    home.set_env("PATH", "/usr/bin:/bin:/login/bin");
    fs::path shell = shell_script(home, "sh", c.body);
    EXPECT_EQ(login_path_probe(env_with_shell(home, shell.string())), c.path);
  }
}

TEST(LoginPathProbeTest, NothingWithoutAShell) {
  TempHome home;
  EXPECT_EQ(login_path_probe(env_with_shell(home, std::nullopt)), std::nullopt);
  EXPECT_EQ(login_path_probe(env_with_shell(home, "")), std::nullopt);
  EXPECT_EQ(login_path_probe(env_with_shell(home, (home.path() / "no-such-shell").string())), std::nullopt);
  EXPECT_EQ(login_path_probe(env_with_shell(home, home.path().string())), std::nullopt);
}

TEST(LoginPathProbeTest, ArgumentsReachTheShellUnchanged) {
  TempHome home;
  fs::path shell = shell_script(home, "args", "printf '%s\\n' \"$@\" > \"$HOME/args\"\n");
  EXPECT_EQ(login_path_probe(env_with_shell(home, shell.string())), std::nullopt);
  EXPECT_EQ(testing::read_file(home.path() / "args"),
            "-lc\nprintf '%s%s%s' '__DROVIK_PATH_BEGIN__' \"$PATH\" '__DROVIK_PATH_END__'\n");
}

// A profile that never returns: the shell and what it started are stopped at the
// time limit.
TEST(LoginPathProbeTest, HangingShellIsStoppedAfterFiveSeconds) {
  TempHome home;
  fs::path shell = shell_script(home, "hang", "echo $$ > \"$HOME/pid\"; sleep 60 & echo $! > \"$HOME/child\"; wait\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(login_path_probe(env_with_shell(home, shell.string())), std::nullopt);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(30));  // far above the limit: only a probe that never ends fails this
  std::string child = testing::read_file(home.path() / "child");
  ASSERT_FALSE(child.empty());
  child.pop_back();
  // The sleeping grandchild goes too (it is reaped by init, which may take a moment).
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !fs::exists("/proc/" + child) ||
           testing::read_file("/proc/" + child + "/stat").find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "pid " << child;
}

}  // namespace
}  // namespace drovik
