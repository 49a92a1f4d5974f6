/*
 * Picks the scheme in a fixed order: the dark-preference switch wins, then GTK_THEME when it is
 * set, then the theme name; it also maps each scheme to the page's background colour.
 */
#include "app/color_scheme.h"

namespace drovik {
namespace {

// Only these three suffixes count, so "Foo-dark" is dark but "Foo-darker" is not.
bool names_dark_variant(std::string_view name) {
  return name.ends_with("-dark") || name.ends_with("-Dark") || name.ends_with(":dark");
}

}  // namespace

ColorScheme color_scheme_of(bool prefer_dark, std::string_view theme_name, std::optional<std::string_view> gtk_theme) {
  if (prefer_dark) return ColorScheme::dark;
  if (gtk_theme) return names_dark_variant(*gtk_theme) ? ColorScheme::dark : ColorScheme::light;
  return names_dark_variant(theme_name) ? ColorScheme::dark : ColorScheme::light;
}

Rgb page_background(ColorScheme scheme) {
  switch (scheme) {
    case ColorScheme::dark:
      return {0x0c, 0x0a, 0x08};
    case ColorScheme::light:
      return {0xf6, 0xf2, 0xeb};
  }
  return {0x0c, 0x0a, 0x08};
}

}  // namespace drovik
