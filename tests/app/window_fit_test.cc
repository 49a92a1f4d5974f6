/*
 * Checks fit_default_size against the designed 600x760 window and the 480x600 minimum.
 */
#include "app/window_fit.h"

#include <gtest/gtest.h>

namespace drovik {
namespace {

// The cases agree with 16 px of width and 48 px of height taken off the work area, with a 0x0 area
// giving the designed size. For example, 615x807 gives 599x759, while 400x500 is clamped up to
// 480x600.
TEST(WindowFitTest, FitsTheWorkAreaWithinTheDesignedAndMinimumSizes) {
  const struct {
    const char* what;
    WindowSize work_area;
    WindowSize expected;
  } cases[] = {
      {"unknown work area", {0, 0}, {600, 760}},
      {"a large screen", {1920, 1040}, {600, 760}},
      {"1280x800 at a scale of 2, less a 48 px panel", {1280, 752}, {600, 704}},
      {"just room for the designed size", {616, 808}, {600, 760}},
      {"one pixel short", {615, 807}, {599, 759}},
      {"smaller than the minimum", {400, 500}, {480, 600}},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_default_size(c.work_area), c.expected) << c.what;
}

}  // namespace
}  // namespace drovik
