// gfx-demo --gpu on the fixture's Xvfb, on lavapipe with the validation layers: what the
// window shows stays within the anti-aliasing bounds of the software rendering of its
// scene through resizes, hiding and zoom; without a Vulkan driver the software presenter
// takes over in the same window, unless --no-fallback.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/process.hpp"
#include "demo_window.hpp"
#include "gfx/scene/offscreen.hpp"
#include "scene_json.hpp"
#include "xwindow.hpp"

namespace {

using namespace std::chrono_literals;
using common::process::Command;
using common::process::Stdio;

// True only when the process could be started and also exited with success. Callers wrap it in
// ASSERT_TRUE, so a failed window operation ends the test there instead of showing up later as a
// pixel mismatch.
bool xdotool(std::vector<std::string> args) {
    auto st = Command("xdotool").args(args).stdout_to(Stdio::Null).status();
    return st && st->success();
}

// Counts with getline, so a last line without its newline counts too; a file that cannot be opened
// gives 0.
std::size_t line_count(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// Calls f about every 30 ms until it returns true, so f must bear repetition. The timeout is
// checked only between calls: a slow f can run past it.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds timeout = 30s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(30ms);
    }
    // One last try: the sleep or a slow f may have crossed the deadline since the condition last
    // had a chance.
    return f();
}

// The caret blinks, and its phase at the moment of reading is unknown, so the scene is kept
// rendered both ways, w * h packed pixels each.
struct Expected {
    std::vector<std::uint32_t> on, off;
    int w = 0, h = 0;
};

// Renders both phases once, before polling starts, so that each poll costs only a read and a
// comparison. q goes straight to the software renderer: 4 for the starting zoom, 5 after one zoom
// step.
Expected expected_at(int w, int h, std::uint32_t q) {
    const auto base = gfx_tool::demo_scene();
    Expected e{std::vector<std::uint32_t>(static_cast<std::size_t>(w) * h),
               std::vector<std::uint32_t>(static_cast<std::size_t>(w) * h), w, h};
    for (bool on : {true, false}) {
        auto s = gfx_tool::with_caret(base, on);
        auto& px = on ? e.on : e.off;
        std::fill(px.begin(), px.end(), gfx::scene::pack_clear(s->clear_colour));
        gfx::scene::render_into_scaled(*s, px, static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), q);
    }
    return e;
}

// Within the bounds against either caret phase (exact: every channel equal).
bool close_to(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, bool exact,
              std::string* why) {
    if (a.size() != b.size()) return false;
    std::size_t over = 0;
    int worst = 0;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        int m = 0;
        // Shifts 0, 8 and 16 visit the three low bytes; the top byte is ignored.
        for (int s = 0; s < 24; s += 8) {
            const int d = std::abs(static_cast<int>((a[i] >> s) & 255) - static_cast<int>((b[i] >> s) & 255));
            m = std::max(m, d);
            sum += d;
        }
        // A pixel counts once, by its worst channel: differences 3, 0, 5 add 1 to over but 8 to
        // sum.
        over += m > 2;
        worst = std::max(worst, m);
    }
    const double frac = static_cast<double>(over) / static_cast<double>(a.size());
    const double mean = sum / (3.0 * static_cast<double>(a.size()));
    if (why) *why = "over 2: " + std::to_string(frac) + ", max " + std::to_string(worst) + ", mean " + std::to_string(mean);
    if (exact) return worst == 0;
    // All three limits must hold. At 960 x 720, 691,200 pixels, up to 13,824 may be off by more
    // than 2, while the mean still catches a slight shift of the whole picture.
    return frac <= 0.02 && worst <= 128 && mean <= 1.0;
}

