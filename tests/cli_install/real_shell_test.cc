// The block as bash, zsh and fish see it: a new terminal's shell finds the
// linked tool after install_cli, and no longer after uninstall_cli.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

#include "cli_install/install.h"
#include "cli_install/path_test.h"
#include "cli_install/profile.h"
#include "cli_install/unlink.h"
#include "platform/bounded_runner.h"
#include "platform/process.h"
#include "tests/cli_install/installer_fixture.h"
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

// A machine whose user runs `shell`, with the tools in the app's folder and a
// process PATH that lacks the link dir.
struct ShellMachine {
  testing::Machine machine;
  CliInstallState state{pending_report(machine.env())};
  fs::path link;

  explicit ShellMachine(const std::string& shell) {
    machine.install_env.env.shell = "/usr/bin/" + shell;
    machine.install_env.process_path = "/usr/bin:/bin";
    link = machine.link_dir() / "drovik";
  }
  const fs::path& home() const { return machine.home.path(); }
  TempHome& temp_home() { return machine.home; }

  OrderedJson install() {
    auto reply = install_cli(machine.install_env, state);
    EXPECT_TRUE(reply.has_value()) << reply.error();
    return reply.value_or(OrderedJson());
  }
  void uninstall() {
    auto reply = uninstall_cli(machine.env(), state);
    EXPECT_TRUE(reply.has_value()) << reply.error();
  }
};

struct ShellCase {
  const char* name;
  std::string shell;
  std::string profile;                  // relative to home
  std::optional<std::string> original;  // none: no profile file
};

TEST(RealShellTest, NewTerminalsFindTheToolUntilItIsUninstalled) {
  const std::string middle =
      "alias ll='ls -l'\n# >>> drovik >>>\nexport PATH=\"$PATH:/old/bin\"\n# <<< drovik <<<\nexport EDITOR=vi\n";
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
    ShellMachine m(c.shell);
    fs::path file = m.home() / c.profile;
    if (c.original) m.temp_home().write(c.profile, *c.original);
    // A user's own fish settings stay as they are.
    fs::path config_fish = m.temp_home().write(".config/fish/config.fish", "set -g mine 1\n");
    ASSERT_FALSE(new_terminal(m.home(), c.shell, "command -v drovik").ok);

    OrderedJson reply = m.install();
    EXPECT_EQ(reply.value("state", ""), "linked") << reply.dump();
    EXPECT_EQ(reply.value("profile", OrderedJson()), OrderedJson(file.string())) << reply.dump();
    EXPECT_EQ(reply.value("on_path", false), true);
    ShellRun found = new_terminal(m.home(), c.shell, "command -v drovik");
    EXPECT_TRUE(found.ok);
    EXPECT_EQ(found.out, m.link.string());
    EXPECT_EQ(new_terminal(m.home(), c.shell, "drovik").out, "drovik");

    // A second run writes nothing: the login shell now finds the folder (zsh,
    // fish), or the rebuilt profile equals the file (bash, whose login shells do
    // not read ~/.bashrc).
    Inode before = inode_of(file);
    m.install();
    EXPECT_EQ(inode_of(file), before);

    m.uninstall();
    if (c.original) {
      EXPECT_EQ(read_file(file), remove_path_blocks(*c.original));
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << "created by the install, removed with it";
    }
    EXPECT_EQ(read_file(config_fish), "set -g mine 1\n");
    ShellRun gone = new_terminal(m.home(), c.shell, "command -v drovik");
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.out, "");
  }
}

TEST(RealShellTest, ProfilesWithoutABlockComeBackByteForByte) {
  for (std::string shell : {"bash", "zsh"}) {
    SCOPED_TRACE(shell);
    ShellMachine m(shell);
    fs::path file = m.temp_home().write(shell == "bash" ? ".bashrc" : ".zshenv", "# mine\r\nexport A=1\r\n\r\n");
    std::string original = read_file(file);
    m.install();
    EXPECT_EQ(new_terminal(m.home(), shell, "command -v drovik").out, m.link.string());
    m.uninstall();
    EXPECT_EQ(read_file(file), original);
  }
}

TEST(RealShellTest, SymlinkedBashrcStaysALink) {
  ShellMachine m("bash");
  fs::path target = m.temp_home().write("dotfiles/bashrc", "export EDITOR=vi\n");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  fs::path bashrc = m.home() / ".bashrc";
  fs::create_symlink(target, bashrc);

  OrderedJson reply = m.install();
  EXPECT_EQ(reply.value("profile", OrderedJson()), OrderedJson(bashrc.string())) << reply.dump();
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(bashrc)));
  EXPECT_EQ(fs::read_symlink(bashrc), target);
  EXPECT_EQ(new_terminal(m.home(), "bash", "command -v drovik").out, m.link.string());

  m.uninstall();
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(bashrc)));
  EXPECT_EQ(fs::read_symlink(bashrc), target);
  EXPECT_EQ(read_file(target), "export EDITOR=vi\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(new_terminal(m.home(), "bash", "command -v drovik").ok);
}

// A login shell whose profile prints a banner and already puts the link dir on
// PATH: the probe reads the PATH through the banner, so no profile is written
// (with the process PATH instead, ~/.bashrc would get a block).
TEST(RealShellTest, LoginShellWithABannerIsUnderstood) {
  ShellMachine m("bash");
  m.temp_home().write(".bash_profile", "echo 'Welcome to bash'\necho 'stderr too' >&2\nexport PATH=\"$PATH:" +
                                           m.machine.link_dir().string() + "\"\n");
  OrderedJson reply = m.install();
  EXPECT_EQ(reply.value("state", ""), "linked") << reply.dump();
  EXPECT_EQ(reply.value("profile", OrderedJson(1)), OrderedJson()) << reply.dump();
  EXPECT_EQ(reply.value("note", ""), "Linked into " + m.machine.link_dir().string() + ", already on PATH.");
  EXPECT_FALSE(fs::exists(m.home() / ".bashrc"));
}

// A login profile that never returns: the probe gives up after its 5 s, the
// process PATH is used, and the block still goes in.
TEST(RealShellTest, HangingLoginShellFallsBackToTheProcessPath) {
  ShellMachine m("bash");
  m.temp_home().write(".bash_profile", "sleep 60\n");
  auto start = std::chrono::steady_clock::now();
  OrderedJson reply = m.install();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 30s);  // far above the limit: only a probe that never ends fails this
  EXPECT_EQ(reply.value("profile", OrderedJson()), OrderedJson((m.home() / ".bashrc").string())) << reply.dump();
  EXPECT_EQ(new_terminal(m.home(), "bash", "command -v drovik").out, m.link.string());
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
    ShellMachine m(c.shell);
    m.temp_home().write(c.file, c.banner);
    auto login_path = login_path_probe(m.machine.env());
    ASSERT_TRUE(login_path.has_value());
    EXPECT_TRUE(path_has_dir(*login_path, "/from/profile")) << *login_path;
    EXPECT_EQ(login_path->find("Welcome"), std::string::npos) << *login_path;
  }
}

}  // namespace
}  // namespace drovik
