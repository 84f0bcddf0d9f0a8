#pragma once
// The display list of one frame: value types shared by the whole drawing core,
// the thirteen commands, the append operations, translation, copying, equality.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gfx/bitmap/bitmap.hpp"

namespace gfx::scene {

struct Vec2 {
    float x = 0, y = 0;
    bool operator==(const Vec2&) const = default;
};

struct Bounds {
    float x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Bounds&) const = default;
};

struct Rgba {
    float r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Rgba&) const = default;
};

}  // namespace gfx::scene

namespace gfx {

using scene::Rgba;

// 0x00RRGGBB: each channel clamped to 0..1, times 255, truncated; NaN gives 0;
// alpha ignored.
std::uint32_t color_to_rgb24(Rgba c) noexcept;

}  // namespace gfx

namespace gfx::scene {

struct Affine {
    float a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
    static constexpr Affine identity() { return {}; }
    Vec2 apply(Vec2 p) const noexcept { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }
    bool operator==(const Affine&) const = default;
};

enum class PathKind : std::uint32_t { MoveTo = 0, LineTo = 1, QuadTo = 2, CubicTo = 3, Close = 4 };

struct PathEl {
    PathKind kind = PathKind::MoveTo;
    Vec2 p0, p1, p2;

    static PathEl move_to(Vec2 p) { return {PathKind::MoveTo, p, {}, {}}; }
    static PathEl line_to(Vec2 p) { return {PathKind::LineTo, p, {}, {}}; }
    static PathEl quad_to(Vec2 c, Vec2 p) { return {PathKind::QuadTo, c, p, {}}; }
    static PathEl cubic_to(Vec2 c1, Vec2 c2, Vec2 p) { return {PathKind::CubicTo, c1, c2, p}; }
    static PathEl close() { return {PathKind::Close, {}, {}, {}}; }
    // Kind first, then only the points the kind uses.
    bool operator==(const PathEl& o) const noexcept;
};

using PathEls = std::vector<PathEl>;

enum class LineCap : std::uint8_t { Butt = 0, Square = 1, Round = 2 };

struct Stroke {
    Rgba colour;
    float width = 1;
    std::vector<float> dash;
    float dash_offset = 0;
    LineCap cap = LineCap::Square;
    bool operator==(const Stroke&) const = default;
};

// Appends a Close element.
PathEls close_path(PathEls els);

// A path command's elements. Never changed once made, so copies of the command (a cached subtree
// replayed into every frame, a scene shared) share one list instead of each copying it; a list
// made elsewhere and kept (an icon's parsed path) is taken as it is. Reads as a const PathEls.
class PathList {
public:
    PathList() noexcept = default;
    PathList(PathEls elements)
        : list_(elements.empty() ? nullptr : std::make_shared<const PathEls>(std::move(elements))) {}
    PathList(std::initializer_list<PathEl> elements) : PathList(PathEls(elements)) {}
    PathList(std::shared_ptr<const PathEls> elements) noexcept : list_(std::move(elements)) {}

    const PathEls& get() const noexcept { return list_ ? *list_ : none(); }
    operator const PathEls&() const noexcept { return get(); }
    const std::shared_ptr<const PathEls>& shared() const noexcept { return list_; }

    PathEls::const_iterator begin() const noexcept { return get().begin(); }
    PathEls::const_iterator end() const noexcept { return get().end(); }
    const PathEl* data() const noexcept { return get().data(); }
    std::size_t size() const noexcept { return get().size(); }
    bool empty() const noexcept { return get().empty(); }
    const PathEl& operator[](std::size_t i) const noexcept { return get()[i]; }
    const PathEl& front() const noexcept { return get().front(); }
    const PathEl& back() const noexcept { return get().back(); }

