#include "app/window_fit.h"

#include <algorithm>

namespace drovik {
namespace {

// A window manager's title bar and frame (about 37 px high in the usual
// themes), or GTK's own title bar under client-side decorations.
constexpr WindowSize kFrameAllowance = {16, 48};

int fit(int designed, int minimum, int available, int allowance) {
  if (available <= 0) return designed;
  return std::max(minimum, std::min(designed, available - allowance));
}

}  // namespace

WindowSize fit_default_size(WindowSize work_area) {
  return {fit(kDesignedWindowSize.width, kMinimumWindowSize.width, work_area.width, kFrameAllowance.width),
          fit(kDesignedWindowSize.height, kMinimumWindowSize.height, work_area.height, kFrameAllowance.height)};
}

}  // namespace drovik
