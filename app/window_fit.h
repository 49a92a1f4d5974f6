#pragma once
// The main window's first size: the designed one when the monitor's work area
// (the screen less its panels) takes it, smaller when it does not, never below
// the minimum.
namespace drovik {

struct WindowSize {
  int width;
  int height;
  bool operator==(const WindowSize&) const = default;
};

inline constexpr WindowSize kDesignedWindowSize = {600, 760};
inline constexpr WindowSize kMinimumWindowSize = {480, 600};

// `work_area` in logical pixels; zero or less when unknown. Leaves room for a
// title bar and frame the window manager may add around the window.
WindowSize fit_default_size(WindowSize work_area);

}  // namespace drovik
