// Text editing and the clipboard under Xvfb: the xclip back end in this process (text and a PNG),
// and ui-demo's window (SDL's clipboard) driven by xdotool and read back with xclip.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/process.hpp"
#include "demo_log.hpp"
#include "gfx/image/bands.hpp"
#include "gfx/scene/offscreen.hpp"
#include "json/reader.hpp"
#include "scene_json.hpp"
#include "ui/element/core.hpp"
#include "ui/runtime/clipboard.hpp"
#include "xwindow.hpp"

namespace {

using namespace std::chrono_literals;
using common::process::Command;
using common::process::Stdio;
using ui_demo_test::region_in_log;
using ui_demo_test::slurp;
using ui_demo_test::xdotool;
namespace cb = ui::runtime::clipboard;

// Polls f every 50 ms until the deadline, then asks once more, so a condition that turns true
// during the last sleep still counts and a zero timeout still tests once. f may run many times and
// has to be repeatable; time spent inside f is not cut short by the timeout.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds timeout = 30s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// The window is looked up again each time: the shell may replace its first window while starting.
bool matches(xtest::Display& d, unsigned long& win, const std::filesystem::path& scene_file, std::string& why) {
  // win is both input and output: a failed lookup keeps the caller's last id, a successful one
  // replaces it, which is how the test's own window id follows the shell.
  if (auto now = d.find("Pixora UI demo")) win = *now;
  int w = 0, h = 0;
  auto px = d.pixels(win, w, h);
  if (!px) return why = "no pixels", false;
  // The scene file names its images by bare file name, so its folder is passed along with the
  // text.
  auto scene = gfx_tool::scene_from_json(slurp(scene_file), scene_file.parent_path());
  if (!scene) return why = scene.error(), false;
  // The expected picture is rendered at the size the window has right now, so the comparison needs
  // no fixed window size.
  const auto want = gfx::scene::render_to_pixels(*scene, static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h));
  std::size_t differ = 0;
  // Only the part both buffers share is compared. With 100 wanted pixels and 80 equal ones on
  // screen, differ is 0, and it is the size check in the return that still refuses the match.
  for (std::size_t i = 0; i < want.size() && i < px->size(); ++i) differ += want[i] != (*px)[i];
  why = std::to_string(differ) + " pixels differ";
  return differ == 0 && want.size() == px->size();
}

// Gives nullopt when xclip cannot run or exits with a failure, which keeps that case apart from a
// clipboard holding empty text. The bytes are returned untrimmed.
std::optional<std::string> xclip_out() {
  auto out = Command("xclip").args({"-selection", "clipboard", "-o"}).stdout_to(Stdio::Piped).stderr_to(Stdio::Null).output();
  if (!out || !out->status.success()) return std::nullopt;
  return std::string(out->out.begin(), out->out.end());
}

bool xclip_in(const std::string& text) {
  // xclip leaves a process in the background to serve the selection, and that process inherits
  // these streams. Sending both outputs to null leaves no pipe for it to hold open.
  auto child = Command("xclip").args({"-selection", "clipboard", "-i"}).stdin_to(Stdio::Piped).stdout_to(Stdio::Null)
                   .stderr_to(Stdio::Null).spawn();
  if (!child) return false;
  auto w = common::process::write_all(child->stdin_pipe().get(),
                                      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // The wait happens even after a failed write, so the child is collected either way; the result
  // then needs both the write and the exit status to be good.
  auto st = child->wait();
  return w && st && st->success();
}

}  // namespace

