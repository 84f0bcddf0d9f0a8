/*
 * Checks a default-constructed UiTheme against literal values: its colours by index, its radius,
 * and two pairs of named colours that must be equal.
 */
#include <gtest/gtest.h>

#include "ui/runtime/theme.hpp"

namespace {

using ui::runtime::UiTheme;

TEST(UiTheme, DefaultsInIndexOrder) {
  // Sized by kColors: a surplus row does not compile, and a missing one is filled with zeros.
  const float expected[UiTheme::kColors][4] = {
      {0.05f, 0.055f, 0.08f, 1}, {0.85f, 0.86f, 0.88f, 1}, {0.5f, 0.52f, 0.56f, 1},     {0.35f, 0.6f, 0.95f, 1},
      {0.16f, 0.18f, 0.24f, 1},  {0.19f, 0.22f, 0.3f, 1},  {0.22f, 0.26f, 0.36f, 1},    {0.125f, 0.135f, 0.185f, 1},
      {0.19f, 0.21f, 0.28f, 1},  {0.085f, 0.095f, 0.13f, 1}, {0.12f, 0.13f, 0.18f, 1},  {0.12f, 0.13f, 0.18f, 1},
      {0.19f, 0.21f, 0.28f, 1},  {0.3f, 0.8f, 0.5f, 1},    {0.9f, 0.75f, 0.4f, 1},      {0.92f, 0.45f, 0.45f, 1},
      {0.85f, 0.88f, 0.95f, 0.14f}, {0.85f, 0.88f, 0.95f, 0.22f}, {0, 0, 0, 0.35f},
  };
  const UiTheme t;
  for (std::size_t i = 0; i < UiTheme::kColors; ++i) {
    const auto& c = t.color(i);
    // Exact comparison works because both sides are expected to come from the same float literals.
    EXPECT_EQ(c.r, expected[i][0]) << i;
    EXPECT_EQ(c.g, expected[i][1]) << i;
    EXPECT_EQ(c.b, expected[i][2]) << i;
    EXPECT_EQ(c.a, expected[i][3]) << i;
  }
  EXPECT_EQ(t.radius, 0.4f);
  EXPECT_EQ(t.color(UiTheme::PaletteBackground), t.color(UiTheme::RaisedPanel));
  EXPECT_EQ(t.color(UiTheme::PaletteBorder), t.color(UiTheme::FloatingBorder));
}

}  // namespace
