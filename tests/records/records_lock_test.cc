// The records lock keeps two Drovik processes on one home from losing each
// other's changes, and a holder that dies releases it.
#include "records/records_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "cli_install/install.h"
#include "cli_install/journal.h"
#include "records/desktop_settings.h"
#include "service/update_policy.h"
#include "tests/cli_install/installer_fixture.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using testing::Machine;

// Two processes forked from this one, each running one command on the same home;
// both wait on one pipe so that they start as close together as the kernel allows.
class ProcessPair {
 public:
  // Children block reading the pipe until run() closes its write end, and that end of file
  // releases all of them at once.
  ProcessPair() { EXPECT_EQ(::pipe(gate_), 0); }
  ~ProcessPair() {
    ::close(gate_[0]);
    // After run() the write end is -1, so it is not closed a second time.
    if (gate_[1] >= 0) ::close(gate_[1]);
  }

  // The child's exit status is what `body` returns.
  void start(const std::function<int()>& body) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child closes its own copy of the write end. Without this, that copy would keep the pipe
    // open and read would never return 0.
    if (pid == 0) {
      ::close(gate_[1]);
      // read returns 0 only once every write end is closed. It is retried only when interrupted by
      // a signal.
      char byte;
      while (::read(gate_[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(body());
    }
    pids_.push_back(pid);
  }

  // Opens the gate and returns each child's exit status, in start order (-1 when it did not exit).
  std::vector<int> run() {
    ::close(gate_[1]);
    // The -1 marks the write end as closed for the destructor.
    gate_[1] = -1;
    std::vector<int> codes;
    for (pid_t pid : pids_) {
      int status = 0;
      // Retried on EINTR. A child killed by a signal records -1 instead of an exit code.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return codes;
  }

 private:
  // Index 0 is the read end and index 1 the write end. -1 means not open.
  int gate_[2] = {-1, -1};
  std::vector<pid_t> pids_;
};

// Exits 0 when the install reports "linked" or "already", 10 when install_cli fails and 11 for any
// other state, so the parent can tell the failures apart.
int install_in_child(const Machine& m) {
  CliInstallState state(pending_report(m.env()));
  auto reply = install_cli(m.install_env, state);
  if (!reply) return 10;
  const std::string word = (*reply)["state"].get<std::string>();
  return word == "linked" || word == "already" ? 0 : 11;
}

// Turns each journal entry into "kind path target", with missing fields left empty, so journals
// compare without regard to order.
std::set<std::string> journal_pairs(const Json& settings) {
  std::set<std::string> out;
  for (const Json& entry : settings.value("journal", Json::array())) {
    out.insert(entry.value("kind", "") + " " + entry.value("path", "") + " " + entry.value("target", ""));
  }
  return out;
}

std::set<std::string> created_set(const fs::path& home) {
  auto list = read_created(home);
  return {list.begin(), list.end()};
}

// Each trial is a fresh home where the two processes race once.
constexpr int kTrials = 100;

// Homes on a memory file system when there is one: the races are about the
// lock, and a trial then costs milliseconds instead of a second of fsyncs.
class HomesInMemory {
 public:
  // Saves the caller's TMPDIR and points it at /dev/shm when that directory exists. The destructor
  // restores the old value, or unsets the variable if there was none.
  HomesInMemory() {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    if (fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  }
  ~HomesInMemory() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// One child links the CLI (autoLinkCli true) while the other turns autoUpdate off. Both edit the
// same desktop settings, so a change that is lost shows up as a missing key.
TEST(RecordsLockTest, InstallAndAutoUpdateInTwoProcessesKeepBothChanges) {
  HomesInMemory memory;
  int lost_auto_update = 0, lost_auto_link = 0, wrong_reply = 0, failed = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    Machine m;
    fs::create_directories(m.home.path() / ".config");
    ProcessPair pair;
    pair.start([&] { return install_in_child(m); });
    pair.start([&] {
      auto policy = set_auto_update(m.home.path(), false);
      if (!policy) return 20;
      return policy->auto_update ? 21 : 0;
    });
    std::vector<int> codes = pair.run();
    Json settings = load_desktop_settings(m.home.path());
    if (settings.value("autoUpdate", Json()) != Json(false)) ++lost_auto_update;
    if (settings.value("autoLinkCli", Json()) != Json(true)) ++lost_auto_link;
    // 21 means set_auto_update answered with auto_update still true.
    if (codes[1] == 21) ++wrong_reply;
    // Any exit code from the first child other than 0, and any from the second other than 0 or 21,
    // counts as a failure.
    if (codes[0] != 0 || (codes[1] != 0 && codes[1] != 21)) ++failed;
  }
  EXPECT_EQ(lost_auto_update, 0) << "of " << kTrials << " trials";
  EXPECT_EQ(lost_auto_link, 0) << "of " << kTrials << " trials";
  EXPECT_EQ(wrong_reply, 0) << "of " << kTrials << " trials";
  EXPECT_EQ(failed, 0) << "of " << kTrials << " trials";
}

TEST(RecordsLockTest, TwoInstallsAtOnceRecordEverythingOnce) {
  HomesInMemory memory;
  // What one install alone records on a fresh home.
  std::set<std::string> want_created, want_journal;
  {
    Machine m;
    CliInstallState state(pending_report(m.env()));
    ASSERT_TRUE(install_cli(m.install_env, state));
    const std::string home = m.home.path().string();
    for (const std::string& path : created_set(m.home.path())) want_created.insert(path.substr(home.size()));
    for (const std::string& pair : journal_pairs(load_desktop_settings(m.home.path()))) {
      std::string relative = pair;
      // Erases every occurrence of the home path so that entries from different temporary homes
      // compare equal.
      for (auto at = relative.find(home); at != std::string::npos; at = relative.find(home)) relative.erase(at, home.size());
      want_journal.insert(relative);
    }
    ASSERT_EQ(want_journal.size(), 3u);  // the copy and two links
    ASSERT_TRUE(want_created.contains("/.local/bin"));
  }

  int lost = 0, failed = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    Machine m;
    ProcessPair pair;
    pair.start([&] { return install_in_child(m); });
    pair.start([&] { return install_in_child(m); });
    std::vector<int> codes = pair.run();
    // Both installs must succeed; one of them should report "already".
    if (codes[0] != 0 || codes[1] != 0) ++failed;

    const std::string home = m.home.path().string();
    std::set<std::string> created, journal;
    for (const std::string& path : created_set(m.home.path())) created.insert(path.substr(home.size()));
    for (const std::string& entry : journal_pairs(load_desktop_settings(m.home.path()))) {
      std::string relative = entry;
      for (auto at = relative.find(home); at != std::string::npos; at = relative.find(home)) relative.erase(at, home.size());
      journal.insert(relative);
    }
    // An extra, missing or different path or journal entry counts as a lost record.
    if (created != want_created || journal != want_journal) ++lost;
  }
  EXPECT_EQ(lost, 0) << "of " << kTrials << " trials";
  EXPECT_EQ(failed, 0) << "of " << kTrials << " trials";
}

// Whether another open file description could take the lock file now.
bool lock_file_free(const fs::path& path) {
  // A lock file that cannot be opened, such as one that does not exist, counts as free.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  // LOCK_NB makes flock fail at once instead of waiting while another open file description holds
  // the lock.
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// The child takes the lock, says so through the pipe and then pauses forever. The parent checks
// that the lock is held, kills the child and checks that the kernel released it.
TEST(RecordsLockTest, KilledHolderReleasesTheLock) {
  testing::TempHome home;
  // With no runtime dir and no cache dir set, the lock falls back to ~/.cache.
  home.set_env("XDG_RUNTIME_DIR", std::nullopt);
  home.set_env("XDG_CACHE_HOME", std::nullopt);
  int held[2];
  ASSERT_EQ(::pipe(held), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = lock_records();
    char byte = 'x';
    (void)!::write(held[1], &byte, 1);
    for (;;) ::pause();
  }
  ::close(held[1]);
  char byte;
  // Blocks until the child has written, which it does only after lock_records returned.
  ASSERT_EQ(::read(held[0], &byte, 1), 1);
  ::close(held[0]);

  const fs::path file = records_lock_path();
  EXPECT_EQ(file, home.path() / ".cache/drovik/records.lock");
  EXPECT_FALSE(lock_file_free(file));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The flock goes away with the killed process's descriptors, without any cleanup by the child.
  EXPECT_TRUE(lock_file_free(file));
  auto lock = lock_records();  // does not wait for the dead holder
}

// The order is: an absolute XDG_RUNTIME_DIR, else XDG_CACHE_HOME, else ~/.cache, with
// "drovik/records.lock" inside.
TEST(RecordsLockTest, LockFileLivesInTheRuntimeDirElseTheCacheDir) {
  testing::TempHome home;
  home.set_env("XDG_RUNTIME_DIR", std::nullopt);
  home.set_env("XDG_CACHE_HOME", std::nullopt);
  EXPECT_EQ(records_lock_path(), home.path() / ".cache/drovik/records.lock");
  home.set_env("XDG_CACHE_HOME", (home.path() / "cache").string());
  EXPECT_EQ(records_lock_path(), home.path() / "cache/drovik/records.lock");
  // A relative XDG_RUNTIME_DIR is ignored and the cache dir is used instead.
  home.set_env("XDG_RUNTIME_DIR", "relative/run");
  EXPECT_EQ(records_lock_path(), home.path() / "cache/drovik/records.lock");
  home.set_env("XDG_RUNTIME_DIR", (home.path() / "run").string());
  EXPECT_EQ(records_lock_path(), home.path() / "run/drovik/records.lock");
  { auto lock = lock_records(); }
  EXPECT_TRUE(fs::exists(home.path() / "run/drovik/records.lock"));
}

}  // namespace
}  // namespace drovik