TEST(ClipboardXclip, TextAndAPngRoundTrip) {
  auto h = cb::program_backend(cb::programs_for("xclip"))->create_handle();
  ASSERT_TRUE(h->set_text("héllo wörld\nline two"));
  EXPECT_EQ(h->get_text(), "héllo wörld\nline two");
  // A separate xclip process reads the same text, so a handle that merely remembered what it was
  // given would not pass.
  EXPECT_EQ(xclip_out(), "héllo wörld\nline two");

  const std::uint32_t w = 3, ht = 2;
  // Six 0xRRGGBB values, row by row. Pure red, green and blue plus 0x123456 make a swapped channel
  // or a shifted pixel visible.
  const std::vector<std::uint32_t> px{0xFF0000, 0x00FF00, 0x0000FF, 0x123456, 0xFFFFFF, 0x000000};
  const auto png = gfx::image::encode_png(px, w, ht);
  const auto file = std::filesystem::temp_directory_path() / ("clip-" + std::to_string(::getpid()) + ".png");
  // The stream is a temporary, closed at the end of this statement, so the whole PNG is on disk
  // before xclip opens it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  auto st = Command("xclip")
                .args({"-selection", "clipboard", "-t", "image/png", "-i", file.string()})
                .stdout_to(Stdio::Null)
                .stderr_to(Stdio::Null)
                .status();
  ASSERT_TRUE(st && st->success());
  // xclip returns once its owner process is started, which may not hold the selection yet: the
  // picture is read once the clipboard offers it, not the text set before.
  ASSERT_TRUE(eventually([] {
    // TARGETS asks the selection owner for the list of formats it offers; image/png shows up there
    // only once the picture has replaced the text.
    auto out = Command("xclip")
                   .args({"-selection", "clipboard", "-t", "TARGETS", "-o"})
                   .stdout_to(Stdio::Piped)
                   .stderr_to(Stdio::Null)
                   .output();
    return out && out->status.success() &&
           std::string(out->out.begin(), out->out.end()).find("image/png") != std::string::npos;
  }));
  auto img = h->get_image();
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, w);
  EXPECT_EQ(img->height, ht);
  // Four bytes a pixel: 3 x 2 x 4 = 24. This is an ASSERT because the loop below indexes the
  // buffer without further checks.
  ASSERT_EQ(img->pixels.size(), std::size_t{w * ht * 4});
  for (std::size_t i = 0; i < px.size(); ++i) {
    // Packs the RGBA bytes back into 0xRRGGBB. Pixel 3 starts at byte 12, where 0x12, 0x34, 0x56
    // become 0x123456.
    const std::uint32_t got = std::uint32_t{img->pixels[i * 4]} << 16 | std::uint32_t{img->pixels[i * 4 + 1]} << 8 |
                              img->pixels[i * 4 + 2];
    EXPECT_EQ(got, px[i]) << i;
    // The source values carry no alpha, so the decoded picture has to be fully opaque.
    EXPECT_EQ(img->pixels[i * 4 + 3], 255);
  }
  std::filesystem::remove(file);
}

