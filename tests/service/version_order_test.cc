#include "service/version_order.h"

#include <gtest/gtest.h>

namespace drovik {
namespace {

TEST(VersionOrderTest, StrictlyNewerInSemanticOrder) {
  struct Row {
    const char* offered;
    const char* running;
    bool newer;
  } rows[] = {
      {"2.1.6", "2.1.5", true},
      {"2.1.5", "2.1.5", false},
      {"2.1.4", "2.1.5", false},
      {"2.10.0", "2.9.9", true},
      {"3.0.0", "2.99.99", true},
      {"v2.1.6", "2.1.5", true},
      {"2.1.6-rc.1", "2.1.5", true},
      {"2.1.5-rc.1", "2.1.5", false},  // a pre-release sits below its release
      {"2.1.5", "2.1.5-rc.1", true},
      {"2.1.5-rc.2", "2.1.5-rc.1", true},
      {"2.1.5-rc.10", "2.1.5-rc.9", true},  // numeric identifiers compare as numbers
      {"2.1.5-rc.1", "2.1.5-beta", true},
      {"2.1.5-alpha.1", "2.1.5-alpha", true},
      {"2.1.5-alpha", "2.1.5-1", true},  // text identifiers outrank numeric ones
      {"2.1.5+build.9", "2.1.5", false},  // build metadata does not count
      {"2.1.6+build.1", "2.1.5", true},
      {"99999999999999999999.0.0", "2.1.5", false},  // does not fit: not a version
      {"2.1", "2.1.5", false},
      {"2.1.06", "2.1.5", false},
      {"2.1.6-", "2.1.5", false},
      {"2.1.6-rc..1", "2.1.5", false},
      {"", "2.1.5", false},
      {"latest", "2.1.5", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_newer_version(row.offered, row.running), row.newer) << row.offered << " vs " << row.running;
  }
}

}  // namespace
}  // namespace drovik
