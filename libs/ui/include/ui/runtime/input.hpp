#pragma once
// Input dispatch's building blocks: focus cycling and key bindings, pointer scrolling and the
// scroll animation between rebuilds. The entry point `dispatch` is declared with the runtime.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ui/runtime/runtime.hpp"

namespace ui::runtime {

namespace keys {

using element::KeyDescriptor;

// Moves `focused` by `step` among the focus entries of the top layer (wrapping); a focus outside
// them goes to the first entry.
void cycle_focus(UiRuntime& rt, const std::vector<hit::FocusEntry>& focus_order, std::int32_t top, int step);
bool descriptor_matches(const KeyDescriptor& pressed, const KeyDescriptor& bound) noexcept;
// The latest-registered top-layer region's matching binding; focusable regions and text inputs
// never answer here.
const element::KeyBinding* find_binding(const std::vector<hit::HitRegion>& regions, std::int32_t top,
                                        const KeyDescriptor& d);
// The focused region's binding, else the top layer's; appends the message.
bool dispatch_binding(UiRuntime& rt, const KeyDescriptor& d, const std::vector<hit::HitRegion>& regions,
                      std::int32_t top, std::vector<element::MsgBox>& out);
// The focused region (first with the id that passes the layer rule), or null.
const hit::HitRegion* focused_region(const UiRuntime& rt, const std::vector<hit::HitRegion>& regions,
                                     std::int32_t top);
std::optional<std::uint64_t> text_input_target(const UiRuntime& rt, const std::vector<hit::HitRegion>& regions);

// Descriptors of events.
KeyDescriptor char_descriptor(char32_t c, bool ctrl, bool alt) noexcept;
KeyDescriptor named(std::uint8_t tag, std::uint8_t code, std::uint8_t function) noexcept;

}  // namespace keys

namespace pointer_scroll {

Offset2 scroll_offset(const UiRuntime& rt, std::uint64_t id);
// Scroll regions under a point that contain it and pass the layer rule, innermost first.
std::vector<std::uint32_t> scroll_targets(const hit::HitGrid& grid, const std::vector<hit::HitRegion>& regions,
                                          gfx::scene::Vec2 p, std::int32_t top);
bool is_scroll_target(const hit::HitRegion& r, gfx::scene::Vec2 p, std::int32_t top) noexcept;
void scroll_by_wheel(UiRuntime& rt, const hit::HitRegion& r, Offset2 delta);
void drag_scroll(UiRuntime& rt, const hit::HitRegion& r, Offset2 change);
std::optional<std::uint32_t> drag_scroll_target(const hit::HitGrid& grid, const std::vector<hit::HitRegion>& regions,
                                                gfx::scene::Vec2 p, std::int32_t top, bool vertical);
// The drawn thumb length along one axis: view² / content, at least 2 cells across and 1 down.
float thumb_length(float view, float content, bool vertical) noexcept;
// Starts a thumb drag when the press hits a bar of r; false when it does not.
bool press_scrollbar(UiRuntime& rt, const hit::HitRegion& r, gfx::scene::Vec2 p);
void drag_thumb(UiRuntime& rt, const hit::HitRegion& r, const ScrollbarDrag& drag, gfx::scene::Vec2 p);

}  // namespace pointer_scroll

// Between rebuilds: wheel targets eased toward, flings slowed and overscroll sprung back.
void animate_scroll_targets(UiRuntime& rt);
void animate_scroll_momentum(UiRuntime& rt);
std::pair<float, float> scroll_spring_step(float offset, float velocity, float limit, float dt) noexcept;

}  // namespace ui::runtime