// Typing, copying and pasting in ui-demo's window; the window's clipboard is SDL's.
TEST(UiDemoEditing, TypeCopyPasteAndAMaskedInputThatNeverCopies) {
  const auto dir = std::filesystem::temp_directory_path() / ("ui-demo-edit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto scene_file = dir / "scene.json", log = dir / "log.jsonl";
  xtest::Display d;
  ASSERT_TRUE(d.ok());
  // The two accented letters of the text typed below get their keys here, before the demo starts
  // and before xdotool types them.
  ASSERT_TRUE(d.bind_keysyms({"eacute", "odiaeresis"}));
  auto child = Command(UI_DEMO_TOOL)
                   .args({"--cpu", "--log", log.string(), "--scene-out", scene_file.string()})
                   .env("GFX_ZOOM", "1")
                   .stdout_to(Stdio::Null)
                   .stderr_to(Stdio::Inherit)  // a pipe nobody reads until the end could stall it
                   .spawn();
  ASSERT_TRUE(child) << child.error().message();
  auto found = d.wait_for("Pixora UI demo", 30s);
  ASSERT_TRUE(found) << "no ui-demo window";
  std::string why;
  // Equal pixels show that the demo has drawn its current scene. matches may also move *found to a
  // newer window, so win is taken from it only afterwards.
  ASSERT_TRUE(eventually([&] { return matches(d, *found, scene_file, why); })) << why;
  std::string win = std::to_string(*found);  // the window that settled
  // Captures win by reference, so a later change of window id reaches later clicks too. Returns
  // false when the log holds no region for the key.
  auto click_region = [&](std::string_view key) {
    const auto r = region_in_log(log, ui::element::key_of(key));
    if (!r) return false;
    // Regions are logged in cells of 8 by 16 pixels. The click lands three cells in from the left
    // edge, at half height: a region at (10, 4) with height 2 gives x = 13 * 8 = 104 and y = 5 *
    // 16 = 80.
    const int x = static_cast<int>(((*r)[0] + 3) * 8), y = static_cast<int>(((*r)[1] + (*r)[3] / 2) * 16);
    return xdotool({"mousemove", "--window", win, std::to_string(x), std::to_string(y), "click", "1"});
  };
  found = d.focus("Pixora UI demo", 30s);
  ASSERT_TRUE(found) << "the window never took the focus";
  win = std::to_string(*found);

  ASSERT_TRUE(click_region("name"));
  // No window is named here, so the keys go to whichever window has the focus; that is why focus
  // was taken first.
  ASSERT_TRUE(xdotool({"type", "--delay", "40", "héllo wörld"}));
  EXPECT_TRUE(eventually([&] { return slurp(log).find("{\"message\":4,\"value\":0,\"text\":\"héllo wörld\"}") != std::string::npos; }))
      << slurp(log);
  // The closing quote and brace pin the text to exactly these two letters, not the start of a
  // longer one. No polling is needed: the full text is already logged, and this record came before
  // it.
  EXPECT_NE(slurp(log).find("\"text\":\"hé\"}"), std::string::npos) << "one change message a character";
  EXPECT_TRUE(eventually([&] { return matches(d, *found, scene_file, why); })) << why;

  ASSERT_TRUE(xdotool({"key", "--delay", "50", "ctrl+a", "ctrl+c"}));
  // The copy reaches the clipboard some time after the key press. A failed read is nullopt, which
  // compares unequal to the text and simply leads to another try.
  EXPECT_TRUE(eventually([&] { return xclip_out() == "héllo wörld"; })) << xclip_out().value_or("(none)");

  ASSERT_TRUE(xclip_in("pasted"));
  found = d.focus("Pixora UI demo", 30s);
  ASSERT_TRUE(found) << "the window never took the focus";
  win = std::to_string(*found);
  ASSERT_TRUE(xdotool({"key", "--delay", "50", "ctrl+v"}));
  // The field is still fully selected from ctrl+a, so the paste replaces its content. The opening
  // quote in the pattern proves that: an appended paste would log the old text in front.
  EXPECT_TRUE(eventually([&] { return slurp(log).find("\"text\":\"pasted\"}") != std::string::npos; })) << slurp(log);

  ASSERT_TRUE(click_region("secret"));
  ASSERT_TRUE(xdotool({"type", "--delay", "40", "pw"}));
  // The record of a masked input holds a length and no text, so it can only be recognised by its
  // message number.
  EXPECT_TRUE(eventually([&] { return slurp(log).find("{\"message\":5,") != std::string::npos; }));
  ASSERT_TRUE(xdotool({"key", "--delay", "50", "ctrl+a", "ctrl+c"}));
  // That nothing changes cannot be polled for, so a fixed pause gives an unwanted copy time to
  // show up.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(xclip_out(), "pasted") << "a masked input leaves the clipboard as it was";

  ASSERT_TRUE(d.request_close(*found));
  // The folder is removed only after the demo has exited, since it keeps its log open in there
  // until then.
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << "ui-demo's own messages are above";
  std::filesystem::remove_all(dir);
}
