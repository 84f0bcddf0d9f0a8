/*
 * A default-constructed theme is a complete dark palette, and a view can change it through the
 * reference it is handed. Colours are read one at a time by index, and whole themes compare by
 * value.
 */
#pragma once
// The colour set of the user interface: nineteen colours named by index and a
// corner radius.

#include <array>
#include <cstddef>

#include "gfx/scene/scene.hpp"

namespace ui::runtime {

struct UiTheme {
  enum Index : std::size_t {
    Background = 0,
    Text = 1,
    MutedText = 2,
    Accent = 3,
    ButtonFace = 4,
    ButtonHover = 5,
    ButtonPressed = 6,
    DisabledFace = 7,
    FloatingBorder = 8,
    Panel = 9,
    RaisedPanel = 10,
    PaletteBackground = 11,
    PaletteBorder = 12,
    Success = 13,
    Warning = 14,
    Error = 15,
    HoverOverlay = 16,
    PressedOverlay = 17,
    Shadow = 18,
  };
  static constexpr std::size_t kColors = 19;

  // Rows pair with Index by position alone: row 16, ending in 0.14, is HoverOverlay. Inserting an
  // enumerator therefore needs a row at the same place and a larger kColors.
  std::array<gfx::scene::Rgba, kColors> colors = {{
      {0.05f, 0.055f, 0.08f, 1.0f},
      {0.85f, 0.86f, 0.88f, 1.0f},
      {0.5f, 0.52f, 0.56f, 1.0f},
      {0.35f, 0.6f, 0.95f, 1.0f},
      {0.16f, 0.18f, 0.24f, 1.0f},
      {0.19f, 0.22f, 0.3f, 1.0f},
      {0.22f, 0.26f, 0.36f, 1.0f},
      {0.125f, 0.135f, 0.185f, 1.0f},
      {0.19f, 0.21f, 0.28f, 1.0f},
      {0.085f, 0.095f, 0.13f, 1.0f},
      {0.12f, 0.13f, 0.18f, 1.0f},
      {0.12f, 0.13f, 0.18f, 1.0f},
      {0.19f, 0.21f, 0.28f, 1.0f},
      {0.3f, 0.8f, 0.5f, 1.0f},
      {0.9f, 0.75f, 0.4f, 1.0f},
      {0.92f, 0.45f, 0.45f, 1.0f},
      {0.85f, 0.88f, 0.95f, 0.14f},
      {0.85f, 0.88f, 0.95f, 0.22f},
      {0.0f, 0.0f, 0.0f, 0.35f},
  }};
  float radius = 0.4f;

  // Unchecked: index must be below kColors, and the reference lives only as long as this theme.
  const gfx::scene::Rgba& color(std::size_t index) const noexcept { return colors[index]; }
  // Exact, with no tolerance: a NaN radius makes a theme unequal even to itself.
  bool operator==(const UiTheme&) const = default;
};

}  // namespace ui::runtime