// The window is looked up again when it cannot be read (one of that title that went away).
bool matches(xtest::Display& d, unsigned long& win, const Expected& want, bool exact, std::string* why = nullptr) {
    int w = 0, h = 0;
    auto px = d.pixels(win, w, h);
    if (!px) {
        // win is the caller's own variable, so an id found here also serves the later polls, the
        // xdotool calls and the close request.
        if (auto again = d.find("gfx-demo")) win = *again;
        px = d.pixels(win, w, h);
    }
    // A wrong size is an ordinary false, not a test failure: polling goes on while a resize is
    // still under way.
    if (!px || w != want.w || h != want.h) {
        if (why) *why = "size " + std::to_string(w) + "x" + std::to_string(h);
        return false;
    }
    std::string a, b;
    // When the first comparison succeeds the second is skipped, and the "off" part of the message
    // stays empty.
    const bool ok = close_to(*px, want.on, exact, &a) || close_to(*px, want.off, exact, &b);
    if (why) *why = "caret on: " + a + "; off: " + b;
    return ok;
}

class GpuDemo : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart. Tests within one
        // process share the name, and TearDown empties it between them, so no validation log
        // carries over.
        dir_ = std::filesystem::temp_directory_path() / ("gfx-gpu-demo-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        // The directory also serves as XDG_RUNTIME_DIR, which has to be accessible to its owner
        // alone.
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
        // The temporary stream closes at the end of the statement, so the settings are on disk
        // before a test starts the demo.
        std::ofstream(dir_ / "vk_layer_settings.txt")
            << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
            << "khronos_validation.report_flags = error,warn\n"
            << "khronos_validation.log_filename = " << (dir_ / "validation.log").string() << "\n";
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Only prepares the command; the test picks spawn() to work with the window or output() to run
    // it to its end. Stderr is piped because the tests look for the renderer messages there.
    Command demo(std::vector<std::string> args, const std::string& icd = GFX_LVP_ICD) {
        Command c(GFX_DEMO_TOOL);
        c.args(args)
            .env("GFX_ZOOM", "1")
            .env("XDG_RUNTIME_DIR", dir_.string())
            .env("VK_ICD_FILENAMES", icd)
            .env("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation")
            .env("VK_LAYER_SETTINGS_PATH", (dir_ / "vk_layer_settings.txt").string())
            .stdout_to(Stdio::Null)
            .stderr_to(Stdio::Piped);
        return c;
    }
    std::filesystem::path dir_;
};

