#pragma once
// The task the app runs once per start on a thread of its own: link the tools or
// keep a copy of them, move live enrollments to this version's copy, prune old
// copies, and store the outcome in `CliInstallState`.
#include "base/activity.h"
#include "cli_install/install_state.h"

namespace drovik {

// Runs to the end on the calling thread; failures end up in the stored report.
void run_launch_task(CliInstallState& install_state, Activity& activity);

}  // namespace drovik
