/*
 * Checks the table of icon sizes, the resource path picked for a size, and the tray picture size
 * chosen for a display scale.
 */
#include "app/icon_set.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace drovik {
namespace {

// The table must run in order from 16 to 256 and hold each listed size.
TEST(IconSetTest, CarriesTheSizesHostsAskForUpTo256) {
  EXPECT_EQ(kIconSizes.front(), 16);
  EXPECT_EQ(kIconSizes.back(), 256);
  EXPECT_TRUE(std::is_sorted(kIconSizes.begin(), kIconSizes.end()));
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    EXPECT_NE(std::find(kIconSizes.begin(), kIconSizes.end(), size), kIconSizes.end()) << size;
  }
}

// Only 32 px comes from the frontend's embedded picture; 256 uses the per-size icons folder.
TEST(IconSetTest, TheStartPictureIsTheEmbedded32PxOne) {
  EXPECT_EQ(icon_resource(32), "/app/drovik/frontend/icon.png");
  EXPECT_EQ(icon_resource(256), "/app/drovik/icons/256.png");
}

TEST(IconSetTest, TrayPictureFollowsTheScale) {
  const struct {
    int scale;
    int size;
  } cases[] = {{0, 32}, {1, 32}, {2, 64}, {3, 128}, {4, 128}, {8, 256}, {16, 256}};
  for (const auto& c : cases) EXPECT_EQ(tray_picture_size(c.scale), c.size) << "scale " << c.scale;
}

}  // namespace
}  // namespace drovik
