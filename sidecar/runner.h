#pragma once
// Runs the `drovik` tool for the page: checks the argument list, starts the
// tool from the bundle dir with pipes on its standard streams, and forwards
// every output line, then its exit code, on the page's event channel. The
// pipes are read only as fast as the page takes the lines, so a flood of
// output makes the tool wait rather than fill memory; a line longer than
// LineSplitter::kMaxPiece arrives in pieces.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "base/activity.h"
#include "base/channel.h"
#include "base/task_runner.h"
#include "records/json.h"
#include "records/result.h"
#include "sidecar/running.h"

namespace drovik {

// A started tool process, shared by `Running` (so `kill_sidecar` can reach it)
// and the run's forwarding task (which reaps it). Reaping and killing take the
// same lock, so a kill never reaches a reused process id.
class ChildHandle {
 public:
  ChildHandle(pid_t pid, int stdin_fd);
  ~ChildHandle();
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;

  pid_t pid() const { return pid_; }

  // SIGKILL, unless the child has already been reaped; closes our end of its
  // standard input either way. The run stops waiting for the page to take its
  // output.
  Status kill();
  // Requested by kill.
  std::stop_token stop_token() const { return stop_.get_token(); }

  struct End {
    std::optional<int> code;  // none when a signal ended it
  };
  // Reaps the child if it has ended; none while it still runs.
  Result<std::optional<End>> try_reap();

 private:
  const pid_t pid_;
  std::mutex mutex_;
  int stdin_fd_;
  bool reaped_ = false;
  std::stop_source stop_;
};

// What a run needs from the app's managed state.
struct SidecarServices {
  Running& running;
  Activity& activity;
  TaskRunner& tasks;
};

struct RunnerConfig {
  // Where `drovik` is looked for; the folder of the running executable when unset.
  std::optional<std::filesystem::path> bundle_dir;
  // How long output pipes may stay open after the tool itself has ended (a
  // process it left behind may hold them) before the end is reported anyway.
  std::chrono::milliseconds drain_grace{500};
};

// Answers with the run id (the child's process id) as soon as the tool has
// started; its lines and its end arrive on `channel`.
Result<std::uint32_t> run_sidecar(std::span<const std::string> args, std::shared_ptr<EventChannel> channel,
                                  SidecarServices services, const RunnerConfig& config = {});

// Ends a run early. An id that is not running is not an error.
Status kill_sidecar(std::uint32_t id, Running& running);

// The tool events as the page receives them, keys in this order.
OrderedJson line_event(std::string_view event, std::string text);
OrderedJson terminated_event(std::optional<int> code);

}  // namespace drovik
