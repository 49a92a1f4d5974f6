#pragma once
// Undoing what the installer put on the user's PATH: the links, the profile
// blocks, the fish file and the paths it created.
#include <string>
#include <vector>

#include "cli_install/install_state.h"
#include "records/env.h"
#include "records/json.h"
#include "records/result.h"

namespace drovik {

struct UnlinkResult {
  std::vector<std::string> removed;  // links, cleaned profiles, the fish file, created paths
  std::vector<std::string> foreign;  // links that are not ours, left in place
  std::vector<std::string> errors;
};

// Never stops early; runs with the records lock held by the caller.
UnlinkResult unlink_procedure(const Env& env);

// The report stored after the user removed the links.
InstallReport opted_out_report(const Env& env, std::string note);

// The uninstall_cli command: unlinks, turns automatic linking off and answers the
// removed list, or the errors joined by "; ".
Result<OrderedJson> uninstall_cli(const Env& env, CliInstallState& install_state);

}  // namespace drovik
