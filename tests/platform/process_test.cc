#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "platform/bounded_runner.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;

// The descriptors the child sees open, as `ls` of its own fd folder lists them.
std::string child_fds(StdinMode stdin_mode) {
  SpawnOptions options;
  options.program = "/bin/sh";
  // The shell's own `ls` would show the fd it reads the listing through.
  options.args = {"-c", "exec ls /proc/self/fd | tr '\\n' ' '"};
  options.stdin_mode = stdin_mode;
  auto child = spawn_process(options);
  if (!child) {
    ADD_FAILURE() << child.error();
    return {};
  }
  auto ran = run_bounded(*child, "ls", 10s);
  if (!ran) {
    ADD_FAILURE() << ran.error();
    return {};
  }
  close_fd(child->stdin_fd);
  return ran->stdout_bytes;
}

TEST(ProcessTest, ChildrenGetOnlyTheStandardStreams) {
  // Descriptors left without close-on-exec, as a library or another thread may leave them.
  int leaked_file = ::open("/dev/urandom", O_RDONLY);
  ASSERT_GE(leaked_file, 0);
  int leaked_pipe[2];
  ASSERT_EQ(::pipe(leaked_pipe), 0);

  // `ls` opens the folder it lists, so one more number than 0-2 shows: its own.
  for (StdinMode mode : {StdinMode::null_device, StdinMode::pipe}) {
    std::string seen = child_fds(mode);
    EXPECT_EQ(seen, "0 1 2 3 ") << "stdin mode " << static_cast<int>(mode);
  }

  ::close(leaked_file);
  ::close(leaked_pipe[0]);
  ::close(leaked_pipe[1]);
}

}  // namespace
}  // namespace drovik
