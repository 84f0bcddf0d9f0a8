#pragma once
// The busy spinner: a canvas whose painter strokes a faint full circle and, over it, a 300°
// arc turning 1.2 times a second. The canvas is not static, so the runtime keeps producing
// frames while a spinner is built, and stops once it is gone.

#include "gfx/scene/scene.hpp"
#include "ui/element/element.hpp"
#include "ui/runtime/theme.hpp"

namespace ui_components::spinner {

using gfx::scene::Rgba;
using ui::element::Element;
using ui::element::FrameArena;
using ui::runtime::UiTheme;

// The painter: w and h are the canvas in square units (half its width in cells, its height),
// t the frame time in seconds. Appends exactly two stroked paths: the track, then the arc.
void paint(gfx::scene::Scene& scene, float w, float h, float t, Rgba track, Rgba arc);

// What the painter computes, for tests and the painter alike.
struct Geometry {
  float cx = 0, cy = 0, stroke = 0, radius = 0;
};
Geometry geometry(float w, float h) noexcept;
// The arc's leading angle at time t (radians).
float phase(float t) noexcept;

// A canvas of automatic size with the spinner painter.
template <class M>
Element<M> spinner(FrameArena& a, Rgba track, Rgba arc) {
  return ui::element::canvas<M>(a, [track, arc](gfx::scene::Scene& s, float w, float h, float t) {
    paint(s, w, h, t, track, arc);
  });
}

// The spinner in the theme's raised panel and accent colours, square on screen: 2s × s cells.
template <class M>
Element<M> spinner_sized(FrameArena& a, const UiTheme& theme, float s) {
  using ui::element::Length;
  return spinner<M>(a, theme.color(UiTheme::RaisedPanel), theme.color(UiTheme::Accent))
      .width(Length::fixed(2 * s))
      .height(Length::fixed(s));
}

}  // namespace ui_components::spinner

namespace ui_components {
using spinner::spinner_sized;
}
