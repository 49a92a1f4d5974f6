/*
 * Runs the per-start work: it either links or only keeps a copy, applies the reapply step, removes
 * copies of other versions that nothing refers to, and stores the report. run_launch_task holds
 * the records lock across all of it, so the journal and created lists change as one unit. Pruning
 * runs after reapply and reads the enrollment records and links as they stand at that point.
 */
#include "cli_install/launch_task.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "cli_install/journal.h"
#include "cli_install/unlink.h"
#include "records/desktop_settings.h"
#include "records/enrollments.h"
#include "records/records_lock.h"
#include "records/text.h"
#include "records/text_file.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;

// Collects the strings at any depth inside arrays and objects; other value types are ignored.
void gather_strings(const Json& value, std::vector<std::string>& into) {
  if (value.is_string()) {
    into.push_back(value.get<std::string>());
  } else if (value.is_structured()) {
    for (const Json& item : value) gather_strings(item, into);
  }
}

// This is a substring test, not a path comparison. Callers add a trailing "/" so that "/r/v1/"
// does not match a string naming "/r/v10/drovik".
bool mentioned(const std::vector<std::string>& in_use, const std::string& text) {
  return std::any_of(in_use.begin(), in_use.end(),
                     [&](const std::string& item) { return item.find(text) != std::string::npos; });
}

// lstat lets dangling links be removed too. Missing files are skipped silently, only unlink
// failures are reported, and the list of removed temps is discarded.
void remove_copies_in(const fs::path& folder, std::vector<std::string>& errors) {
  for (auto tool : kToolNames) {
    fs::path file = folder / std::string(tool);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) continue;
    if (::unlink(file.c_str()) != 0) errors.push_back("cannot remove " + display(file) + ": " + os_error(errno));
  }
  (void)remove_stale_tool_temps(folder);
}

}  // namespace

InstallReport launch_linking_step(const InstallEnv& install_env) {
  if (should_link(install_env.env.home_dir)) return install_procedure(install_env);

  // Not linking still keeps a current copy of the tools, so the report stays opted out while copy
  // failures are added to skipped.
  InstallReport report = opted_out_report(install_env.env, "");
  const Json settings = load_desktop_settings(install_env.env.home_dir);
  const auto stored = settings.find("autoLinkCli");
  // True only when a boolean "autoLinkCli" is stored; otherwise the skip comes from no agent being
  // found.
  report.chosen = stored != settings.end() && stored->is_boolean();
  std::vector<fs::path> created;
  auto copied = copy_step(install_env, created, report.skipped);
  // Folders are recorded even when the copy failed, so those made before the failure are still
  // tracked.
  auto recorded = record_created(install_env.env.home_dir, created);
  std::optional<std::string> error;
  // Only one error is reported, and a recording failure takes precedence over a copy failure.
  if (!recorded) {
    error = recorded.error();
  } else if (!copied) {
    error = copied.error();
  }
  if (error) {
    report.skipped.push_back("could not keep a copy of the tools in " + display(tools_copy_dir(install_env.env)) +
                             ": " + *error);
  }
  // The note is set last because skipped may have grown above.
  report.note = note_for(report);
  return report;
}

std::vector<std::string> prune_old_copies(const Env& env) {
  std::vector<std::string> errors;
  std::vector<std::string> in_use;
  for (const HostRecord& record : enrollment_list(env)) {
    // A record that cannot be read may name any copy: keep them all this time.
    if (!record.record) return errors;
    gather_strings(*record.record, in_use);
  }
  for (auto tool : kToolNames) {
    fs::path link = link_dir(env) / std::string(tool);
    std::error_code error;
    // A read error on the link simply leaves its target out.
    if (fs::is_symlink(fs::symlink_status(link, error))) {
      fs::path target = fs::read_symlink(link, error);
      if (!error) in_use.push_back(display(target));
    }
    // The whole text of an existing ".cmd" file counts as a mention.
    if (auto text = read_text_file(link_dir(env) / (std::string(tool) + ".cmd")); text && *text) {
      in_use.push_back(**text);
    }
  }

  const fs::path root = tools_root(env);
  const fs::path current = tools_copy_dir(env);
  std::vector<fs::path> folders;
  std::error_code error;
  // An iteration error ends the scan quietly. lstat keeps only real folders, so a symlinked folder
  // is never emptied.
  for (auto it = fs::directory_iterator(root, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end());
  for (const fs::path& folder : folders) {
    // The current version's folder is always kept, mentioned or not.
    if (folder == current || mentioned(in_use, display(folder) + "/")) continue;
    remove_copies_in(folder, errors);
    ::rmdir(folder.c_str());  // only when it has become empty
  }
  // Loose copies directly in the root are removed only when neither tool path under the root is
  // mentioned.
  if (!mentioned(in_use, display(root / "drovik")) && !mentioned(in_use, display(root / "lumbo"))) {
    remove_copies_in(root, errors);
  }

  // The journal is pruned even after removal errors, so it still drops the copies that did go.
  if (auto pruned = prune_copies(env.home_dir); !pruned) {
    errors.push_back("could not drop the removed copies from the record: " + pruned.error());
  }
  return errors;
}

void run_launch_task(CliInstallState& install_state, Activity& activity, const InstallEnv& install_env,
                     const ReapplyStep& reapply) {
  Activity::Work work = activity.begin_work();
  auto lock = lock_records();
  InstallReport report = launch_linking_step(install_env);
  if (reapply) {
    if (auto moved = reapply(install_env.env)) {
      // A failed reapply marks the whole report failed, whatever the linking step reached.
      if (moved->failed) report.state = ReportState::failed;
      report.reapply = std::move(*moved);
    }
  }
  for (std::string& error : prune_old_copies(install_env.env)) report.skipped.push_back(std::move(error));
  // The report is stored before the lock is released, and the work ends only after that.
  install_state.set(std::move(report));
  lock.unlock();
  work.end();
}

}  // namespace drovik
