#pragma once
// The scene resolver: one walk over a Scene that applies the transform, clip
// and opacity stacks and hands device-space primitives to a sink compiled in
// as a template parameter. Also the shared path geometry (rect_path,
// flatten_path, polyline_bounds).

#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "gfx/scene/scene.hpp"

namespace gfx::scene::resolve {

using Polyline = std::vector<Vec2>;
using Polylines = std::vector<Polyline>;

// The flattened outline of one PushClipPath, shared by every clip state derived from it.
struct ClipPath {
    Polylines polylines;
};
using ClipPathRef = std::shared_ptr<const ClipPath>;

struct ClipState {
    Bounds rect;
    std::vector<ClipPathRef> paths;  // oldest first; the last one identifies the list within a walk
};

namespace prim {
struct Rect {
    float radius;
    Bounds rect;
    Rgba colour;
};
struct Border {
    float radius;
    Bounds rect;
    Rgba colour;
};
struct Text {
    float scale;
    std::uint16_t font;
    std::uint8_t bold, italic, underline, strike;
    Vec2 pos;
    Rgba colour;
    std::string_view text;
};
struct Poly {
    std::uint8_t even_odd;
    Rgba colour;
    Polylines polylines;  // owned; the sink consumes them
};
struct Image {
    float opacity;
    Bounds rect;
    const bitmap::Bitmap* bitmap;
};
struct Shadow {
    float radius, blur, offset_x, offset_y;
    Bounds rect;
    Rgba colour;
};
}  // namespace prim

enum class PrimitiveKind : std::uint8_t { Rect = 0, Border, Text, Poly, Image, Shadow };

struct Primitive {
    std::variant<prim::Rect, prim::Border, prim::Text, prim::Poly, prim::Image, prim::Shadow> v;
    PrimitiveKind kind() const noexcept { return static_cast<PrimitiveKind>(v.index()); }
};

struct ResolveStacks {
    std::vector<ClipState> clips;
    std::vector<Affine> transforms;
    std::vector<float> opacities;
};

// The five elements of a square-cornered rectangle, closed.
PathEls rect_path(Bounds r);
// Device-space polylines of at least two points each.
Polylines flatten_path(const PathEls& elements, const Affine& t, float tolerance);
void flatten_path_into(const PathEls& elements, const Affine& t, float tolerance, Polylines& out);
// Box of all points; (0, 0, 0, 0) without points.
Bounds polyline_bounds(const Polylines& polylines);

// Intersection with widths and heights at least 0.
Bounds intersect(Bounds a, Bounds b) noexcept;
// Box around the four transformed corners.
Bounds device_rect(const Affine& t, Bounds r) noexcept;
Affine concat(const Affine& t, const Affine& p) noexcept;

// Strokes device polylines in the resolver's way: y doubled, stroked, halved.
Polylines stroke_device(const Polylines& p, const Stroke& s);

// The walk. Sink is called as sink(Primitive&&, const ClipState&) for every
// primitive in scene order.
template <class Sink>
void resolve_walk(const Scene& scene, Bounds viewport, float tolerance, ResolveStacks& st, Sink& sink);


}  // namespace gfx::scene::resolve

#include "gfx/scene/resolve_walk.hpp"
