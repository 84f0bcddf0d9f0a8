/*
 * Gives the program one clipboard for text and images, over whichever back end is installed. A
 * public call goes to one of three process-wide slots, locks it, makes or reuses that slot's
 * handle and runs one operation on it. The default back end chooses between SDL, external programs
 * and a terminal escape sequence. Replacing the back end raises a generation number, which makes a
 * slot discard its old handle at its next use. Failures come back as text; an exception also
 * disables the slot until the slots are reset.
 */
#include "ui/runtime/clipboard.hpp"

#include <SDL.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/process.hpp"
#include "encoding/encoding.hpp"
#include "encoding/utf8.hpp"
#include "media/image.hpp"

namespace ui::runtime::clipboard {

namespace proc = common::process;
using Error = std::string;

namespace {

// ---- the slots ----

struct Slot {
  std::mutex mu;
  std::unique_ptr<ClipboardHandle> handle;
  std::uint64_t generation = 0;  // of the back end that made the handle
  // Once set, calls on this slot fail before they reach a back end; reset_slots clears it.
  bool poisoned = false;
};

// Reading, writing and images have separate locks, so a slow paste does not hold up a copy.
// with_slot takes backend_mu while it holds a slot's lock, so code holding backend_mu must not
// lock a slot.
struct Slots {
  Slot reading, writing, image;
  std::mutex backend_mu;
  std::shared_ptr<ClipboardBackend> backend;  // null: the default
  std::uint64_t generation = 1;
};

Slots& slots() {
  static Slots s;
  return s;
}

// Back end and generation are read under one lock so that they belong together. Read apart, a
// set_backend in between could tag an old back end's handle with the new number, and the slot
// would take it for current. The shared_ptr copy keeps the back end alive after the lock is
// released.
std::pair<std::shared_ptr<ClipboardBackend>, std::uint64_t> current_backend() {
  auto& s = slots();
  std::lock_guard lock(s.backend_mu);
  if (!s.backend) s.backend = default_backend();
  return {s.backend, s.generation};
}

// Runs one operation on a slot: a lazily created handle, dropped on failure; an exception that
// escapes the back end while the slot is held poisons it for good (C++ mutexes do not).
template <class T, class Op>
std::expected<T, Error> with_slot(Slot& slot, Op op) {
  std::unique_lock lock(slot.mu);
  if (slot.poisoned) return std::unexpected(Error(kPoisoned));
  try {
    auto [backend, generation] = current_backend();
    // A handle made at generation 1 is rebuilt once the shared count reads 2. A slot that dropped
    // its handle after a failure takes the same path.
    if (!slot.handle || slot.generation != generation) {
      slot.handle = backend->create_handle();
      slot.generation = generation;
    }
    std::expected<T, Error> r = op(*slot.handle);
    // An ordinary failure costs only the handle: the next call starts with a fresh one, which for
    // the default back end also means searching for programs again.
    if (!r) slot.handle.reset();
    return r;
  } catch (const std::exception& e) {
    slot.poisoned = true;
    slot.handle.reset();
    return std::unexpected(Error(e.what()));
  } catch (...) {
    slot.poisoned = true;
    slot.handle.reset();
    return std::unexpected(Error(kPoisoned));
  }
}

// ---- programs ----

std::string program_name(const std::vector<std::string>& argv) {
  return argv.empty() ? std::string("clipboard program") : std::filesystem::path(argv[0]).filename().string();
}

std::string deadline_text(const std::vector<std::string>& argv, std::chrono::milliseconds d) {
  return fmt::format("{} did not finish within {} ms", program_name(argv), d.count());
}

std::expected<proc::Child, Error> start(const std::vector<std::string>& argv, bool input, bool output) {
  if (argv.empty()) return std::unexpected(Error(kUnavailable));
  proc::Command cmd(argv[0]);
  cmd.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.stdin_to(input ? proc::Stdio::Piped : proc::Stdio::Null);
  // A writer stays behind serving the selection: its output must hold no pipe of ours open.
  cmd.stdout_to(output ? proc::Stdio::Piped : proc::Stdio::Null);
  cmd.stderr_to(output ? proc::Stdio::Piped : proc::Stdio::Null);
  auto child = cmd.spawn();
  if (!child) return std::unexpected(fmt::format("{}: {}", program_name(argv), child.error().message()));
  return std::move(*child);
}

// A fixed end point on the steady clock. One object covers both moving the data and waiting for
// the exit, so the two draw on a single allowance.
class Deadline {
 public:
  Deadline(const ProgramOptions& o)
      : clock_(o.clock ? o.clock : common::system_clock()), end_(clock_->steady_now() + o.deadline) {}
  bool passed() const { return clock_->steady_now() >= end_; }
  // A short pause between polls (instant on a test clock).
  void pause() { clock_->sleep_for(std::chrono::milliseconds(2)); }

