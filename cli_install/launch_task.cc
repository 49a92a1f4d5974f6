#include "cli_install/launch_task.h"

namespace drovik {

void run_launch_task(CliInstallState& install_state, Activity& activity) {
  // Linking and the re-apply are not part of this build yet; the pending report
  // stays in place.
  (void)install_state;
  (void)activity;
}

}  // namespace drovik
