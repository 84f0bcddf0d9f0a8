/*
 * Records drawing calls as a list of commands instead of drawing them. The builder methods append
 * to commands in call order, and pushes and pops of clip, transform and opacity are plain entries
 * in the same list. No method checks that they pair up, so that is left to the caller. A recorded
 * scene can still be shifted as a whole or copied into a shared one.
 */
#include "gfx/scene/scene.hpp"

namespace gfx::scene {

bool PathEl::operator==(const PathEl& o) const noexcept {
    if (kind != o.kind) return false;
    // Compares just the points the kind uses, so leftovers in the others do not make equal
    // elements differ.
    switch (kind) {
        case PathKind::MoveTo:
        case PathKind::LineTo:
            return p0 == o.p0;
        case PathKind::QuadTo:
            return p0 == o.p0 && p1 == o.p1;
        case PathKind::CubicTo:
            return p0 == o.p0 && p1 == o.p1 && p2 == o.p2;
        case PathKind::Close:
            return true;
    }
    // Unknown kinds compare all points.
    return p0 == o.p0 && p1 == o.p1 && p2 == o.p2;
}

PathEls close_path(PathEls els) {
    els.push_back(PathEl::close());
    return els;
}

// A plain fill is a rounded one with radius 0, so both use one command type.
void Scene::fill_rect(Bounds rect, Rgba colour) { commands.emplace_back(cmd::Rect{rect, colour, 0.0f}); }
void Scene::rounded_rect(Bounds rect, Rgba colour, float radius) {
    commands.emplace_back(cmd::Rect{rect, colour, radius});
}
void Scene::border(Bounds rect, Rgba colour, float radius) { commands.emplace_back(cmd::Border{rect, colour, radius}); }
void Scene::outline(Bounds rect, Rgba colour) { commands.emplace_back(cmd::Border{rect, colour, 0.0f}); }
void Scene::fill_path(PathList elements, Rgba colour) {
    commands.emplace_back(cmd::Path{std::move(elements), std::nullopt, colour, false});
}
void Scene::fill_path_even_odd(PathList elements, Rgba colour) {
    commands.emplace_back(cmd::Path{std::move(elements), std::nullopt, colour, true});
}
void Scene::stroke_path(PathList elements, Rgba colour, float width) {
    // The empty dash list makes the stroker draw a solid line.
    commands.emplace_back(cmd::Path{std::move(elements), Stroke{colour, width, {}, 0.0f, LineCap::Square},
                                    std::nullopt, false});
}
void Scene::stroke_path_with(PathList elements, Stroke stroke) {
    commands.emplace_back(cmd::Path{std::move(elements), std::move(stroke), std::nullopt, false});
}
// An absent fill or stroke is stored as such. The even-odd rule stays off here; path() is the form
// that combines it with a stroke.
void Scene::fill_stroke_path(PathList elements, std::optional<Rgba> fill, std::optional<Stroke> stroke) {
    commands.emplace_back(cmd::Path{std::move(elements), std::move(stroke), fill, false});
}
void Scene::path(PathList elements, std::optional<Rgba> fill, std::optional<Stroke> stroke, bool even_odd) {
    commands.emplace_back(cmd::Path{std::move(elements), std::move(stroke), fill, even_odd});
}
void Scene::image(Bounds rect, bitmap::Bitmap bitmap) { commands.emplace_back(cmd::Image{rect, std::move(bitmap)}); }
void Scene::shadow(Bounds rect, Rgba colour, float radius, float blur, float offset_x, float offset_y) {
    commands.emplace_back(cmd::Shadow{rect, colour, radius, blur, offset_x, offset_y});
}
void Scene::push_clip(Bounds rect) { commands.emplace_back(cmd::PushClip{rect}); }
void Scene::push_clip_path(PathEls elements) { commands.emplace_back(cmd::PushClipPath{std::move(elements)}); }
void Scene::pop_clip() { commands.emplace_back(cmd::PopClip{}); }
void Scene::push_transform(Affine transform) { commands.emplace_back(cmd::PushTransform{transform}); }
void Scene::pop_transform() { commands.emplace_back(cmd::PopTransform{}); }
void Scene::push_opacity(float opacity) { commands.emplace_back(cmd::PushOpacity{opacity}); }
void Scene::pop_opacity() { commands.emplace_back(cmd::PopOpacity{}); }

void Scene::translate_all(float dx, float dy) {
    if (commands.empty() || (dx == 0.0f && dy == 0.0f)) return;
    // The pair wraps the commands recorded so far, so those appended afterwards are not shifted.
    // Transforms already in the list must be balanced, or the closing pop would match the wrong
    // push.
    commands.insert(commands.begin(), SceneCommand(cmd::PushTransform{Affine{1, 0, 0, 1, dx, dy}}));
    commands.emplace_back(cmd::PopTransform{});
}

std::shared_ptr<Scene> Scene::share() const {
    auto s = std::make_shared<Scene>();
    s->commands.reserve(commands.size());
    // The clones go into a list of their own, so later appends to this scene do not reach the
    // shared one.
    for (const auto& c : commands) s->commands.push_back(c.clone());
    s->clear_colour = clear_colour;
    return s;
}

}  // namespace gfx::scene