 private:
  // Must stay declared before end_: members are initialised in declaration order, and end_ is
  // computed from clock_.
  std::shared_ptr<common::Clock> clock_;
  std::chrono::steady_clock::time_point end_;
};

// Polls for the exit instead of blocking, so the deadline can cut in. The exit is looked at before
// the deadline, so a program that has already ended is judged by its status even when time is up.
std::expected<void, Error> finish(proc::Child& child, const std::vector<std::string>& argv, Deadline& deadline,
                                  const ProgramOptions& o, std::string_view err) {
  while (true) {
    auto st = child.try_wait();
    if (!st) return std::unexpected(fmt::format("{}: {}", program_name(argv), st.error().message()));
    if (*st) {
      if ((*st)->success()) return {};
      std::string msg = fmt::format("{} failed ({})", program_name(argv), (*st)->describe());
      std::string e = encoding::utf8::lossy(err);
      while (!e.empty() && (e.back() == '\n' || e.back() == '\r')) e.pop_back();
      if (!e.empty()) msg += ": " + e;
      return std::unexpected(msg);
    }
    if (deadline.passed()) {
      child.kill();
      (void)child.wait();
      return std::unexpected(deadline_text(argv, o.deadline));
    }
    deadline.pause();
  }
}

// Runs a reader: its standard output up to 16 MiB, within the deadline.
std::expected<std::string, Error> read_program(const std::vector<std::string>& argv, const ProgramOptions& o) {
  auto child = start(argv, false, true);
  if (!child) return std::unexpected(child.error());
  Deadline deadline(o);
  std::string out, err;
  int fds[2] = {child->stdout_pipe().get(), child->stderr_pipe().get()};
  // One thread drains both pipes in turn. A blocking read on a quiet pipe would stall the loop,
  // let the other fill until the program blocks, and keep the deadline from being checked.
  for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  bool open[2] = {true, true};
  char buf[65536];
  while (open[0] || open[1]) {
    bool progress = false;
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      const ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n > 0) {
        progress = true;
        std::string& dst = i == 0 ? out : err;
        // Checked before the append, so out never grows past kMaxBytes, while exactly that size is
        // still accepted.
        if (i == 0 && out.size() + static_cast<std::size_t>(n) > kMaxBytes) {
          child->kill();
          (void)child->wait();
          return std::unexpected(Error(kTooLarge));
        }
        // Further error text is still read but thrown away, so the program cannot block on a full
        // pipe. The size is tested before the append: at 4095 bytes a full read of 65536 still
        // goes in, giving 69631.
        if (i == 0 || err.size() < 4096) dst.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        open[i] = false;
      }
    }
    if (progress) continue;
    if (deadline.passed()) {
      child->kill();
      (void)child->wait();
      return std::unexpected(deadline_text(argv, o.deadline));
    }
    if (open[0] || open[1]) deadline.pause();
  }
  // Closed pipes do not prove that the program has exited or succeeded; if it failed, the output
  // gathered so far is discarded.
  if (auto r = finish(*child, argv, deadline, o, err); !r) return std::unexpected(r.error());
  return out;
}

