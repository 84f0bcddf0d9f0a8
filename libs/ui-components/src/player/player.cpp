/*
 * Builds the element tree of a video player for one frame from a state that is loading, failed or
 * playing. Nothing here changes that state: buttons, keys and pointer areas are given PlayerMsg
 * values, or handlers that produce them, for the owner to act on. The playing screen is a stack of
 * the video area, floating overlays and, when shown, the chrome, which is a layer of its own and
 * so repeats the key bindings and the video area's pointer handling. Its fades and idle test
 * compare the passed time with times in the state, so both must come from the same clock.
 */
#include "ui_components/player/player.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "gfx/input/input.hpp"
#include "ui_components/spinner/spinner.hpp"

namespace ui_components::player {

namespace el = ui::element;
using el::Align;
using el::Length;
using el::PointerEvent;
using gfx::input::KeyCode;
using gfx::scene::Rgba;

namespace {

constexpr Rgba kBlack{0, 0, 0, 1};
constexpr Rgba kPanel60{0, 0, 0, 0.6f};
constexpr Rgba kPanel70{0, 0, 0, 0.7f};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é…" is 5 bytes but counts
// as 2. The input is not validated.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The first k Unicode scalar values of s.
std::string_view first_scalars(std::string_view s, std::size_t k) {
  // The cut falls just before the lead byte of scalar k, counted from 0, so no character is split:
  // "aé…" with k = 2 stops at byte 3 and gives "aé". A string with k scalars or fewer comes back
  // whole. The result is a view into s and must not outlive it.
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n++ == k) return s.substr(0, i);
  return s;
}

// Converting a float outside the target's range is undefined, so the limits are tested first. The
// negated comparison also sends NaN to 0, and the upper bound is 2^64, the first value that no
// longer fits.
std::uint64_t saturating_u64(float v) noexcept {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// A message without payload, wrapped in the optional that pointer handlers return; an empty
// optional there means that the event sends nothing.
std::optional<PlayerMsg> msg(PlayerMsg::Tag t) { return PlayerMsg{t, 0, 0}; }

Element<PlayerMsg> icon(FrameArena& a, std::string_view path, float stroke, float w, float h) {
  return el::icon<PlayerMsg>(a, path, stroke).width(Length::fixed(w)).height(Length::fixed(h));
}

// Gives an element the full size of the screen, so that an overlay can place its child by
// alignment and padding alone.
Element<PlayerMsg> fill_area(Element<PlayerMsg> e, float w, float h) {
  return std::move(e).width(Length::fixed(w)).height(Length::fixed(h));
}

// The elapsed time is rounded, not cut: 12.6 shows as "13s elapsed". The page has no key bindings
// of its own; the Back button that page adds is its one control.
Element<PlayerMsg> loading_screen(FrameArena& a, const UiTheme& theme, const Loading& s) {
  auto body = el::column<PlayerMsg>(a)
                  .gap(1)
                  .align(Align::Center)
                  .cross_align(Align::Center)
                  .child(spinner::spinner<PlayerMsg>(a, theme.color(UiTheme::RaisedPanel), theme.color(UiTheme::Accent))
                             .width(Length::fixed(4))
                             .height(Length::fixed(2)))
                  .child(el::text<PlayerMsg>(a, s.title).bold(true).height(Length::fixed(1)))
                  .child(el::text<PlayerMsg>(a, s.message).color(theme.color(UiTheme::Accent)).height(Length::fixed(1)))
                  .child(el::text<PlayerMsg>(a, fmt::format("{:.0f}s elapsed", s.elapsed))
                             .color(theme.color(UiTheme::MutedText))
                             .height(Length::fixed(1)));
  return page(a, std::move(body));
}

Element<PlayerMsg> error_screen(FrameArena& a, const UiTheme& theme, const Error& s) {
  auto body = el::column<PlayerMsg>(a)
                  .gap(1)
                  .align(Align::Center)
                  .cross_align(Align::Center)
                  .child(icon(a, icons::kError, 1.8f, 1.5f, 1).color(theme.color(UiTheme::Error)))
                  .child(el::text<PlayerMsg>(a, s.title).bold(true).height(Length::fixed(1)))
                  .child(el::text<PlayerMsg>(a, s.message)
                             .wrap(true)
                             .width(Length::fixed(60))
                             .color(theme.color(UiTheme::MutedText)));
  // This second Back button needs its own key, because page already places one keyed "player-back"
  // above the body. Without can_retry that upper button is the only one.
  if (s.can_retry)
    body = std::move(body).child(
        el::row<PlayerMsg>(a)
            .gap(2)
            .child(labeled_button(a, icons::kRetry, "Retry", PlayerMsg{PlayerMsg::Retry}, "player-retry"))
            .child(labeled_button(a, icons::kBack, "Back", PlayerMsg{PlayerMsg::Back}, "player-back-2")));
  return page(a, std::move(body));
}

Element<PlayerMsg> playing_screen(FrameArena& a, const UiTheme& theme, const PlaybackInfo& s, float W, float H,
                                  float t) {
  const auto accent = theme.color(UiTheme::Accent);
  const auto muted = theme.color(UiTheme::MutedText);
  // Hover events report activity only once the last one is more than 1 old, so steady pointer
  // movement does not send a message for each event. Over the video area with the chrome hidden,
  // every hover is reported.
  const bool idle = t - s.last_activity > 1.0f;
  const bool chrome = s.chrome;

  // 1. The video area.
  auto video = fill_area(el::column<PlayerMsg>(a), W, H);
  if (s.frame) {
    video = std::move(video).child(el::image<PlayerMsg>(a, *s.frame, s.frame->w, s.frame->h)
                                       .width(Length::fill(1))
                                       .height(Length::fill(1)));
  } else {
    video = std::move(video).child(el::column<PlayerMsg>(a)
                                       .width(Length::fill(1))
                                       .height(Length::fill(1))
                                       .align(Align::Center)
                                       .cross_align(Align::Center)
                                       .child(el::text<PlayerMsg>(a, "…").color(muted)));
  }
  // A release carries its x as a fraction of the width: x = 60 on a screen 80 wide gives 0.75. The
  // handler captures by value because it runs after this function has returned.
  video = std::move(video).on_pointer([W, chrome, idle](PointerEvent e) -> std::optional<PlayerMsg> {
    switch (e.phase) {
      case PointerEvent::Press: return msg(PlayerMsg::VideoPressed);
      case PointerEvent::Release: return PlayerMsg::released(e.x / W);
      case PointerEvent::Hover:
        if (!chrome || idle) return msg(PlayerMsg::PointerActivity);
        return std::nullopt;
      default: return std::nullopt;
    }
  });
  auto stack = el::stack<PlayerMsg>(a).child(std::move(video));
  // The overlays without a layer of their own (subtitles, flash, centre button, seeking) are
  // floating: a later Stack child would otherwise become the top layer and cut the root's key
  // bindings and the video area's pointer off. The chrome alone takes a layer, with its own
  // bindings and pointer areas.

  // 3. Subtitles.
  if (s.subtitle)
    stack = std::move(stack).child(
        fill_area(el::column<PlayerMsg>(a), W, H)
            .floating(true)
            .padding({0, 4, chrome ? 5.0f : 2.0f, 4})
            .align(Align::End)
            .cross_align(Align::Center)
            .child(el::column<PlayerMsg>(a)
                       .width(Length::fixed(std::max(std::min(W - 8, 80.0f), 20.0f)))
                       .padding({0, 1, 0, 1})
                       .background(kPanel70)
                       .child(el::text<PlayerMsg>(a, *s.subtitle).bold(true).wrap(true))));

  // 4. Seek flash.
  if (s.seek_flash) {
    // The delta is in milliseconds and the label in whole seconds, cut toward zero: 1500 shows as
    // "+1s". A negative delta is negated because the format already writes the minus sign, so
    // -10000 shows as "-10s".
    const auto [delta, at] = *s.seek_flash;
    const float age = t - at;
    // At an age of 1.2 the opacity has reached 0, so an older flash is not built at all, even if
    // the state still holds it.
    if (age <= 1.2f) {
      const bool back = delta < 0;
      const std::string label = back ? fmt::format("-{}s", -(delta / 1000)) : fmt::format("+{}s", delta / 1000);
      stack = std::move(stack).child(
          fill_area(el::column<PlayerMsg>(a), W, H)
              .floating(true)
              .align(Align::Center)
              .cross_align(Align::Center)
              .opacity(flash_opacity(age))
              .child(el::row<PlayerMsg>(a)
                         .padding({1, 2, 1, 2})
                         .gap(0.5f)
                         .cross_align(Align::Center)
                         .background(kPanel70)
                         .child(icon(a, back ? icons::kJumpBack : icons::kJumpForward, 1.6f, 1.4f, 1).color(accent))
                         .child(el::text<PlayerMsg>(a, label).bold(true).color(accent))));
    }
  }

  // 5. Centre play button over the video while paused without chrome.
  if (s.paused && !chrome)
    stack = std::move(stack).child(fill_area(el::column<PlayerMsg>(a), W, H)
                                       .floating(true)
                                       .align(Align::Center)
                                       .cross_align(Align::Center)
                                       .child(center_toggle(a, theme)));

  // 6. Chrome.
  if (chrome) {
    const char* word = s.paused ? "paused" : "playing";
    const std::string chip = s.status_note ? fmt::format("{} · {}", word, *s.status_note) : std::string(word);
    // The icon next to the chip shows the present state, while the toggle button in the controls
    // shows the action it would take. While paused, this one is the pause icon and the button has
    // the play icon.
    auto top = el::row<PlayerMsg>(a)
                   .height(Length::fixed(1))
                   .padding({0, 1, 0, 1})
                   .gap(2)
                   .background(kPanel60)
                   .child(back_button(a))
                   .child(el::text<PlayerMsg>(a, fit_title(s.title, W, chip.size())).bold(true))
                   .child(el::spacer<PlayerMsg>(a).width(Length::fill(1)))
                   .child(el::row<PlayerMsg>(a)
                              .gap(0.5f)
                              .child(icon(a, s.paused ? icons::kPause : icons::kPlay, 1.2f, 1, 1).color(accent))
                              .child(el::text<PlayerMsg>(a, chip).color(accent)));

    // With the chrome shown, this area stands in for the video area beneath it and sends the same
    // press and release messages. The frame pads 2 on the left and right, so this area is W - 4
    // wide and a release divides by that: on a screen 84 wide, x = 40 gives 0.5.
    auto middle = el::column<PlayerMsg>(a)
                      .width(Length::fill(1))
                      .height(Length::fill(1))
                      .align(Align::Center)
                      .cross_align(Align::Center)
                      .on_pointer([W, idle](PointerEvent e) -> std::optional<PlayerMsg> {
                        switch (e.phase) {
                          case PointerEvent::Press: return msg(PlayerMsg::VideoPressed);
                          case PointerEvent::Release: return PlayerMsg::released(e.x / (W - 4));
                          case PointerEvent::Hover:
                            if (idle) return msg(PlayerMsg::PointerActivity);
                            return std::nullopt;
                          default: return std::nullopt;
                        }
                      });
    if (s.paused)
      middle = std::move(middle).child(center_toggle(a, theme));
    else
      middle = std::move(middle).child(el::spacer<PlayerMsg>(a).width(Length::fixed(1)).height(Length::fixed(1)));

    const bool touch = touch_density();
    Element<PlayerMsg> progress = el::column<PlayerMsg>(a);
    // A missing or zero duration gives no fraction to draw and no position to seek to, so the bar
    // is then drawn at 0 without a pointer handler.
    if (s.duration && *s.duration != 0) {
      const std::int64_t duration = *s.duration;
      // The width left after the frame's padding of 2 and the column's padding of 1 on either
      // side. The same value draws the bar and converts a pointer x to a position, so the two must
      // stay equal; the minimum of 1 keeps that division away from zero.
      const float bar_w = std::max(W - 6, 1.0f);
      // A position before the start counts as 0 and one past the end as the full bar: 30000 of
      // 120000 gives 0.25, 130000 gives 1.
      const double fraction =
          std::clamp(static_cast<double>(std::max<std::int64_t>(s.position, 0)) / static_cast<double>(duration), 0.0, 1.0);
      progress = el::column<PlayerMsg>(a)
                     .height(Length::fixed(touch ? 2.5f : 2.0f))
                     .align(Align::Center)
                     .cursor(1)
                     .child(progress_bar(a, theme, bar_w, static_cast<float>(fraction)))
                     .on_pointer([duration, bar_w, idle](PointerEvent e) -> std::optional<PlayerMsg> {
                       switch (e.phase) {
                         case PointerEvent::Press:
                         // Press and Move both send a seek, so the target follows the pointer
                         // along the bar.
                         case PointerEvent::Move: return PlayerMsg::seek_to(seek_position(duration, e.x, bar_w));
                         case PointerEvent::Hover:
                           if (idle) return msg(PlayerMsg::PointerActivity);
                           return std::nullopt;
                         default: return std::nullopt;
                       }
                     });
    } else {
      progress = el::column<PlayerMsg>(a)
                     .height(Length::fixed(2))
                     .align(Align::Center)
                     .child(progress_bar(a, theme, std::max(W - 6, 1.0f), 0));
    }

    // The controls row is 1.5 high on screens narrower than 60 and at touch density, otherwise 1.
    // The buttons use this height only at touch density; icon_button ignores it otherwise.
    float b = W < 60 ? 1.5f : 1.0f;
    if (touch) b = std::max(b, 1.5f);
    const float r = theme.radius;
    auto controls = el::row<PlayerMsg>(a)
                        .height(Length::fixed(b))
                        .gap(1)
                        .cross_align(Align::Center)
                        .child(icon_button(a, r, icons::kJumpBack, PlayerMsg::seek_by(-10000), "player-back10", b, 4))
                        .child(icon_button(a, r, s.paused ? icons::kPlay : icons::kPause,
                                           PlayerMsg{PlayerMsg::TogglePause}, "player-toggle", b, 4))
                        .child(icon_button(a, r, icons::kJumpForward, PlayerMsg::seek_by(10000), "player-fwd10", b, 4));
    // The button depends on has_next, but the n key is bound either way, so a Next message can
    // arrive without a next entry.
    if (s.has_next)
      controls = std::move(controls).child(icon_button(a, r, icons::kNext, PlayerMsg{PlayerMsg::Next}, "player-next", b, 4));
    // The dashes stand for an unknown duration only; a known duration of 0 is written as "0:00".
    controls = std::move(controls)
                   .child(el::text<PlayerMsg>(a, fmt::format("{} / {}", time_text(s.position),
                                                             s.duration ? time_text(*s.duration) : "--:--"))
                              .color(muted))
                   .child(el::spacer<PlayerMsg>(a).width(Length::fill(1)).height(Length::fill(1)));
    // The hint gives way as the screen narrows: below 60 there is none, from 60 up to 70 the short
    // one, and from 70 the full one, which names the n key only if there is a next entry.
    if (W >= 60) {
      const char* hint = W < 70       ? "space pause · esc back"
                         : s.has_next ? "space pause · arrow keys seek · n next · f chrome · c subs · esc back"
                                      : "space pause · arrow keys seek · f chrome · c subs · esc back";
      controls = std::move(controls).child(el::text<PlayerMsg>(a, hint).color(muted));
    }

    // This handler covers the parts of the chrome outside the middle and the progress bar. It
    // reports hovering alone, so a press on the title row or the controls row does not count as a
    // press on the video.
    auto frame = fill_area(el::column<PlayerMsg>(a), W, H)
                     .padding({1, 2, 1, 2})
                     .on_pointer([idle](PointerEvent e) -> std::optional<PlayerMsg> {
                       if (e.phase == PointerEvent::Hover && idle) return msg(PlayerMsg::PointerActivity);
                       return std::nullopt;
                     })
                     .child(std::move(top))
                     .child(std::move(middle))
                     .child(el::column<PlayerMsg>(a).padding({0, 1, 0, 1}).child(std::move(progress)))
                     .child(el::column<PlayerMsg>(a).padding({0, 1, 0, 1}).child(std::move(controls)));
    stack = std::move(stack).child(key_bindings(std::move(frame)));
  }

  // 7. Seeking indicator.
  if (s.seeking)
    stack = std::move(stack).child(
        el::column<PlayerMsg>(a)
            .floating(true)
            .padding({2, 2, 0, 0})
            .cross_align(Align::End)
            .child(el::row<PlayerMsg>(a)
                       .padding({0, 1, 0, 1})
                       .gap(0.5f)
                       .background(kPanel70)
                       .child(spinner::spinner_sized<PlayerMsg>(a, theme, 0.8f))
                       .child(el::text<PlayerMsg>(a, "seeking…").color(accent))));

  return el::column<PlayerMsg>(a).background(kBlack).child(std::move(stack).height(Length::fill(1)));
}

}  // namespace

// The table is indexed by the tag's value, so its order must match the enum's: a tag added in the
// middle there needs its name at the same place here. A value past the table yields "?".
std::string_view tag_name(PlayerMsg::Tag tag) noexcept {
  static constexpr std::string_view names[] = {"TogglePause",     "SeekBy",          "SeekTo",        "ToggleChrome",
                                               "ToggleSubtitles", "PointerActivity", "VideoPressed",  "VideoReleased",
                                               "Retry",           "Next",            "Back",          "CtrlQ"};
  return tag < std::size(names) ? names[tag] : std::string_view("?");
}

// A scale of exactly 1.5 already counts as touch. The playing screen and icon_button both ask
// here, so that the row heights and the buttons in them follow the same choice.
bool touch_density() noexcept { return el::touch_scale(0.0f) >= 1.5f; }

// Negative times count as 0 and fractions of a second are dropped. Hours appear only from 3600000
// ms: 65999 gives "1:05", and 3725000 gives "1:02:05".
std::string time_text(std::int64_t ms) {
  const std::int64_t m = std::max<std::int64_t>(ms, 0);
  const std::int64_t h = m / 3600000, minutes = (m / 1000 % 3600) / 60, seconds = m / 1000 % 60;
  if (m >= 3600000) return fmt::format("{}:{:02}:{:02}", h, minutes, seconds);
  return fmt::format("{}:{:02}", minutes, seconds);
}

// The title gets what remains of the top row after fixed allowances of 4, 10 and 8 and the chip,
// but at least 8 characters. A width of 80 with the 7-byte chip "playing" leaves 51, so a title of
// 60 characters becomes its first 50 and "…". The chip is measured in bytes, so a character
// outside ASCII reserves more than one place.
std::string fit_title(std::string_view title, float width, std::size_t chip_bytes) {
  const std::uint64_t n = saturating_u64(std::max(width - 4 - 10 - static_cast<float>(chip_bytes) - 8, 8.0f));
  if (scalar_count(title) <= n) return std::string(title);
  // One place is kept for the ellipsis. n can be 0 when the width is NaN, and the max keeps the
  // subtraction from wrapping.
  std::string out(first_scalars(title, std::max<std::uint64_t>(n, 1) - 1));
  out += "…";
  return out;
}

// Fully opaque up to an age of 0.7, then a straight fade to 0 at 1.2: an age of 0.95 gives 0.5.
// The end must agree with the age limit in playing_screen, or the flash would vanish before it has
// faded or linger unseen.
float flash_opacity(float a) noexcept { return std::clamp((a - 0.7f) / (0.7f - 1.2f) + 1.0f, 0.0f, 1.0f); }

// Maps a pointer x to a time: x = 20 on a bar 80 wide with a duration of 120000 gives 30000. An x
// outside the bar gives the start or the end.
std::int64_t seek_position(std::int64_t duration, float x, float bar_width) noexcept {
  const float f = x / bar_width;
  const double v = static_cast<double>(duration) * static_cast<double>(std::clamp(f, 0.0f, 1.0f));
  // NaN, as from 0 / 0, passes through the clamp unchanged and must be caught before the cast,
  // which is undefined for it.
  if (std::isnan(f) || std::isnan(v)) return 0;
  // As a double this bound rounds up to 2^63, which no longer fits the integer, so equality has to
  // take this branch too.
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// The content's own height is replaced: it fills whatever the Back row leaves, so a body that
// aligns to the centre sits in the middle of the remaining space.
Element<PlayerMsg> page(FrameArena& a, Element<PlayerMsg> content) {
  return el::column<PlayerMsg>(a)
      .child(el::row<PlayerMsg>(a).height(Length::fixed(1)).padding({0, 1, 0, 1}).child(back_button(a)))
      .child(std::move(content).height(Length::fill(1)));
}

Element<PlayerMsg> labeled_button(FrameArena& a, std::string_view icon_path, std::string_view label,
                                  PlayerMsg message, std::string_view key) {
  return el::row<PlayerMsg>(a)
      .padding({0, 1, 0, 1})
      .gap(0.5f)
      .cross_align(Align::Center)
      .child(icon(a, icon_path, 1.2f, 1, 1))
      .child(el::text<PlayerMsg>(a, label))
      .on_click(message)
      .key(key);
}

Element<PlayerMsg> back_button(FrameArena& a) {
  return labeled_button(a, icons::kBack, "Back", PlayerMsg{PlayerMsg::Back}, "player-back");
}

// Without touch density the bare icon is the button and both touch sizes go unused. With it, the
// click belongs to a box of the given size, which makes the target larger than the drawing; the
// icon is 0.6 narrower than the box, so a width of 4 gives 3.4.
Element<PlayerMsg> icon_button(FrameArena& a, float radius, std::string_view icon_path, PlayerMsg message,
                               std::string_view key, float touch_height, float touch_width) {
  if (!touch_density()) return icon(a, icon_path, 1.8f, 1.5f, 1).on_click(message).key(key);
  return el::column<PlayerMsg>(a)
      .width(Length::fixed(touch_width))
      .height(Length::fixed(touch_height))
      .align(Align::Center)
      .cross_align(Align::Center)
      .radius(radius)
      .child(icon(a, icon_path, 2.4f, touch_width - 0.6f, 1))
      .on_click(message)
      .key(key);
}

// Both callers show this only while paused, so the play icon is fixed. One needs the chrome hidden
// and the other needs it shown, so the key appears at most once in a frame.
Element<PlayerMsg> center_toggle(FrameArena& a, const UiTheme& theme) {
  return el::column<PlayerMsg>(a)
      .width(Length::fixed(7))
      .height(Length::fixed(4))
      .align(Align::Center)
      .cross_align(Align::Center)
      .background(Rgba{0, 0, 0, 0.55f})
      .radius(1)
      .child(icon(a, icons::kPlay, 4, 5, 2).color(theme.color(UiTheme::Accent)))
      .on_click(PlayerMsg{PlayerMsg::TogglePause})
      .key("player-center-toggle");
}

// Three pieces in a row: the played part, a round knob 0.7 wide and the rest, which fills what is
// left. The knob's width comes off before the fraction is applied, so the knob stays inside the
// bar at fraction 1: a width of 20.7 at 0.5 gives 10 played, the knob and 10 remaining. The
// fraction is not checked here and must lie in 0 to 1.
Element<PlayerMsg> progress_bar(FrameArena& a, const UiTheme& theme, float width, float fraction) {
  const auto accent = theme.color(UiTheme::Accent);
  return el::row<PlayerMsg>(a)
      .width(Length::fixed(width))
      .cross_align(Align::Center)
      .child(el::row<PlayerMsg>(a)
                 .width(Length::fixed(std::max(width - 0.7f, 0.0f) * fraction))
                 .height(Length::fixed(0.25f))
                 .radius(0.125f)
                 .background(accent))
      .child(el::row<PlayerMsg>(a)
                 .width(Length::fixed(0.7f))
                 .height(Length::fixed(0.7f))
                 .radius(0.35f)
                 .background(accent))
      .child(el::row<PlayerMsg>(a)
                 .width(Length::fill(1))
                 .height(Length::fixed(0.25f))
                 .radius(0.125f)
                 .background(theme.color(UiTheme::RaisedPanel)));
}

// Applied to the root of the playing screen and again to the chrome's frame, so keys act alike
// with the chrome shown or hidden; a binding added in just one of those places would stop working
// in the other mode. The arrow keys seek by the same 10000 ms as the jump buttons.
Element<PlayerMsg> key_bindings(Element<PlayerMsg> e) {
  auto named = [](KeyCode k) { return static_cast<std::uint8_t>(k); };
  el::KeyDescriptor ctrl_q;
  ctrl_q.tag = el::KeyDescriptor::CtrlCharacter;
  ctrl_q.code_point = 'q';
  return std::move(e)
      .on_named_key(named(KeyCode::Escape), 0, PlayerMsg{PlayerMsg::Back})
      .on_char(U' ', PlayerMsg{PlayerMsg::TogglePause})
      .on_named_key(named(KeyCode::Left), 0, PlayerMsg::seek_by(-10000))
      .on_named_key(named(KeyCode::Right), 0, PlayerMsg::seek_by(10000))
      .on_char(U'f', PlayerMsg{PlayerMsg::ToggleChrome})
      .on_char(U'c', PlayerMsg{PlayerMsg::ToggleSubtitles})
      .on_char(U'n', PlayerMsg{PlayerMsg::Next})
      .on_key(ctrl_q, PlayerMsg{PlayerMsg::CtrlQ});
}

// Key bindings are attached for playback alone; the other two screens rely on their buttons. The
// last line assumes that whatever is left is an Error, and std::get throws otherwise, so a new
// kind of state needs its own test before it.
Element<PlayerMsg> view(FrameArena& a, const UiTheme& theme, const PlayerState& state, float width, float height,
                        float now) {
  if (const auto* p = std::get_if<PlaybackInfo>(&state))
    return key_bindings(playing_screen(a, theme, *p, width, height, now));
  if (const auto* l = std::get_if<Loading>(&state)) return loading_screen(a, theme, *l);
  return error_screen(a, theme, std::get<Error>(state));
}

}  // namespace ui_components::player
