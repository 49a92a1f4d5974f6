// The block as bash, zsh and fish see it: a new terminal's shell finds the
// linked tool after the profile step, and no longer after the block comes off.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

#include "cli_install/path_test.h"
#include "cli_install/profile.h"
#include "platform/bounded_runner.h"
#include "platform/process.h"
#include "records/atomic_write.h"
#include "records/text_file.h"
#include "tests/support/temp_home.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempHome;

struct ShellRun {
  bool ok = false;  // exit status 0
  std::string out;
};

// Starts the shell as a terminal does: interactive, not a login shell, with the
// bare system PATH and nothing else from our environment.
ShellRun new_terminal(const fs::path& home, const std::string& shell, const std::string& command) {
  SpawnOptions options;
  options.program = "/usr/bin/env";
  options.args = {"-i", "HOME=" + home.string(), "PATH=/usr/bin:/bin", "TERM=dumb", shell, "-i", "-c", command};
  options.pipe_stderr = false;
  options.stderr_to_null = true;
  options.new_process_group = true;
  auto child = spawn_process(options);
  if (!child) {
    ADD_FAILURE() << child.error();
    return {};
  }
  auto output = run_bounded(*child, shell, 30s);
  ::kill(-child->pid, SIGKILL);
  if (!output) {
    ADD_FAILURE() << output.error();
    return {};
  }
  std::string out = output->stdout_bytes;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return {exited_ok(output->wait_status), out};
}

struct Inode {
  ino_t ino;
  long mtime_ns;
  bool operator==(const Inode&) const = default;
};
Inode inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_mtim.tv_sec * 1000000000L + st.st_mtim.tv_nsec};
}

// A home with the tool linked into ~/.local/bin, as the installer leaves it.
struct LinkedHome {
  TempHome home;
  Env env;
  fs::path link_dir;
  fs::path link;

  explicit LinkedHome(const std::string& shell) {
    env.home_dir = home.path();
    env.data_dir = home.path() / ".local/share";
    env.shell = "/usr/bin/" + shell;
    link_dir = home.path() / ".local/bin";
    link = link_dir / "drovik";
    fs::path copy = home.write(".local/share/drovik/bin/2.1.5/drovik", "#!/bin/sh\necho drovik\n");
    fs::permissions(copy, fs::perms::owner_all);
    fs::create_directories(link_dir);
    fs::create_symlink(copy, link);
  }

  Result<std::optional<std::string>> profile_step(const std::optional<std::string>& login_path,
                                                  std::vector<fs::path>& created) {
    ProfileStepHooks hooks{
        [](std::string_view, const fs::path&) -> Status { return {}; },
        [](const fs::path& folder, std::vector<fs::path>& made) -> Status {
          std::error_code error;
          std::vector<fs::path> missing;
          for (fs::path p = folder; !fs::exists(p, error) && p != p.parent_path(); p = p.parent_path()) {
            missing.insert(missing.begin(), p);
          }
          fs::create_directories(folder, error);
          if (error) return fail(error.message());
          made.insert(made.end(), missing.begin(), missing.end());
          return {};
        },
    };
    return drovik::profile_step(env, link_dir, login_path, created, hooks);
  }

  // What the unlink procedure does to the profiles and the fish file.
  void remove_blocks() {
    for (const auto& file : profile_files_to_clean(env)) {
      auto text = read_text_file(file);
      if (!text || !*text) continue;
      std::string cleaned = remove_path_blocks(**text);
      if (cleaned != **text) ASSERT_TRUE(atomic_replace(file, cleaned));
    }
    fs::path fish = home.path() / ".config/fish/conf.d/drovik.fish";
    auto text = read_text_file(fish);
    if (text && *text && (*text)->starts_with(kBeginMarker)) fs::remove(fish);
  }
};

struct ShellCase {
  const char* name;
  std::string shell;
  std::string profile;                  // relative to home
  std::optional<std::string> original;  // none: no profile file
};

