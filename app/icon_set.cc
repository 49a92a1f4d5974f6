/*
 * Maps icon sizes to embedded resource paths and picks the carried size the tray uses for a
 * monitor scale.
 */
#include "app/icon_set.h"

namespace drovik {

std::string icon_resource(int size) {
  if (size == kStartIconSize) return "/app/drovik/frontend/icon.png";
  return "/app/drovik/icons/" + std::to_string(size) + ".png";
}

int tray_picture_size(int scale) {
  // Scale 0 or below counts as 1; scale 3 wants 96 and gets 128, and scale 9 wants 288 and gets
  // 256.
  const int wanted = kStartIconSize * (scale < 1 ? 1 : scale);
  for (int size : kIconSizes) {
    if (size >= wanted) return size;
  }
  return kIconSizes.back();
}

}  // namespace drovik
