#include "app/color_scheme.h"

#include <gtest/gtest.h>

#include <array>

namespace drovik {
namespace {

struct SchemeCase {
  bool prefer_dark;
  const char* theme_name;
  std::optional<std::string_view> gtk_theme;
  ColorScheme expected;
};

TEST(ColorSchemeTest, FollowsTheGtkSettingsTheWebViewReads) {
  const SchemeCase cases[] = {
      {false, "Adwaita", std::nullopt, ColorScheme::light},
      {true, "Adwaita", std::nullopt, ColorScheme::dark},
      {false, "Adwaita-dark", std::nullopt, ColorScheme::dark},
      {false, "Arc-Dark", std::nullopt, ColorScheme::dark},
      {false, "darkness", std::nullopt, ColorScheme::light},
      {false, "Adwaita", "Adwaita:dark", ColorScheme::dark},
      {false, "Adwaita", "Adwaita-dark", ColorScheme::dark},
      // The variable wins over the theme name, in both directions.
      {false, "Adwaita-dark", "Adwaita", ColorScheme::light},
      {false, "Adwaita", "HighContrast", ColorScheme::light},
      {true, "Adwaita", "Adwaita", ColorScheme::dark},
  };
  for (const SchemeCase& c : cases) {
    EXPECT_EQ(color_scheme_of(c.prefer_dark, c.theme_name, c.gtk_theme), c.expected)
        << c.prefer_dark << " " << c.theme_name << " " << c.gtk_theme.value_or("(unset)");
  }
}

TEST(ColorSchemeTest, BackgroundsAreThePagesOwn) {
  Rgb dark = page_background(ColorScheme::dark);
  Rgb light = page_background(ColorScheme::light);
  EXPECT_EQ((std::array{dark.r, dark.g, dark.b}), (std::array<unsigned char, 3>{0x0c, 0x0a, 0x08}));
  EXPECT_EQ((std::array{light.r, light.g, light.b}), (std::array<unsigned char, 3>{0xf6, 0xf2, 0xeb}));
}

}  // namespace
}  // namespace drovik