TEST(RealShellTest, NewTerminalsFindTheToolUntilTheBlockComesOff) {
  const std::string middle = "alias ll='ls -l'\n# >>> drovik >>>\nexport PATH=\"$PATH:/old/bin\"\n# <<< drovik <<<\nexport EDITOR=vi\n";
  const ShellCase cases[] = {
      {"bash, no profile", "bash", ".bashrc", std::nullopt},
      {"bash, CRLF", "bash", ".bashrc", "alias ll='ls -l'\r\nexport EDITOR=vi\r\n"},
      {"bash, no final newline", "bash", ".bashrc", "alias ll='ls -l'\nexport EDITOR=vi"},
      {"bash, block in the middle", "bash", ".bashrc", middle},
      {"zsh, no profile", "zsh", ".zshenv", std::nullopt},
      {"zsh, CRLF", "zsh", ".zshenv", "alias ll='ls -l'\r\nexport EDITOR=vi\r\n"},
      {"zsh, no final newline", "zsh", ".zshenv", "alias ll='ls -l'\nexport EDITOR=vi"},
      {"zsh, block in the middle", "zsh", ".zshenv", middle},
      {"fish, no file", "fish", ".config/fish/conf.d/drovik.fish", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedHome h(c.shell);
    fs::path file = h.home.path() / c.profile;
    if (c.original) h.home.write(c.profile, *c.original);
    // A user's own fish settings stay as they are.
    fs::path config_fish = h.home.write(".config/fish/config.fish", "set -g mine 1\n");

    ASSERT_FALSE(new_terminal(h.home.path(), c.shell, "command -v drovik").ok);
    auto login_path = login_path_probe(h.env);
    ASSERT_TRUE(login_path.has_value());
    ASSERT_FALSE(path_has_dir(*login_path, h.link_dir)) << *login_path;

    std::vector<fs::path> created;
    auto step = h.profile_step(login_path, created);
    ASSERT_TRUE(step.has_value()) << step.error();
    EXPECT_EQ(*step, std::optional<std::string>(file.string()));
    ShellRun found = new_terminal(h.home.path(), c.shell, "command -v drovik");
    EXPECT_TRUE(found.ok);
    EXPECT_EQ(found.out, h.link.string());
    EXPECT_EQ(new_terminal(h.home.path(), c.shell, "drovik").out, "drovik");

    // A second run writes nothing: the login shell now finds the folder (zsh,
    // fish), or the rebuilt profile equals the file (bash, whose login shells do
    // not read ~/.bashrc).
    Inode before = inode_of(file);
    auto again = h.profile_step(login_path_probe(h.env), created);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(inode_of(file), before);

    h.remove_blocks();
    if (c.original) {
      EXPECT_EQ(read_file(file), remove_path_blocks(*c.original));
    } else if (c.shell == "fish") {
      EXPECT_FALSE(fs::exists(file));
    } else {
      EXPECT_EQ(read_file(file), "");
    }
    EXPECT_EQ(read_file(config_fish), "set -g mine 1\n");
    ShellRun gone = new_terminal(h.home.path(), c.shell, "command -v drovik");
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.out, "");
  }
}

TEST(RealShellTest, ProfilesWithoutABlockComeBackByteForByte) {
  for (std::string shell : {"bash", "zsh"}) {
    SCOPED_TRACE(shell);
    LinkedHome h(shell);
    fs::path file = h.home.write(shell == "bash" ? ".bashrc" : ".zshenv", "# mine\r\nexport A=1\r\n\r\n");
    std::string original = read_file(file);
    std::vector<fs::path> created;
    ASSERT_TRUE(h.profile_step(std::nullopt, created));
    EXPECT_EQ(new_terminal(h.home.path(), shell, "command -v drovik").out, h.link.string());
    h.remove_blocks();
    EXPECT_EQ(read_file(file), original);
  }
}

TEST(RealShellTest, SymlinkedBashrcStaysALink) {
  LinkedHome h("bash");
  fs::path target = h.home.write("dotfiles/bashrc", "export EDITOR=vi\n");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  fs::path bashrc = h.home.path() / ".bashrc";
  fs::create_symlink(target, bashrc);

  std::vector<fs::path> created;
  ASSERT_TRUE(h.profile_step(login_path_probe(h.env), created));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(bashrc)));
  EXPECT_EQ(fs::read_symlink(bashrc), target);
  EXPECT_EQ(new_terminal(h.home.path(), "bash", "command -v drovik").out, h.link.string());

  h.remove_blocks();
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(bashrc)));
  EXPECT_EQ(read_file(target), "export EDITOR=vi\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(new_terminal(h.home.path(), "bash", "command -v drovik").ok);
}

TEST(RealShellTest, LoginShellBannerDoesNotSpoilTheProbe) {
  struct Case {
    std::string shell, file, banner;
  };
  const Case cases[] = {
      {"bash", ".bash_profile", "echo 'Welcome to bash'\nexport PATH=\"$PATH:/from/profile\"\n"},
      {"zsh", ".zprofile", "echo 'Welcome to zsh'\nexport PATH=\"$PATH:/from/profile\"\n"},
      {"fish", ".config/fish/config.fish", "echo 'Welcome to fish'\nset -gx PATH $PATH /from/profile\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    LinkedHome h(c.shell);
    h.home.write(c.file, c.banner);
    auto login_path = login_path_probe(h.env);
    ASSERT_TRUE(login_path.has_value());
    EXPECT_TRUE(path_has_dir(*login_path, "/from/profile")) << *login_path;
    EXPECT_EQ(login_path->find("Welcome"), std::string::npos) << *login_path;
  }
}

// A login profile that never returns: the probe gives up after its 5 s, the
// caller falls back to its own PATH, and the block still goes in.
TEST(RealShellTest, HangingLoginShellFallsBackToTheProcessPath) {
  LinkedHome h("bash");
  h.home.write(".bash_profile", "sleep 60\n");
  auto start = std::chrono::steady_clock::now();
  auto login_path = login_path_probe(h.env);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(login_path, std::nullopt);
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 30s);  // far above the limit: only a probe that never ends fails this

  std::vector<fs::path> created;
  auto step = h.profile_step(std::string("/usr/bin:/bin"), created);
  ASSERT_TRUE(step.has_value()) << step.error();
  EXPECT_EQ(new_terminal(h.home.path(), "bash", "command -v drovik").out, h.link.string());
}

}  // namespace
}  // namespace drovik
