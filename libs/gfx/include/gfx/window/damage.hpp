#pragma once
// What changed between the last presented frame and the new one, worked out on
// the display lists themselves: nothing, one rectangle in cells, or everything.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "gfx/scene/scene.hpp"

namespace gfx::window::damage {

using scene::Bounds;
using scene::SceneCommand;

struct Damage {
    enum class Kind : std::uint8_t { None = 0, Rect = 1, Full = 2 };
    Kind kind = Kind::None;
    Bounds rect;  // for Rect

    static Damage none() { return {}; }
    static Damage full() { return {Kind::Full, {}}; }
    static Damage of(Bounds b) { return {Kind::Rect, b}; }
    bool operator==(const Damage& o) const { return kind == o.kind && (kind != Kind::Rect || rect == o.rect); }
};

// The presenter's record of its last presented frame.
struct PreviousFrame {
    scene::SharedScene scene;
    std::uint32_t width = 0, height = 0, pixel_scale = 0;
};

struct DamageEntry {
    std::uint64_t frame = 0;
    Bounds rect;
};
using DamageHistory = std::deque<DamageEntry>;  // oldest first

struct PixelRect {
    std::uint64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool operator==(const PixelRect&) const = default;
};

Damage frame_damage(const PreviousFrame* previous, const scene::SharedScene& scene, std::uint32_t width,
                    std::uint32_t height, std::uint32_t pixel_scale, Bounds viewport);
// Unpadded, unclipped.
Damage diff_frames(std::span<const SceneCommand> previous, std::span<const SceneCommand> next);
std::optional<Bounds> command_bounds(const SceneCommand& c);
Damage accumulate(const DamageHistory& history, std::uint64_t n);
PixelRect to_pixels(Bounds cells, std::uint32_t pixel_scale, std::uint64_t width, std::uint64_t height);
bool same_commands(std::span<const SceneCommand> a, std::span<const SceneCommand> b);

// Smallest origin to largest far corner per axis; a NaN takes the first operand's value.
Bounds unite(Bounds a, Bounds b);
// The smallest rectangle holding the four transformed corners.
Bounds transform_bounds(const scene::Affine& t, Bounds b);

}  // namespace gfx::window::damage