    // By elements, whether shared or not.
    bool operator==(const PathList& o) const { return list_ == o.list_ || get() == o.get(); }
    bool operator==(const PathEls& o) const { return get() == o; }

private:
    static const PathEls& none() noexcept {
        static const PathEls empty;
        return empty;
    }
    std::shared_ptr<const PathEls> list_;
};

namespace cmd {
struct Rect {
    Bounds rect;
    Rgba colour;
    float radius = 0;
    bool operator==(const Rect&) const = default;
};
struct Border {
    Bounds rect;
    Rgba colour;
    float radius = 0;
    bool operator==(const Border&) const = default;
};
struct Text {
    std::string text;
    Vec2 pos;
    Rgba colour;
    float scale = 1;
    std::uint16_t font = 0;
    bool bold = false, italic = false, underline = false, strike = false;
    bool operator==(const Text&) const = default;
};
struct Path {
    PathList elements;
    std::optional<Stroke> stroke;
    std::optional<Rgba> fill;
    bool even_odd = false;
    bool operator==(const Path&) const = default;
};
struct Image {
    Bounds rect;
    bitmap::Bitmap bitmap;
    // Same rectangle and same bitmap content (id and generation); pixels are not compared.
    bool operator==(const Image& o) const noexcept {
        return rect == o.rect && bitmap.id == o.bitmap.id && bitmap.generation == o.bitmap.generation;
    }
};
struct Shadow {
    Bounds rect;
    Rgba colour;
    float radius = 0, blur = 0, offset_x = 0, offset_y = 0;
    bool operator==(const Shadow&) const = default;
};
struct PushClip {
    Bounds rect;
    bool operator==(const PushClip&) const = default;
};
struct PushClipPath {
    PathEls elements;
    bool operator==(const PushClipPath&) const = default;
};
struct PopClip {
    bool operator==(const PopClip&) const = default;
};
struct PushTransform {
    Affine transform;
    bool operator==(const PushTransform&) const = default;
};
struct PopTransform {
    bool operator==(const PopTransform&) const = default;
};
struct PushOpacity {
    float opacity = 1;
    bool operator==(const PushOpacity&) const = default;
};
struct PopOpacity {
    bool operator==(const PopOpacity&) const = default;
};
}  // namespace cmd

enum class CommandKind : std::uint8_t {
    Rect = 0,
    Border,
    Text,
    Path,
    Image,
    Shadow,
    PushClip,
    PushClipPath,
    PopClip,
    PushTransform,
    PopTransform,
    PushOpacity,
    PopOpacity
};

// One display-list command. Copying is the deep copy of `clone`: strings and
// clip lists get their own storage; a path's list (never changed) and a bitmap's pixels are shared.
struct SceneCommand {
    using Payload = std::variant<cmd::Rect, cmd::Border, cmd::Text, cmd::Path, cmd::Image, cmd::Shadow, cmd::PushClip,
                                 cmd::PushClipPath, cmd::PopClip, cmd::PushTransform, cmd::PopTransform,
                                 cmd::PushOpacity, cmd::PopOpacity>;
    Payload payload;

    template <class T>
        requires std::is_constructible_v<Payload, T&&>
    SceneCommand(T&& v) : payload(std::forward<T>(v)) {}
    SceneCommand(const SceneCommand&) = default;
    SceneCommand(SceneCommand&&) noexcept = default;
    SceneCommand& operator=(const SceneCommand&) = default;
    SceneCommand& operator=(SceneCommand&&) noexcept = default;

    CommandKind kind() const noexcept { return static_cast<CommandKind>(payload.index()); }
    SceneCommand clone() const { return *this; }
    template <class T>
    const T* get() const noexcept {
        return std::get_if<T>(&payload);
    }
    // Kinds first; floats exactly (NaN never equal), strings by bytes, images by id + generation.
    bool operator==(const SceneCommand& o) const { return payload == o.payload; }
};

class Scene {
public:
    std::vector<SceneCommand> commands;
    Rgba clear_colour;

    void fill_rect(Bounds rect, Rgba colour);
    void rounded_rect(Bounds rect, Rgba colour, float radius);
    void border(Bounds rect, Rgba colour, float radius);
    void outline(Bounds rect, Rgba colour);
    void fill_path(PathList elements, Rgba colour);
    void fill_path_even_odd(PathList elements, Rgba colour);
    void stroke_path(PathList elements, Rgba colour, float width);
    void stroke_path_with(PathList elements, Stroke stroke);
    void fill_stroke_path(PathList elements, std::optional<Rgba> fill, std::optional<Stroke> stroke);
    void path(PathList elements, std::optional<Rgba> fill, std::optional<Stroke> stroke, bool even_odd);
    void image(Bounds rect, bitmap::Bitmap bitmap);
    void shadow(Bounds rect, Rgba colour, float radius, float blur, float offset_x, float offset_y);
    void push_clip(Bounds rect);
    void push_clip_path(PathEls elements);
    void pop_clip();
    void push_transform(Affine transform);
    void pop_transform();
    void push_opacity(float opacity);
    void pop_opacity();

    // Wraps the list in PushTransform (1, 0, 0, 1, dx, dy) ... PopTransform;
    // nothing for an empty list or (0, 0). A NaN offset does wrap.
    void translate_all(float dx, float dy);
    // A new snapshot holding a deep copy of the commands and the clear colour.
    std::shared_ptr<Scene> share() const;
};

using SharedScene = std::shared_ptr<const Scene>;

}  // namespace gfx::scene