// Runs a writer: the text on its standard input, then its exit within the deadline.
std::expected<void, Error> write_program(const std::vector<std::string>& argv, std::string_view text,
                                         const ProgramOptions& o) {
  auto child = start(argv, true, false);
  if (!child) return std::unexpected(child.error());
  Deadline deadline(o);
  {
    // Owning the descriptor in this block closes it at the closing brace, before finish. A program
    // that reads to the end of its input would otherwise never see that end and would run into the
    // deadline.
    proc::UniqueFd in = std::move(child->stdin_pipe());
    ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::size_t done = 0;
    while (done < text.size()) {
      // Under the SIGPIPE guard: a program that exits without reading its input must not end
      // the host process.
      const auto n = proc::write_some(in.get(), bytes.subspan(done));
      if (n && *n > 0) {
        done += *n;
        continue;
      }
      if (!n && n.error() != std::errc::resource_unavailable_try_again) {
        const std::string why = n.error().message();
        // Closing the input first lets the program see its end and exit, and finish then waits for
        // it up to the deadline. Its verdict is dropped because the write error is the one
        // reported.
        in.reset();
        (void)finish(*child, argv, deadline, o, {});
        return std::unexpected(fmt::format("{}: write: {}", program_name(argv), why));
      }
      if (deadline.passed()) {
        child->kill();
        (void)child->wait();
        return std::unexpected(deadline_text(argv, o.deadline));
      }
      deadline.pause();
    }
  }
  return finish(*child, argv, deadline, o, {});
}

class ProgramHandle final : public ClipboardHandle {
 public:
  ProgramHandle(const ProgramSet& p, const ProgramOptions& o) : programs_(p), options_(o) {}
  std::expected<std::string, Error> get_text() override {
    auto raw = read_program(programs_.read_text, options_);
    if (!raw) return raw;
    return encoding::utf8::lossy(*raw);
  }
  std::expected<void, Error> set_text(std::string text) override {
    if (auto w = write_program(programs_.write_text, text, options_); !w) return w;
    settle(text);
    return {};
  }
  std::expected<ClipboardImage, Error> get_image() override {
    if (programs_.read_image.empty()) return std::unexpected(Error("this clipboard program cannot read images"));
    auto raw = read_program(programs_.read_image, options_);
    if (!raw) return std::unexpected(raw.error());
    auto img = media::image::decode_still(std::span(reinterpret_cast<const std::uint8_t*>(raw->data()), raw->size()));
    if (!img) return std::unexpected(fmt::format("clipboard image: {}", img.error().message()));
    return ClipboardImage{std::move(img->pixels), img->width, img->height};
  }

 private:
  // The X tools exit once a background child of theirs holds the text, and that child takes the
  // selection only when it first talks to the server: a paste straight after a copy could still
  // get the old contents. Wait, bounded, until the reader gives the new text back; past the bound
  // the copy stands as done (another program may have taken the clipboard since).
  void settle(std::string_view text) {
    if (programs_.read_text.empty()) return;
    ProgramOptions bound = options_;
    // Each read_program call starts its own deadline from bound, and this loop checks its deadline
    // only between reads. A read begun at 499 ms may run another 500 ms, so the whole wait can
    // reach about one second. A shorter configured deadline, say 200 ms, is kept.
    bound.deadline = std::min(options_.deadline, std::chrono::milliseconds(500));
    Deadline deadline(bound);
    while (true) {
      auto got = read_program(programs_.read_text, bound);
      if (got && *got == text) return;
      if (deadline.passed()) return;
      deadline.pause();
    }
  }

  ProgramSet programs_;
  ProgramOptions options_;
};

class ProgramBackend final : public ClipboardBackend {
 public:
  ProgramBackend(ProgramSet p, ProgramOptions o) : programs_(std::move(p)), options_(std::move(o)) {}
  std::unique_ptr<ClipboardHandle> create_handle() override {
    return std::make_unique<ProgramHandle>(programs_, options_);
  }

 private:
  ProgramSet programs_;
  ProgramOptions options_;
};

// ---- the terminal ----

std::string base64(std::string_view bytes) {
  // The standard alphabet with padding, from the URL-safe form.
  std::string s = encoding::base64url_encode(bytes);
  // Only the two characters that differ are mapped, and padding then fills up to a multiple of
  // four: "M" encoded as "TQ" becomes "TQ==".
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s.push_back('=');
  return s;
}

