#pragma once
// Which colour scheme the page will follow, read from the same GTK settings the
// web view reads, so the window can be painted in the page's background before
// the page has drawn anything.
#include <optional>
#include <string_view>

namespace drovik {

enum class ColorScheme { dark, light };

// `prefer_dark`: gtk-application-prefer-dark-theme; `theme_name`: gtk-theme-name;
// `gtk_theme`: the GTK_THEME variable, when set (it overrides the theme name).
ColorScheme color_scheme_of(bool prefer_dark, std::string_view theme_name, std::optional<std::string_view> gtk_theme);

struct Rgb {
  unsigned char r, g, b;
};

// The page's background in that scheme: ink for dark, paper for light.
Rgb page_background(ColorScheme scheme);

}  // namespace drovik
