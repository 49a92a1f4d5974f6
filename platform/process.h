#pragma once
// Starting child processes with an argument list (never through a shell) and
// pipes on the standard streams.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "records/result.h"

namespace drovik {

enum class StdinMode { null_device, pipe };

struct SpawnOptions {
  std::filesystem::path program;           // a path, or a bare name looked up on PATH
  std::vector<std::string> args;           // without argv[0]
  std::vector<std::pair<std::string, std::string>> extra_env;  // added to the inherited environment
  StdinMode stdin_mode = StdinMode::null_device;
  bool pipe_stdout = true;
  bool pipe_stderr = true;
  bool stderr_to_null = false;  // without a pipe: the null device instead of ours
  bool new_process_group = false;
};

// The started child; the fds are -1 for streams that are not pipes. The
// caller owns the fds and must reap the child.
struct SpawnedChild {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Fails with the operating system's text when the program cannot be started
// (missing, not executable): the exec failure is reported back, not left to the child.
Result<SpawnedChild> spawn_process(const SpawnOptions& options);

// Closes an fd if it is open and sets it to -1.
void close_fd(int& fd);

}  // namespace drovik