class TerminalHandle final : public ClipboardHandle {
 public:
  explicit TerminalHandle(int fd) : fd_(fd) {}
  std::expected<std::string, Error> get_text() override { return std::unexpected(Error(kUnavailable)); }
  std::expected<void, Error> set_text(std::string text) override {
    // This is the OSC 52 sequence: "c" selects the clipboard and BEL ends it. Base64 keeps control
    // bytes in the text from ending it early; "hi" travels as "aGk=".
    const std::string seq = "\x1b]52;c;" + base64(text) + "\x07";
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(seq.data()), seq.size());
    // All of it before anything else is drawn: a sequence left open would make the terminal
    // read the next frames as clipboard data. A non-blocking descriptor that is full is waited for.
    std::size_t done = 0;
    while (done < bytes.size()) {
      const auto n = proc::write_some(fd_, bytes.subspan(done));
      if (n && *n > 0) {
        done += *n;
        continue;
      }
      if (n) return std::unexpected(std::string("terminal clipboard: short write"));
      if (n.error() != std::errc::resource_unavailable_try_again)
        return std::unexpected(fmt::format("terminal clipboard: {}", n.error().message()));
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR)
        return std::unexpected(fmt::format("terminal clipboard: {}", std::strerror(errno)));
    }
    return {};
  }
  std::expected<ClipboardImage, Error> get_image() override { return std::unexpected(Error(kUnavailable)); }

 private:
  int fd_;
};

class TerminalBackend final : public ClipboardBackend {
 public:
  explicit TerminalBackend(int fd) : fd_(fd) {}
  std::unique_ptr<ClipboardHandle> create_handle() override { return std::make_unique<TerminalHandle>(fd_); }

 private:
  int fd_;
};

// ---- SDL ----

class SdlHandle final : public ClipboardHandle {
 public:
  std::expected<std::string, Error> get_text() override {
    char* t = SDL_GetClipboardText();
    if (!t) return std::unexpected(fmt::format("clipboard: {}", SDL_GetError()));
    std::string s(t);
    SDL_free(t);
    // SDL gives an empty string, not null, when there is no text, so this second question turns
    // that case into an error.
    if (s.empty() && !SDL_HasClipboardText()) return std::unexpected(Error("the clipboard holds no text"));
    if (s.size() > kMaxBytes) return std::unexpected(Error(kTooLarge));
    return encoding::utf8::lossy(s);
  }
  std::expected<void, Error> set_text(std::string text) override {
    if (SDL_SetClipboardText(text.c_str()) != 0) return std::unexpected(fmt::format("clipboard: {}", SDL_GetError()));
    return {};
  }
  std::expected<ClipboardImage, Error> get_image() override {
    return std::unexpected(Error("the window clipboard reads only text"));
  }
};

class SdlBackend final : public ClipboardBackend {
 public:
  std::unique_ptr<ClipboardHandle> create_handle() override { return std::make_unique<SdlHandle>(); }
};

// A variable that is set but empty counts as unset.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// With PATH "/a::/b" it tries /a, skips the empty entry, then tries /b, where no colon is left and
// the search ends. The first entry holding a program this process may execute wins.
std::optional<std::string> on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      const std::filesystem::path p = std::filesystem::path(dir) / program;
      if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// The default: SDL's clipboard while a window runs; else a clipboard program when a display is
// set; else the terminal. Decided per call, since a window may open after the handle was made.
class AutoHandle final : public ClipboardHandle {
 public:
  std::expected<std::string, Error> get_text() override { return pick().get_text(); }
  std::expected<void, Error> set_text(std::string text) override { return pick().set_text(std::move(text)); }
  std::expected<ClipboardImage, Error> get_image() override {
    // SDL 2 has no image clipboard; the programs read the same selection.
    if (auto* p = programs()) return p->get_image();
    return std::unexpected(Error(kUnavailable));
  }

 private:
  // SDL's state is asked afresh each time while the handles stay cached, so closing the window
  // brings back the program handle found earlier without a new search.
  ClipboardHandle& pick() {
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0) {
      if (!sdl_) sdl_ = std::make_unique<SdlHandle>();
      return *sdl_;
    }
    if (auto* p = programs()) return *p;
    if (!terminal_) terminal_ = std::make_unique<TerminalHandle>(1);
    return *terminal_;
  }
  ClipboardHandle* programs() {
    // The search runs once per handle, even when it finds nothing. The flag is needed because a
    // null program_ alone cannot tell "not looked yet" from "not found".
    if (!program_checked_) {
      program_checked_ = true;
      if (env_set("WAYLAND_DISPLAY") || env_set("DISPLAY")) {
        const bool wayland = env_set("WAYLAND_DISPLAY");
        for (std::string_view tool : {"wl-clipboard", "xclip", "xsel"}) {
          if (tool == "wl-clipboard" && !wayland) continue;
          auto set = programs_for(tool);
          // Both directions must be installed: with wl-paste but no wl-copy the search moves on to
          // xclip. front() relies on programs_for filling both commands.
          if (!on_path(set.read_text.front()) || !on_path(set.write_text.front())) continue;
          program_ = std::make_unique<ProgramHandle>(set, ProgramOptions{});
          break;
        }
      }
    }
    return program_.get();
  }
  std::unique_ptr<ClipboardHandle> sdl_, program_, terminal_;
  bool program_checked_ = false;
};

