#pragma once
// The tray picture with the delivery light on it: the program's picture with a
// small yellow or red badge in its corner, or the plain picture while the light
// is green or unknown.
#include <gtk/gtk.h>

#include <string>

#include "app/health.h"

namespace drovik::gtk {

// PNG bytes of `picture` (PNG) with the badge for `light`; empty when it cannot
// be drawn or the light takes no badge.
std::string badged_picture(GBytes* picture, HealthLight light);

// The icon name the picture for `light` is stored under, beside the plain one.
std::string picture_name(const std::string& plain_name, HealthLight light);

}  // namespace drovik::gtk
