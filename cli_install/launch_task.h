#pragma once
// The task the app runs once per start on a thread of its own: link the tools or
// keep a copy of them, move live enrollments to this version's copy, prune old
// copies, and store the outcome in `CliInstallState`.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/activity.h"
#include "cli_install/install.h"
#include "cli_install/install_state.h"

namespace drovik {

// Moves the hooks and the collector to this version's copy; nothing when
// nothing needed moving. Supplied by the app (the tool runner lives elsewhere).
using ReapplyStep = std::function<std::optional<ReapplyRecord>(const Env& env)>;

// Links when the should-link rule says so, else only keeps a copy of the tools.
InstallReport launch_linking_step(const InstallEnv& install_env);

// Removes the copies of other versions that no enrollment record and no link
// mentions, then drops their journal entries. Returns the error texts.
std::vector<std::string> prune_old_copies(const Env& env);

// Runs to the end on the calling thread, counted as work and under the records
// lock; failures end up in the stored report.
void run_launch_task(CliInstallState& install_state, Activity& activity, const InstallEnv& install_env,
                     const ReapplyStep& reapply);

}  // namespace drovik
