#pragma once
// Waits for an external program with a time limit: the child is polled rather
// than waited on, so the limit holds even when the child ignores everything.
#include <chrono>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "records/result.h"

namespace drovik {

struct BoundedOutput {
  int wait_status = 0;  // as from waitpid
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Takes ownership of the child's stdout and stderr fds (either may be -1) and
// closes them; leaves stdin to the caller. `label` names the program in the
// failure texts: "cannot wait for {label}: {error}",
// "{label} did not finish within {limit} and was stopped",
// "{label} exited, but its output was still open after {limit}".
Result<BoundedOutput> run_bounded(SpawnedChild& child, std::string_view label, std::chrono::seconds limit);

// Whether the child exited normally with code 0.
bool exited_ok(int wait_status);
// "exit status: {code}", or "signal: {n} ({NAME})" for a child ended by a signal.
std::string describe_status(int wait_status);

}  // namespace drovik
