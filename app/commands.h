#pragma once
// The command table the page reaches through the bridge, with the argument
// checks the bridge makes before any command runs.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/health.h"
#include "base/activity.h"
#include "base/channel.h"
#include "base/dispatcher.h"
#include "base/shell_actions.h"
#include "base/task_runner.h"
#include "cli_install/install_state.h"
#include "records/json.h"
#include "records/result.h"
#include "sidecar/running.h"
#include "service/updater.h"
#include "state/diagnostics.h"

namespace drovik {

// The managed state and facilities a command may receive; the page never passes them.
struct CommandContext {
  CliInstallState& install_state;
  Activity& activity;
  Running& running;
  ShellActions& shell;
  TaskRunner& tasks;
  Updater* updater = nullptr;  // the update facility; absent where a test does not need it
  // page_marks writes the page's start-up marks to standard error (the start-up
  // benchmark reads them); DROVIK_BENCH_MARKS=1 at start turns it on.
  bool bench_marks = false;
  // What the diagnostics report needs from the window shell (toolkit versions,
  // the tray host) and the last update check's outcome; absent in tests that
  // do not need them.
  std::function<DisplayFacts()> display_facts = nullptr;
  LastUpdateCheck* last_update_check = nullptr;
  std::function<void(std::string)> copy_to_clipboard = nullptr;
  // The page's delivery light for the tray and the notifications (main thread),
  // and the notification switch's new value.
  std::function<void(HealthLight, std::string)> report_health = nullptr;
  std::function<void(bool)> notify_changed = nullptr;
};

// The diagnostics report for this process and machine.
std::string diagnostics_report_now(CommandContext& context);

enum class RunMode { at_once, task };
enum class ArgType { boolean, string, any, number, unsigned_integer, unsigned_32, string_list, channel };

struct ArgSpec {
  std::string_view key;
  ArgType type;
  std::optional<std::string_view> only_value = std::nullopt;  // for `sidecar`
};

using Handler = std::function<Result<OrderedJson>(const Json& args, CommandContext& context,
                                                  const std::shared_ptr<EventChannel>& channel)>;

struct CommandSpec {
  std::string_view name;
  RunMode mode;
  std::vector<ArgSpec> args;
  Handler run;
  // Counts as work for the busy gate from dispatch until its answer has been
  // posted to the page, so a quit asked for meanwhile waits for the outcome.
  bool counts_as_work = false;
};

// The twelve commands and the window-shell commands granted to the page.
const std::vector<CommandSpec>& command_table();
// Window-shell commands that exist but are never granted to the page.
bool is_refused_shell_command(std::string_view name);

std::string not_available(std::string_view command);

// The line page_marks writes when the benchmark asked for it.
std::string bench_marks_line(const Json& args);

// Checks `args` against the command's argument list in order; the first missing or ill-typed
// key is reported. `is_channel` tells whether a value is a channel handle.
Status check_arguments(const CommandSpec& spec, const Json& args,
                       const std::function<bool(const Json&)>& is_channel);

class Dispatcher final : public BridgeDispatcher {
 public:
  Dispatcher(CommandContext& context, ChannelFactory channels)
      : context_(context), channels_(std::move(channels)) {}

  void dispatch(std::string_view name, const Json& args, Reply reply) override;

 private:
  CommandContext& context_;
  ChannelFactory channels_;
};

}  // namespace drovik
