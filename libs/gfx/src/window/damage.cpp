/*
 * Works out which part of a frame must be redrawn, in cell units. `frame_damage` settles the cheap
 * cases first, then lets `diff_frames` compare the two command lists, and finally pads and clips
 * the result to the viewport. The diff unites the old and new bounds of each changed command under
 * the transform in force there, and gives up with full damage when a change has no known bounds.
 * `accumulate` joins the damage of past frames, and `to_pixels` turns cell bounds into a pixel
 * rectangle.
 */
#include "gfx/window/damage.hpp"

#include <cmath>
#include <vector>

#include "gfx/font/font.hpp"
#include "gfx/numeric.hpp"
#include "gfx/scene/resolve.hpp"
#include "font/chars.hpp"

namespace gfx::window::damage {

using scene::Affine;
using scene::CommandKind;
namespace cmd = scene::cmd;

namespace {

// The first operand wins wherever a comparison involves NaN.
float min_first(float a, float b) { return b < a ? b : a; }
float max_first(float a, float b) { return b > a ? b : a; }

// Kinds whose change cannot be bounded: the whole frame is redrawn.
bool unboundable(CommandKind k) {
    switch (k) {
        case CommandKind::Rect:
        case CommandKind::Border:
        case CommandKind::Text:
        case CommandKind::Shadow:
            return false;
        // Transform commands land here too, since changing one moves whatever is drawn after it. A
        // kind not listed above costs a full redraw rather than leaving stale pixels.
        default:
            return true;
    }
}

float text_cells(const cmd::Text& t) {
    if (t.font != 0) return font::text_width(t.text, t.font);
    float w = 0;
    font::detail::for_each_char(t.text, [&](char32_t c) { w += static_cast<float>(font::cell_width(c)); });
    return w;
}

// Composed transforms of the open PushTransforms, outermost first.
class TransformStack {
public:
    // Each entry is already composed with its parents, so `current` needs only the top one and
    // `pop` brings the parent's transform back.
    void push(const Affine& t) { stack_.push_back(scene::resolve::concat(current(), t)); }
    void pop() {
        if (!stack_.empty()) stack_.pop_back();
    }
    bool empty() const { return stack_.empty(); }
    Affine current() const { return stack_.empty() ? Affine::identity() : stack_.back(); }
    // A PushTransform/PopTransform command moves the stack; other commands leave it.
    void follow(const SceneCommand& c) {
        if (auto* p = c.get<cmd::PushTransform>())
            push(p->transform);
        else if (c.kind() == CommandKind::PopTransform)
            pop();
    }

private:
    std::vector<Affine> stack_;
};

// The empty optional matters: starting from a zero rectangle would stretch the union to the
// origin.
void unite_into(std::optional<Bounds>& acc, Bounds b) { acc = acc ? unite(*acc, b) : b; }

}  // namespace

// Works on edges, then converts back to a size: {1, 1, 2, 2} and {4, 0, 1, 1} give {1, 0, 4, 3}. A
// rectangle of zero size still pulls the union towards its position.
Bounds unite(Bounds a, Bounds b) {
    const float x0 = min_first(a.x, b.x), y0 = min_first(a.y, b.y);
    const float x1 = max_first(a.x + a.w, b.x + b.w), y1 = max_first(a.y + a.h, b.y + b.h);
    return {x0, y0, x1 - x0, y1 - y0};
}

// Takes the smallest upright box around the four moved corners. A quarter turn (x, y) to (-y, x)
// turns {0, 0, 2, 1} into {-1, 0, 1, 2}; at other angles the box is larger than the shape.
Bounds transform_bounds(const Affine& t, Bounds b) {
    const scene::Vec2 c[4] = {t.apply({b.x, b.y}), t.apply({b.x + b.w, b.y}), t.apply({b.x, b.y + b.h}),
                              t.apply({b.x + b.w, b.y + b.h})};
    float x0 = c[0].x, y0 = c[0].y, x1 = c[0].x, y1 = c[0].y;
    for (int i = 1; i < 4; ++i) {
        x0 = min_first(x0, c[i].x);
        y0 = min_first(y0, c[i].y);
        x1 = max_first(x1, c[i].x);
        y1 = max_first(y1, c[i].y);
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

// Bounds are in the command's own coordinates, before any transform. The kinds handled here must
// match those for which `unboundable` returns false, because `diff_frames` dereferences the result
// on that basis.
std::optional<Bounds> command_bounds(const SceneCommand& c) {
    if (auto* r = c.get<cmd::Rect>()) return r->rect;
    if (auto* b = c.get<cmd::Border>()) return b->rect;
    if (auto* s = c.get<cmd::Shadow>()) {
        // Both presenters draw a shadow out to three sigma, sigma = blur x 7 x q/4 pixels:
        // 2.625 x blur cells sideways and 1.3125 x blur cells up and down at any zoom.
        const float blur = s->blur > 0 ? s->blur : 0.0f;
        // The vertical reach is half the horizontal one because a cell is twice as tall as it is
        // wide. A blur of 4 adds 10.5 cells on each side and 5.25 above and below.
        const float gx = 2.625f * blur, gy = 1.3125f * blur;
        return Bounds{s->rect.x + s->offset_x - gx, s->rect.y + s->offset_y - gy, s->rect.w + 2 * gx,
                      s->rect.h + 2 * gy};
    }
    if (auto* t = c.get<cmd::Text>()) {
        // Text is drawn down from its top, scaled cell text up from the bottom of
        // its cell: cover both.
        const float scale = num::fmax_nan(t->scale, 1.0f);
        // At scale 3 the box runs from 2 cells above the position to 3 below it, 5 in height. At
        // scale 1 or less it is one cell high.
        const float up = t->scale - 1 > 0 ? t->scale - 1 : 0.0f;
        return Bounds{t->pos.x, t->pos.y - up, scale * text_cells(*t), up + scale};
    }
    return std::nullopt;
}

bool same_commands(std::span<const SceneCommand> a, std::span<const SceneCommand> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

// Lists of equal length are compared index by index. Otherwise the common start and end are
// skipped and only the differing middle of each list is bounded.
Damage diff_frames(std::span<const SceneCommand> prev, std::span<const SceneCommand> next) {
    std::optional<Bounds> acc;
    if (prev.size() == next.size()) {
        TransformStack stack;
        for (std::size_t i = 0; i < prev.size(); ++i) {
            const SceneCommand& a = prev[i];
            const SceneCommand& b = next[i];
            // One stack serves both lists: a push that differs between them makes the function
            // return full damage a few lines below.
            if (auto* p = a.get<cmd::PushTransform>()) stack.push(p->transform);
            if (a == b) {
                if (a.kind() == CommandKind::PopTransform && !stack.empty()) stack.pop();
                continue;
            }
            if (unboundable(a.kind()) || unboundable(b.kind())) return Damage::full();
            const Affine t = stack.current();
            // The old bounds must be repainted to erase what was there, the new ones to show what
            // replaces it.
            unite_into(acc, transform_bounds(t, *command_bounds(a)));
            unite_into(acc, transform_bounds(t, *command_bounds(b)));
        }
        return acc ? Damage::of(*acc) : Damage::none();
    }

    const std::size_t shorter = std::min(prev.size(), next.size());
    // The equal prefix moves the transform stack the same way in both lists.
    TransformStack at_p;
    std::size_t p = 0;
    while (p < shorter && prev[p] == next[p]) at_p.follow(prev[p++]);
    // The limit `shorter - p` keeps the suffix from overlapping the prefix. For A A against A A A
    // the prefix takes 2, the suffix 0, and the changed run is the third A alone.
    std::size_t s = 0;
    while (s < shorter - p && prev[prev.size() - 1 - s] == next[next.size() - 1 - s]) ++s;

    // Each changed run is walked with its own list's transform stack, so a
    // command inside a PushTransform is bounded where it is drawn.
    auto run = [&](std::span<const SceneCommand> list) -> bool {
        TransformStack stack = at_p;
        for (std::size_t i = p; i < list.size() - s; ++i) {
            const SceneCommand& c = list[i];
            auto b = command_bounds(c);
            // A push or pop has no bounds and also ends here, so a run that completes leaves the
            // transform unchanged and the equal suffix is drawn in the same place in both lists.
            if (!b) return false;
            unite_into(acc, transform_bounds(stack.current(), *b));
        }
        return true;
    };
    if (!run(prev) || !run(next)) return Damage::full();
    return acc ? Damage::of(*acc) : Damage::none();
}

Damage frame_damage(const PreviousFrame* previous, const scene::SharedScene& scene, std::uint32_t width,
                    std::uint32_t height, std::uint32_t pixel_scale, Bounds viewport) {
    if (!previous || !previous->scene || !scene || previous->width != width || previous->height != height ||
        previous->pixel_scale != pixel_scale)
        return Damage::full();
    const auto& pc = previous->scene->clear_colour;
    const auto& nc = scene->clear_colour;
    if (!(pc.r == nc.r && pc.g == nc.g && pc.b == nc.b && pc.a == nc.a)) return Damage::full();
    // The same scene object means no change, but only once size, zoom and clear colour are known
    // to match.
    if (previous->scene.get() == scene.get()) return Damage::none();
    Damage d = diff_frames(previous->scene->commands, scene->commands);
    if (d.kind != Damage::Kind::Rect) return d;
    // Adds a margin of one cell on each side before clipping: {0, 0, 3, 1} grows to {-1, -1, 5, 3}
    // and is cut to {0, 0, 4, 2} in a larger viewport at the origin.
    const Bounds w{d.rect.x - 1, d.rect.y - 1, d.rect.w + 2, d.rect.h + 2};
    const float x0 = max_first(w.x, viewport.x), y0 = max_first(w.y, viewport.y);
    const float x1 = min_first(w.x + w.w, viewport.x + viewport.w), y1 = min_first(w.y + w.h, viewport.y + viewport.h);
    const float cw = num::fmax_nan(x1 - x0, 0.0f), ch = num::fmax_nan(y1 - y0, 0.0f);
    if (cw > 0 && ch > 0) return Damage::of({x0, y0, cw, ch});
    return Damage::none();
}

// Unites the damage of frames later than `n`. With n = 7 and an oldest entry of 9, the damage of
// frame 8 is unknown, so the answer is full.
Damage accumulate(const DamageHistory& history, std::uint64_t n) {
    std::optional<Bounds> acc;
    for (const auto& e : history)
        if (e.frame > n) unite_into(acc, e.rect);
    if (!acc) return Damage::none();
    if (!history.empty() && history.front().frame > n + 1) return Damage::full();
    return Damage::of(*acc);
}

// Rounds outwards so that partly covered pixels are included: at q = 1, {0.3, 0.3, 1, 1} becomes x
// 0 to 3 and y 1 to 6. Bounds beyond the right edge have both x values clamped to the width, which
// callers see as an empty rectangle.
PixelRect to_pixels(Bounds b, std::uint32_t q, std::uint64_t width, std::uint64_t height) {
    const float cw = 2.0f * static_cast<float>(q), ch = 4.0f * static_cast<float>(q);
    auto conv = [](float v, std::uint64_t limit) { return std::min(num::sat_cast<std::uint64_t>(v), limit); };
    return {conv(std::floor(b.x * cw), width), conv(std::floor(b.y * ch), height),
            conv(std::ceil((b.x + b.w) * cw), width), conv(std::ceil((b.y + b.h) * ch), height)};
}

}  // namespace gfx::window::damage
