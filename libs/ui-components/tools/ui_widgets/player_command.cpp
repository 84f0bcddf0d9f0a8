// ui-widgets player: the video player view over a generated moving gradient with a subtitle.
// Space, the arrow keys, f, c, n, clicks and drags on the bar act as a real player would; every
// message goes to the log.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "ui_components/player/player.hpp"
#include "ui_widgets.hpp"

namespace ui_widgets {

namespace {

namespace el = ui::element;
namespace player = ui_components::player;
using player::PlayerMsg;

// In milliseconds, like every position and seek distance here, so the video lasts 90 seconds.
constexpr std::int64_t kDuration = 90000;

// Draws one small RGBA frame for time t in seconds. Red is a wave across the width, blue a wave
// down the height, and green a fixed ramp. The phase gains half a cycle per second, so the picture
// repeats every two seconds.
gfx::bitmap::Bitmap gradient(float t) {
  constexpr std::uint32_t w = 96, h = 54;
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  const float phase = t * 0.5f;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      const float u = static_cast<float>(x) / w, v = static_cast<float>(y) / h;
      // A sine between -1 and 1 becomes 0 to 255, which keeps the cast to a byte in range.
      p[0] = static_cast<std::uint8_t>(127.5f + 127.5f * std::sin(6.2831855f * (u + phase)));
      p[1] = static_cast<std::uint8_t>(255.0f * v);
      p[2] = static_cast<std::uint8_t>(127.5f + 127.5f * std::cos(6.2831855f * (v - phase)));
      p[3] = 255;
    }
  // The buffer holds exactly 96 × 54 × 4 = 20736 bytes. Its size must keep matching w and h,
  // because the result is dereferenced without a check.
  return *gfx::bitmap::Bitmap::from_rgba(w, h, std::move(px), true);
}

void log_message(const PlayerMsg& m) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("player");
  w.string(player::tag_name(m.tag));
  // The message fields are written only for the tags that use them: ms for the two seeks, fraction
  // for a release on the video.
  if (m.tag == PlayerMsg::SeekBy || m.tag == PlayerMsg::SeekTo) {
    w.key("ms");
    w.int64(m.ms);
  } else if (m.tag == PlayerMsg::VideoReleased) {
    w.key("fraction");
    w.float64(m.fraction);
  }
  w.end_object();
  log_line(out);
}

class App final : public WidgetApp<PlayerMsg> {
 public:
  explicit App(float scale) : scale_(scale) {
    info_.duration = kDuration;
    info_.title = "A generated gradient";
    info_.chrome = true;
    info_.has_next = true;
    // Gives the view a picture before the first tick, and also if playback is paused from the
    // start.
    info_.frame = gradient(0);
  }

  // Plays the part of a real player by applying each message to info_, which the next view draws.
  // Only Back and CtrlQ return true.
  bool update(PlayerMsg& m) override {
    log_message(m);
    bump();
    switch (m.tag) {
      case PlayerMsg::TogglePause: info_.paused = !info_.paused; break;
      case PlayerMsg::SeekBy:
        // Seeks stop at both ends: from 3000, a step of -5000 lands on 0. The flash below keeps
        // the requested step, not the distance moved.
        info_.position = std::clamp<std::int64_t>(info_.position + m.ms, 0, kDuration);
        info_.seek_flash = std::pair{m.ms, clock_};
        break;
      case PlayerMsg::SeekTo: info_.position = std::clamp<std::int64_t>(m.ms, 0, kDuration); break;
      case PlayerMsg::ToggleChrome: info_.chrome = !info_.chrome; break;
      case PlayerMsg::ToggleSubtitles: subtitles_ = !subtitles_; break;
      case PlayerMsg::PointerActivity:
        // Stamped with the scaled clock, the same one view passes to the player, so the two can be
        // compared.
        info_.last_activity = clock_;
        info_.chrome = true;
        break;
      case PlayerMsg::VideoReleased: info_.last_activity = clock_; break;
      case PlayerMsg::Back:
      case PlayerMsg::CtrlQ: return true;
      default: break;
    }
    return false;
  }

  bool tick(float seconds) override {
    const float now = seconds * scale_;
    // Never negative, so a clock that steps back cannot rewind the position.
    const float dt = std::max(now - clock_, 0.0f);
    clock_ = now;
    if (!info_.paused) {
      // Adds the elapsed time in milliseconds and stops at the end of the video. The picture
      // follows the clock and not the position, so a seek does not change it.
      info_.position = std::min<std::int64_t>(info_.position + static_cast<std::int64_t>(dt * 1000.0f), kDuration);
      info_.frame = gradient(clock_);
      bump();
    } else if (info_.seek_flash && clock_ - info_.seek_flash->second <= 1.3f) {
      bump();  // the flash fades with time
    }
    // Counts blocks of four seconds, not seconds: position 5000 gives 1 and the second text, 9000
    // gives 2 and the first again. It is worked out while paused as well, so a seek or a subtitle
    // toggle takes effect on the next tick.
    const std::int64_t second = info_.position / 4000;
    info_.subtitle = subtitles_ ? std::optional<std::string>(second % 2 == 0 ? "A subtitle, shown for four seconds."
                                                                             : "And another one after it.")
                                : std::nullopt;
    return false;
  }

  el::Element<PlayerMsg> view(el::FrameArena& a, float w, float h, ui::runtime::UiTheme& theme) override {
    return player::view(a, theme, info_, w, h, clock_);
  }

 private:
  float scale_ = 1, clock_ = 0;
  player::PlaybackInfo info_;
  bool subtitles_ = true;
};

}  // namespace

int run_player(const Options& options) {
  return run(options, ui::runtime::UiRuntime::create(
                          std::unique_ptr<ui::App<PlayerMsg, Request>>(std::make_unique<App>(options.time_scale))));
}

}  // namespace ui_widgets
