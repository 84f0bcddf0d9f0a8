#pragma once
// The system clipboard as text (and, for completeness, as an image): three process-wide slots,
// one each for reading text, writing text and reading an image, each holding a lazily created
// handle of the current back end behind its own lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"

namespace ui::runtime::clipboard {

// An image read from the clipboard: RGBA8 pixels, row-major, width × height × 4 bytes.
struct ClipboardImage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0, height = 0;
};

// One open connection to a clipboard. Its operations fail with the message to report.
class ClipboardHandle {
 public:
  virtual ~ClipboardHandle() = default;
  virtual std::expected<std::string, std::string> get_text() = 0;
  virtual std::expected<void, std::string> set_text(std::string text) = 0;
  virtual std::expected<ClipboardImage, std::string> get_image() = 0;
};

// Creates handles; creating one cannot fail (a handle that cannot reach a clipboard fails its
// operations instead).
class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  virtual std::unique_ptr<ClipboardHandle> create_handle() = 0;
};

// Returns the clipboard's text, or the failure's message ("clipboard poisoned" once a call
// failed abnormally while holding the reading slot).
std::expected<std::string, std::string> get_text();
// Makes the text the clipboard's content.
std::expected<void, std::string> set_text(std::string_view text);
// The clipboard's image as an owned copy.
std::expected<ClipboardImage, std::string> get_image();

// The back end whose handles the slots create from now on; every slot drops its handle so the
// next call opens one of the new back end. Null restores the default chosen from the
// environment (see `default_backend`). Poisoned slots stay poisoned.
void set_backend(std::shared_ptr<ClipboardBackend> backend);
// Installs a back end for the lifetime of the guard (a window installs SDL's while it runs).
class BackendGuard {
 public:
  explicit BackendGuard(std::shared_ptr<ClipboardBackend> backend);
  ~BackendGuard();
  BackendGuard(const BackendGuard&) = delete;
  BackendGuard& operator=(const BackendGuard&) = delete;

 private:
  std::shared_ptr<ClipboardBackend> previous_;
};

// The back end used without an installed one: with WAYLAND_DISPLAY or DISPLAY set, the first of
// wl-paste/wl-copy, xclip, xsel found on PATH; otherwise the terminal (OSC 52 writes on
// standard output, reads fail "no clipboard available").
std::shared_ptr<ClipboardBackend> default_backend();

// Clipboard programs (wl-copy/wl-paste, xclip, xsel) run as children.
struct ProgramSet {
  std::vector<std::string> read_text, write_text, read_image;  // argument vectors, program first
};
struct ProgramOptions {
  std::chrono::milliseconds deadline{2000};
  std::shared_ptr<common::Clock> clock;  // the system clock when null
};
std::shared_ptr<ClipboardBackend> program_backend(ProgramSet programs, ProgramOptions options = {});
// The argument vectors of the named tool ("wl-clipboard", "xclip", "xsel").
ProgramSet programs_for(std::string_view tool);

// OSC 52 on a file descriptor (the whole sequence per copy, a full non-blocking descriptor waited
// for); reads fail "no clipboard available".
std::shared_ptr<ClipboardBackend> terminal_backend(int fd = 1);
// SDL's clipboard; needs SDL's video subsystem running (a window open).
std::shared_ptr<ClipboardBackend> sdl_backend();

// Fixed texts.
inline constexpr std::string_view kPoisoned = "clipboard poisoned";
inline constexpr std::string_view kUnavailable = "no clipboard available";
inline constexpr std::string_view kTooLarge = "clipboard text exceeds 16777216 bytes";
inline constexpr std::size_t kMaxBytes = 16u << 20;

namespace testing {
// Test support: resets every slot (handles and poisoning) to the start state.
void reset_slots();
}  // namespace testing

}  // namespace ui::runtime::clipboard

namespace ui::runtime {
// Copies a finished selection; a failure is ignored.
void copy_selection(std::string_view text);
}  // namespace ui::runtime
