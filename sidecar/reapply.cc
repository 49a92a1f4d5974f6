/*
 * Moves the hooks and the collector of live enrollments that still run another copy of the tools
 * by re-running `drovik agent enroll` from this version's copy. hooks_to_move selects those
 * enrollments. reapply_after_upgrade returns nothing when the list is empty. Otherwise it marks
 * failure at the start and clears the mark only when the tool exits successfully. Its detail then
 * holds either the tool's last output lines or a message saying where the move stopped.
 */
#include "sidecar/reapply.h"

#include <sys/stat.h>

#include "platform/bounded_runner.h"
#include "platform/process.h"
#include "records/enrollments.h"
#include "records/text.h"

namespace drovik {
namespace {

constexpr std::string_view kCouldNotMove = "Drovik could not move the hooks and the collector to this version. ";

// Empty or whitespace-only lines count as blank.
bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r\f\v") == std::string_view::npos; }

}  // namespace

std::vector<std::string> hooks_to_move(const Env& env, std::string_view version) {
  const std::string root = display(tools_root(env));
  const std::string copy = display(tools_copy_dir(env));
  std::vector<std::string> from;
  for (const HostRecord& record : enrollment_list(env)) {
    if (!is_live(record)) continue;
    const Json& object = *record.record;
    auto hook = object.find("hook_command");
    std::string command = hook != object.end() && hook->is_string() ? hook->get<std::string>() : std::string();
    // A hook whose command does not contain the tools root is left alone.
    if (command.find(root) == std::string::npos) continue;
    auto wrapper = object.find("wrapper_version");
    bool current_version = wrapper != object.end() && wrapper->is_string() && wrapper->get<std::string>() == version;
    // Skipped only when the command names the current copy and the recorded wrapper version
    // matches; either mismatch queues the hook.
    if (command.find(copy) != std::string::npos && current_version) continue;
    from.push_back(std::move(command));
  }
  return from;
}

std::string output_tail(std::string_view stdout_bytes, std::string_view stderr_bytes) {
  // Standard error follows standard output, so the six-line tail favours the error stream's last
  // lines.
  const std::string text = lossy_utf8(stdout_bytes) + "\n" + lossy_utf8(stderr_bytes);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!is_blank(line)) lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::size_t first = lines.size() > 6 ? lines.size() - 6 : 0;
  std::string tail;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (!tail.empty()) tail += '\n';
    tail += lines[i];
  }
  return tail;
}

std::optional<ReapplyOutcome> reapply_after_upgrade(const Env& env, std::chrono::seconds limit) {
  ReapplyOutcome outcome;
  outcome.from = hooks_to_move(env, kAppVersion);
  if (outcome.from.empty()) return std::nullopt;
  // Set before any early return, so each error path below reports failure.
  outcome.failed = true;

  const fs::path copy_dir = tools_copy_dir(env);
  const fs::path tool = copy_dir / "drovik";
  const std::string shown = display(tool);
  struct stat st {};
  // stat follows symlinks, so a link to a regular file also passes.
  if (::stat(tool.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    outcome.detail = "The hooks and the collector still run an older copy, and " + display(copy_dir) +
                     " has no drovik to re-apply from.";
    return outcome;
  }

  SpawnOptions options;
  options.program = tool;
  options.args = {"agent", "enroll"};
  options.extra_env = {{"LUMBO_BIN_DIR", display(copy_dir)}, {"DROVIK_DESKTOP_SIDECAR", "1"}};
  // Standard input is the null device, so the tool cannot wait for input.
  options.stdin_mode = StdinMode::null_device;
  auto child = spawn_process(options);
  if (!child) {
    outcome.detail = std::string(kCouldNotMove) + "cannot run " + shown + ": " + child.error();
    return outcome;
  }
  // Bounded by `limit`, ten minutes by default. A failure here may leave the hooks part-way
  // between copies, hence the advice to finish the move by hand.
  auto output = run_bounded(*child, "drovik agent enroll", limit);
  if (!output) {
    outcome.detail = std::string(kCouldNotMove) + output.error() +
                     ". The hooks and the collector may be part way between versions. Run `\"" + shown +
                     "\" agent enroll` in a terminal to finish the move.";
    return outcome;
  }
  std::string tail = output_tail(output->stdout_bytes, output->stderr_bytes);
  // On success, the tool's own last lines become the detail.
  if (exited_ok(output->wait_status)) {
    outcome.failed = false;
    outcome.detail = std::move(tail);
    return outcome;
  }
  outcome.detail = std::string(kCouldNotMove) + "They run the copy that was working. drovik agent enroll exited " +
                   describe_status(output->wait_status) + ":\n" + tail;
  return outcome;
}

}  // namespace drovik
