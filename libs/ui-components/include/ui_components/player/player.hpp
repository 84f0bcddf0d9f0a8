#pragma once
// The full-window video player view: the current frame with subtitles, a transient chrome (top
// bar, seekable progress bar, transport buttons, time and key hints), a centre play button while
// paused, a seek flash after a jump, a seeking indicator, and the loading and error screens.
// A pure view: the owner keeps playback and the PlayerState and acts on the messages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "gfx/bitmap/bitmap.hpp"
#include "ui/element/element.hpp"
#include "ui/runtime/theme.hpp"

namespace ui_components::player {

using ui::element::Element;
using ui::element::FrameArena;
using ui::runtime::UiTheme;

struct PlaybackInfo {
  std::optional<std::int64_t> duration;                  // ms; absent until known
  std::optional<std::pair<std::int64_t, float>> seek_flash;  // (delta ms, time of the jump)
  std::string title;
  std::optional<gfx::bitmap::Bitmap> frame;  // the decoded current frame
  std::int64_t position = 0;                 // ms
  std::optional<std::string> status_note;
  std::optional<std::string> subtitle;
  float last_activity = 0;  // time of the last pointer activity the owner recorded
  bool paused = false, seeking = false, chrome = false, has_next = false;
};

struct Loading {
  std::string title, message;
  float elapsed = 0;  // seconds spent loading
};
struct Error {
  std::string title, message;
  bool can_retry = false;
};
using PlayerState = std::variant<PlaybackInfo, Loading, Error>;

struct PlayerMsg {
  enum Tag : std::uint32_t {
    TogglePause = 0,
    SeekBy = 1,
    SeekTo = 2,
    ToggleChrome = 3,
    ToggleSubtitles = 4,
    PointerActivity = 5,
    VideoPressed = 6,
    VideoReleased = 7,
    Retry = 8,
    Next = 9,
    Back = 10,
    CtrlQ = 11,
  };
  Tag tag = TogglePause;
  std::int64_t ms = 0;    // SeekBy: delta; SeekTo: position
  float fraction = 0;     // VideoReleased: horizontal fraction
  bool operator==(const PlayerMsg&) const = default;

  static PlayerMsg seek_by(std::int64_t delta) { return {SeekBy, delta, 0}; }
  static PlayerMsg seek_to(std::int64_t position) { return {SeekTo, position, 0}; }
  static PlayerMsg released(float fraction) { return {VideoReleased, 0, fraction}; }
};
std::string_view tag_name(PlayerMsg::Tag tag) noexcept;

// Icon paths (24-unit view box).
namespace icons {
inline constexpr std::string_view kBack = "M15 19l-7-7 7-7";
inline constexpr std::string_view kError = "M12 2A10 10 0 1012 22 10 10 0 0012 2zM15 9l-6 6M9 9l6 6";
inline constexpr std::string_view kRetry = "M21 12a9 9 0 11-9-9c2.52 0 4.93 1 6.74 2.74L21 8M21 3v5h-6";
inline constexpr std::string_view kJumpBack = "M1 4v6h6M3.51 15a9 9 0 1 0 2.13-9.36L1 10";
inline constexpr std::string_view kJumpForward = "M23 4v6h-6M20.49 15a9 9 0 1 1-2.12-9.36L23 10";
inline constexpr std::string_view kPlay = "M5 3l14 9-14 9V3z";
inline constexpr std::string_view kPause = "M6 4h4v16H6zM14 4h4v16h-4z";
inline constexpr std::string_view kNext = "M5 4l10 8-10 8V4zM19 5v14";
}  // namespace icons

// The whole view for an area of width × height cells at time now.
Element<PlayerMsg> view(FrameArena& arena, const UiTheme& theme, const PlayerState& state, float width, float height,
                        float now);

// ---- building blocks ----
Element<PlayerMsg> page(FrameArena& arena, Element<PlayerMsg> content);
Element<PlayerMsg> back_button(FrameArena& arena);
Element<PlayerMsg> labeled_button(FrameArena& arena, std::string_view icon_path, std::string_view label,
                                  PlayerMsg message, std::string_view key);
Element<PlayerMsg> icon_button(FrameArena& arena, float radius, std::string_view icon_path, PlayerMsg message,
                               std::string_view key, float touch_height, float touch_width);
Element<PlayerMsg> center_toggle(FrameArena& arena, const UiTheme& theme);
Element<PlayerMsg> progress_bar(FrameArena& arena, const UiTheme& theme, float width, float fraction);
Element<PlayerMsg> key_bindings(Element<PlayerMsg> element);

// ---- texts and numbers the view uses ----
// "h:mm:ss" from an hour on, else "m:ss"; negative counts as 0.
std::string time_text(std::int64_t ms);
// The title shown in the top bar beside a state chip whose text has chip_bytes bytes.
std::string fit_title(std::string_view title, float width, std::size_t chip_bytes);
// The flash's opacity a seconds after the jump: full until 0.7 s, falling to 0 at 1.2 s.
float flash_opacity(float a) noexcept;
// duration × clamp(x / bar width, 0, 1), saturating (NaN gives 0).
std::int64_t seek_position(std::int64_t duration, float x, float bar_width) noexcept;
// Whether the process runs with touch sizes (UI_DENSITY=touch).
bool touch_density() noexcept;

}  // namespace ui_components::player
