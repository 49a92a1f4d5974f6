#pragma once
// Linking the tools: keep a copy of `drovik` and `lumbo` for this version, link
// them into the link dir, and make that folder reach new terminals.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli_install/install_state.h"
#include "records/env.h"
#include "records/json.h"
#include "records/result.h"

namespace drovik {

// What one install run looks at, taken once at its start.
struct InstallEnv {
  Env env;
  std::optional<std::filesystem::path> bundle;  // where the shipped tools are
  bool transient = false;                       // the bundle disappears when the app quits
  std::optional<std::string> process_path;      // this process's PATH; none when unset
};

InstallEnv read_install_env();

// Creates `folder` and its missing parents. Returns the folders that did not
// exist, outermost first, or "cannot create {folder}: {error}".
Result<std::vector<std::filesystem::path>> create_tracked_folder(const std::filesystem::path& folder);

// Keeps a current copy of both tools in the tools copy dir (an up-to-date copy is
// not rewritten). Folders it creates go to `created`, record failures to `skipped`.
Result<std::filesystem::path> copy_step(const InstallEnv& install_env, std::vector<std::filesystem::path>& created,
                                        std::vector<std::string>& skipped);

// Whether to link at launch: the stored "autoLinkCli" when it is a boolean, else
// whether an agent command is installed in one of its usual places.
// Deletes the temporary files that copies of the tools killed halfway left in
// `folder` (".{tool}.{pid}-{time}.tmp" of a process that is gone) and returns them.
std::vector<std::filesystem::path> remove_stale_tool_temps(const std::filesystem::path& folder);

bool should_link(const std::filesystem::path& home_dir);

// The note that goes with a finished report's state.
std::string note_for(const InstallReport& report);

// Copy, link and profile step; never fails, the outcome is the report's state.
InstallReport install_procedure(const InstallEnv& install_env);

// Records the run's created folders; a failure becomes a `skipped` message.
void record_created_into(const InstallEnv& install_env, const std::vector<std::filesystem::path>& created,
                         InstallReport& report);

// The reply of install_cli: state, dir, files, skipped, on_path, note, profile.
OrderedJson install_reply(const InstallReport& report);

// The install_cli command: turns automatic linking on, runs the procedure under
// the records lock and stores its report. A failed run answers with its note.
Result<OrderedJson> install_cli(const InstallEnv& install_env, CliInstallState& install_state);

}  // namespace drovik
