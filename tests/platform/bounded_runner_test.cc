/*
 * Runs small /bin/sh commands through spawn_process and run_bounded and checks what comes back:
 * both output streams, the wait status and its text. It also checks the error strings for a
 * timeout, for output held open after exit, and for a failed wait. start builds the spawn options
 * and, after recording a failure, returns an empty SpawnedChild. reaped confirms that neither a
 * zombie nor a live process is left.
 */
#include "platform/bounded_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>

namespace drovik {
namespace {

using namespace std::chrono_literals;

SpawnedChild start(std::vector<std::string> args, bool new_group = false) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = std::move(args);
  options.new_process_group = new_group;
  auto child = spawn_process(options);
  if (!child) ADD_FAILURE() << child.error();
  return child.value_or(SpawnedChild{});
}

// Whether the pid is gone entirely: neither running nor a zombie waiting to be reaped.
bool reaped(pid_t pid) {
  errno = 0;
  // The pid must be unknown to waitpid (ECHILD) and also absent from /proc.
  return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD &&
         !std::filesystem::exists("/proc/" + std::to_string(pid));
}

TEST(BoundedRunnerTest, CollectsBothStreamsAndTheStatus) {
  SpawnedChild child = start({"-c", "printf 'out\\n'; printf 'err' >&2; exit 3"});
  auto result = run_bounded(child, "the test shell", 5s);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->stdout_bytes, "out\n");
  EXPECT_EQ(result->stderr_bytes, "err");
  EXPECT_FALSE(exited_ok(result->wait_status));
  EXPECT_EQ(describe_status(result->wait_status), "exit status: 3");
  // run_bounded takes the SpawnedChild by reference and leaves both stream descriptors at -1.
  EXPECT_EQ(child.stdout_fd, -1);
  EXPECT_EQ(child.stderr_fd, -1);
  EXPECT_TRUE(reaped(child.pid));
}

TEST(BoundedRunnerTest, LargeOutputOnBothStreamsDoesNotStall) {
  // Megabytes on each stream are far more than a pipe buffers, so the child can only finish if
  // both streams are read while it runs.
  SpawnedChild child = start({"-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2"});
  auto result = run_bounded(child, "head", 30s);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(exited_ok(result->wait_status));
  EXPECT_EQ(result->stdout_bytes.size(), 3000000u);
  EXPECT_EQ(result->stderr_bytes.size(), 2000000u);
}

TEST(BoundedRunnerTest, StreamsThatAreNotPipesComeBackEmpty) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "echo hidden; echo shown >&2"};
  // With stdout not piped, the result's stdout is empty while stderr is still collected.
  options.pipe_stdout = false;
  auto child = spawn_process(options);
  ASSERT_TRUE(child.has_value());
  auto result = run_bounded(*child, "sh", 5s);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->stdout_bytes, "");
  EXPECT_EQ(result->stderr_bytes, "shown\n");
}

TEST(BoundedRunnerTest, ChildPastTheLimitIsKilledAndReaped) {
  SpawnedChild child = start({"-c", "exec sleep 30"});
  auto begun = std::chrono::steady_clock::now();
  // exec makes sleep the child itself, so stopping that one pid ends it. The label appears only in
  // the error text.
  auto result = run_bounded(child, "systemctl", 1s);
  auto elapsed = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "systemctl did not finish within 1s and was stopped");
  EXPECT_GE(elapsed, 1s);
  EXPECT_TRUE(reaped(child.pid));
}

TEST(BoundedRunnerTest, OutputHeldOpenByAGrandchild) {
  // The shell exits at once; the background sleep keeps stdout and stderr open.
  SpawnedChild child = start({"-c", "sleep 30 & exit 0"}, /*new_group=*/true);
  // A child in a new process group is that group's leader, so its pid doubles as the group id for
  // the kill that ends the background sleep.
  const pid_t group = child.pid;
  auto result = run_bounded(child, "the login shell", 1s);
  ::kill(-group, SIGKILL);
  ASSERT_FALSE(result.has_value());
  // The shell itself exits in time, so the error names the still-open output rather than a
  // timeout.
  EXPECT_EQ(result.error(), "the login shell exited, but its output was still open after 1s");
  EXPECT_TRUE(reaped(child.pid));
}

TEST(BoundedRunnerTest, ChildEndedBySignal) {
  // $$ is the shell's own pid, so it signals itself and the status reports SIGTERM, number 15.
  SpawnedChild child = start({"-c", "kill -TERM $$"});
  auto result = run_bounded(child, "sh", 5s);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(exited_ok(result->wait_status));
  EXPECT_EQ(describe_status(result->wait_status), "signal: 15 (SIGTERM)");
}

TEST(BoundedRunnerTest, WaitFailureIsReported) {
  SpawnedChild child = start({"-c", "exit 0"});
  ASSERT_EQ(::waitpid(child.pid, nullptr, 0), child.pid);  // reaped behind the runner's back
  auto result = run_bounded(child, "drovik agent enroll", 600s);
  ASSERT_FALSE(result.has_value());
  // No child processes is the strerror text for ECHILD, placed after the label.
  EXPECT_EQ(result.error(), "cannot wait for drovik agent enroll: No child processes");
}

}  // namespace
}  // namespace drovik