TEST_F(GpuDemo, ShowsTheSceneThroughResizeHidingAndZoom) {
    const auto log = dir_ / "events.jsonl";
    auto child = demo({"--gpu", "--events-log", log.string()}).spawn();
    ASSERT_TRUE(child) << child.error().message();
    xtest::Display d;
    ASSERT_TRUE(d.ok());
    auto win = d.wait_for("gfx-demo", 30s);
    ASSERT_TRUE(win) << "no gfx-demo window";
    std::string why;
    const Expected full = expected_at(960, 720, 4);
    EXPECT_TRUE(eventually([&] { return matches(d, *win, full, false, &why); })) << why;

    // Larger, and moved so that all of it is on the screen (it is read back from there).
    ASSERT_TRUE(xdotool({"windowmove", "--sync", std::to_string(*win), "0", "0"}));
    // Sent without --sync: the size check in matches does the waiting.
    ASSERT_TRUE(xdotool({"windowsize", std::to_string(*win), "1200", "780"}));
    const Expected resized = expected_at(1200, 780, 4);
    EXPECT_TRUE(eventually([&] { return matches(d, *win, resized, false, &why); })) << "resized: " << why;

    // Hidden: no frames at all; shown again: the same picture. (The pointer is moved off the
    // window first: unmapping under it sends a last motion, which is input and resumes frames.)
    ASSERT_TRUE(xdotool({"mousemove", "1270", "795"}));
    ASSERT_TRUE(xdotool({"windowunmap", "--sync", std::to_string(*win)}));
    // Time for frames already under way to finish, even on a busy machine.
    std::this_thread::sleep_for(1000ms);
    // The baseline is taken after the pause; a single line logged in the following 1.2 s fails the
    // test.
    const std::size_t hidden = line_count(log);
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(line_count(log), hidden) << "frames while hidden";
    ASSERT_TRUE(xdotool({"windowmap", "--sync", std::to_string(*win)}));
    EXPECT_TRUE(eventually([&] { return matches(d, *win, resized, false, &why); })) << "after map: " << why;

    // Ctrl+plus: zoom 5, glyphs at q = 5.
    ASSERT_TRUE(xdotool({"mousemove", "--window", std::to_string(*win), "5", "5"}));
    // Just mapped again: a single focus request can come before the server shows it.
    ASSERT_TRUE(d.focus("gfx-demo", 15s)) << "the window never took the keyboard focus";
    ASSERT_TRUE(xdotool({"key", "ctrl+plus"}));
    // The window size is unchanged, so only the new q can make this picture match.
    const Expected zoomed = expected_at(1200, 780, 5);
    EXPECT_TRUE(eventually([&] { return matches(d, *win, zoomed, false, &why); })) << "zoom 5: " << why;

    // Asking the window to close lets the demo end by itself, so its exit status and complete
    // stderr can be checked.
    ASSERT_TRUE(d.request_close(*win));
    auto out = child->wait_with_output();
    ASSERT_TRUE(out);
    const std::string err(out->err.begin(), out->err.end());
    EXPECT_TRUE(out->status.success()) << out->status.describe() << "\n" << err;
    // The picture alone would not prove this: the software presenter would match it too.
    EXPECT_NE(err.find("gfx: renderer: gpu (vulkan)\n"), std::string::npos) << err;
    const auto vlog = dir_ / "validation.log";
    std::string text;
    // No log file counts as an empty one.
    if (std::filesystem::exists(vlog)) {
        std::ifstream in(vlog);
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    EXPECT_EQ(text, "") << "validation reported problems";
}

TEST_F(GpuDemo, WithoutVulkanTheSoftwarePresenterTakesOver) {
    // Nothing creates this file in the test's own directory, so the Vulkan loader is pointed at a
    // driver that does not exist.
    const std::string missing = (dir_ / "no-such-icd.json").string();
    auto child = demo({"--gpu"}, missing).spawn();
    ASSERT_TRUE(child) << child.error().message();
    xtest::Display d;
    auto win = d.wait_for("gfx-demo", 30s);
    ASSERT_TRUE(win) << "no gfx-demo window";
    const Expected full = expected_at(960, 720, 4);
    std::string why;
    // Exact this time: both sides come from software rendering, so no anti-aliasing tolerance is
    // needed.
    EXPECT_TRUE(eventually([&] { return matches(d, *win, full, true, &why); })) << why;
    ASSERT_TRUE(d.request_close(*win));
    auto out = child->wait_with_output();
    ASSERT_TRUE(out);
    const std::string err(out->err.begin(), out->err.end());
    EXPECT_TRUE(out->status.success()) << err;
    EXPECT_NE(err.find("gfx: renderer unavailable (Failed to create instance: "), std::string::npos) << err;
    // The text spans the line break, so the fallback must be reported directly after the failure;
    // the reason between the parentheses is left open.
    EXPECT_NE(err.find("), trying fallback\ngfx: renderer: cpu (software raster)\n"), std::string::npos) << err;

    // No window to close here: output() returns once the demo has given up by itself, with exit
    // code 1.
    auto alone = demo({"--gpu", "--no-fallback"}, missing).output();
    ASSERT_TRUE(alone);
    const std::string err2(alone->err.begin(), alone->err.end());
    EXPECT_EQ(alone->status.code, 1) << alone->status.describe();
    EXPECT_NE(err2.find("gfx-demo: window backend: Failed to create instance: "), std::string::npos) << err2;
    EXPECT_EQ(err2.find("trying fallback"), std::string::npos) << err2;
}

}  // namespace