class AutoBackend final : public ClipboardBackend {
 public:
  std::unique_ptr<ClipboardHandle> create_handle() override { return std::make_unique<AutoHandle>(); }
};

}  // namespace

std::expected<std::string, std::string> get_text() {
  return with_slot<std::string>(slots().reading, [](ClipboardHandle& h) { return h.get_text(); });
}

std::expected<void, std::string> set_text(std::string_view text) {
  return with_slot<void>(slots().writing, [&](ClipboardHandle& h) { return h.set_text(std::string(text)); });
}

std::expected<ClipboardImage, std::string> get_image() {
  return with_slot<ClipboardImage>(slots().image, [](ClipboardHandle& h) { return h.get_image(); });
}

// Takes no slot lock, so it does not wait for a running operation, which ends on the old back end.
// Null brings the default back at the next call.
void set_backend(std::shared_ptr<ClipboardBackend> backend) {
  auto& s = slots();
  std::lock_guard lock(s.backend_mu);
  s.backend = std::move(backend);
  ++s.generation;  // every slot opens a handle of the new back end at its next call
}

BackendGuard::BackendGuard(std::shared_ptr<ClipboardBackend> backend) {
  auto& s = slots();
  {
    // The lock ends with this block because set_backend takes the same non-recursive mutex and
    // would otherwise deadlock.
    std::lock_guard lock(s.backend_mu);
    previous_ = s.backend;
  }
  set_backend(std::move(backend));
}

// Nested guards must end in reverse order of creation, or an older back end is put back over a
// newer one.
BackendGuard::~BackendGuard() { set_backend(std::move(previous_)); }

std::shared_ptr<ClipboardBackend> default_backend() { return std::make_shared<AutoBackend>(); }

std::shared_ptr<ClipboardBackend> program_backend(ProgramSet programs, ProgramOptions options) {
  return std::make_shared<ProgramBackend>(std::move(programs), std::move(options));
}

// A name not matched here gets the xclip commands. An empty third list means the tool cannot read
// images, which get_image and its error rely on.
ProgramSet programs_for(std::string_view tool) {
  if (tool == "wl-clipboard")
    return {{"wl-paste", "--no-newline", "--type", "text/plain;charset=utf-8"},
            {"wl-copy", "--type", "text/plain;charset=utf-8"},
            {"wl-paste", "--no-newline", "--type", "image/png"}};
  if (tool == "xsel") return {{"xsel", "--clipboard", "--output"}, {"xsel", "--clipboard", "--input"}, {}};
  return {{"xclip", "-selection", "clipboard", "-o"},
          {"xclip", "-selection", "clipboard", "-i"},
          {"xclip", "-selection", "clipboard", "-t", "image/png", "-o"}};
}

std::shared_ptr<ClipboardBackend> terminal_backend(int fd) { return std::make_shared<TerminalBackend>(fd); }

std::shared_ptr<ClipboardBackend> sdl_backend() { return std::make_shared<SdlBackend>(); }

namespace testing {
// Locks one slot at a time, waiting for any operation running on it. The installed back end stays.
// Generation 0 matches no back end, since the shared count starts at 1 and goes up.
void reset_slots() {
  auto& s = slots();
  for (Slot* slot : {&s.reading, &s.writing, &s.image}) {
    std::lock_guard lock(slot->mu);
    slot->handle.reset();
    slot->poisoned = false;
    slot->generation = 0;
  }
}
}  // namespace testing

}  // namespace ui::runtime::clipboard

namespace ui::runtime {
// A failed copy goes unreported: the caller learns nothing of it.
void copy_selection(std::string_view text) { (void)clipboard::set_text(text); }
}  // namespace ui::runtime
