#pragma once
// The sizes the program carries its icon at, and which of them the tray shows.
// The 32 px picture is the one the program starts from; the others are drawn
// from the same drawing at build time, so title bars, task switchers and trays
// at a scale of 2 or more get a sharp picture.
#include <array>
#include <string>

namespace drovik {

// Ascending; hosts ask for these (icon themes' sizes), up to 256 px.
inline constexpr std::array<int, 8> kIconSizes = {16, 22, 24, 32, 48, 64, 128, 256};
inline constexpr int kStartIconSize = 32;

// The embedded resource holding the picture of `size` px.
std::string icon_resource(int size);

// The tray picture for a monitor scale: the 32 px picture at scale 1, one drawn
// at 32 times the scale above it (the largest carried one past that), so a host
// scales it down rather than up.
int tray_picture_size(int scale);

}  // namespace drovik
