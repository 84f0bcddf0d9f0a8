// gfx-demo on the fixture's Xvfb: what the window shows equals the offscreen
// rendering of its scene, and X input reaches the runtime as the shell
// translates it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/process.hpp"
#include "demo_window.hpp"
#include "gfx/scene/offscreen.hpp"
#include "gfx/testing/fake_runtime.hpp"
#include "scene_json.hpp"
#include "xwindow.hpp"

namespace {

using namespace std::chrono_literals;
using namespace gfx::input;
using common::process::Command;
using common::process::Stdio;

bool xdotool(std::vector<std::string> args) {
    auto st = Command("xdotool").args(args).stdout_to(Stdio::Null).status();
    return st && st->success();
}

std::vector<std::string> read_lines(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

bool log_has(const std::filesystem::path& p, const std::string& needle) {
    for (const auto& l : read_lines(p))
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

template <class F>
bool eventually(F&& f, std::chrono::milliseconds timeout = 15s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return f();
}

struct Expected {
    std::vector<std::uint32_t> on, off;
    int w = 0, h = 0;
};

Expected expected_at(int w, int h) {
    const auto base = gfx_tool::demo_scene();
    return {gfx::scene::render_to_pixels(*gfx_tool::with_caret(base, true), w, h),
            gfx::scene::render_to_pixels(*gfx_tool::with_caret(base, false), w, h), w, h};
}

// Which caret phase the window shows: 1 on, 0 off, -1 neither. The window is
// looked up again when it cannot be read (a window of that title that was
// replaced in between).
int shown_phase(xtest::Display& d, unsigned long& win, const Expected& want) {
    int w = 0, h = 0;
    auto px = d.pixels(win, w, h);
    if (!px) {
        if (auto again = d.find("gfx-demo")) win = *again;
        px = d.pixels(win, w, h);
    }
    if (!px || w != want.w || h != want.h) return -1;
    if (*px == want.on) return 1;
    if (*px == want.off) return 0;
    return -1;
}

// Where the window differs from both phases, for the failure message.
std::string difference(xtest::Display& d, unsigned long win, const Expected& want) {
    int w = 0, h = 0;
    auto px = d.pixels(win, w, h);
    if (!px) return "no pixels of window " + std::to_string(win);
    if (w != want.w || h != want.h) return "size " + std::to_string(w) + "x" + std::to_string(h);
    std::string out;
    for (const auto* ref : {&want.on, &want.off}) {
        int n = 0, x0 = w, y0 = h, x1 = -1, y1 = -1;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * w + x;
                if ((*px)[i] == (*ref)[i]) continue;
                ++n;
                x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
            }
        out += std::to_string(n) + " pixels differ in (" + std::to_string(x0) + ", " + std::to_string(y0) + ")-(" +
               std::to_string(x1) + ", " + std::to_string(y1) + "); ";
    }
    return out;
}

TEST(DemoWindow, PixelsAndInputEndToEnd) {
    const auto dir = std::filesystem::temp_directory_path() / ("gfx-demo-e2e-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto log = dir / "events.jsonl";

    auto child = Command(GFX_DEMO_TOOL)
                     .arg("--cpu")
                     .arg("--events-log")
                     .arg(log.string())
                     .env("GFX_ZOOM", "1")
                     .stdout_to(Stdio::Null)
                     .stderr_to(Stdio::Piped)
                     .spawn();
    ASSERT_TRUE(child) << child.error().message();

    xtest::Display d;
    ASSERT_TRUE(d.ok());
    auto win = d.wait_for("gfx-demo", 30s);
    ASSERT_TRUE(win) << "no gfx-demo window";
    auto size = d.size(*win);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (std::pair{960, 720}));

    // The frame equals the offscreen rendering, and stays equal as the caret blinks.
    const Expected full = expected_at(960, 720);
    int first = -1;
    ASSERT_TRUE(eventually([&] { return (first = shown_phase(d, *win, full)) >= 0; }, 15s))
        << "window never matched: " << difference(d, *win, full);
    ASSERT_TRUE(eventually([&] { return shown_phase(d, *win, full) == 1 - first; }, 10s)) << "caret never redrawn";
    ASSERT_TRUE(eventually([&] { return shown_phase(d, *win, full) == first; }, 10s)) << "caret never redrawn back";

    // A resize draws the whole new frame.
    ASSERT_TRUE(xdotool({"windowsize", std::to_string(*win), "800", "600"}));
    const Expected resized = expected_at(800, 600);
    EXPECT_TRUE(eventually([&] { return shown_phase(d, *win, resized) >= 0; }, 15s)) << "resized window never matched: " << difference(d, *win, resized);

    // Input, at zoom 5 after Ctrl+plus.
    ASSERT_TRUE(xdotool({"mousemove", "--window", std::to_string(*win), "5", "5"}));
    // A single focus request fails while the window is briefly unmapped or replaced.
    auto focused = d.focus("gfx-demo", 15s);
    ASSERT_TRUE(focused) << "the window never took the keyboard focus";
    win = focused;
    ASSERT_TRUE(xdotool({"key", "ctrl+plus"}));
    EXPECT_TRUE(eventually([&] { return log_has(log, R"("cell_px":[10.0,20.0])"); }, 15s)) << "zoom never reached 5";
    ASSERT_TRUE(xdotool({"type", "ab"}));
    ASSERT_TRUE(xdotool({"key", "F12"}));
    ASSERT_TRUE(xdotool({"key", "ctrl+a"}));
    ASSERT_TRUE(xdotool({"mousemove", "--window", std::to_string(*win), "100", "100"}));
    ASSERT_TRUE(xdotool({"click", "1"}));
    ASSERT_TRUE(xdotool({"click", "4"}));
    ASSERT_TRUE(xdotool({"click", "5"}));

    const Modifiers none{}, ctrl{true, false, false, false};
    const std::vector<InputEvent> want{
        ev::Char{none, U'a'},
        ev::Char{none, U'b'},
        ev::Key{KeyCode::Function, 12, none},
        ev::Char{ctrl, U'a'},
        ev::MouseMove{{10, 5}},
        ev::MouseDown{{10, 5}},
        ev::MouseUp{{10, 5}},
        // 0 x -3 is -0: the wheel's x is reversed like its y.
        ev::Scroll{kScrollLines, {10, 5}, {-0.0f, -3}},
        ev::Scroll{kScrollLines, {10, 5}, {-0.0f, 3}},
    };
    const std::string last = gfx::testing::event_json(want.back());
    EXPECT_TRUE(eventually([&] { return log_has(log, last); }, 15s)) << "events never arrived";
    // In order, each where the log has it.
    std::string all;
    for (const auto& l : read_lines(log)) all += l + "\n";
    std::size_t at = 0;
    for (const auto& e : want) {
        const std::string j = gfx::testing::event_json(e);
        const auto found = all.find(j, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << j;
        if (found != std::string::npos) at = found + j.size();
    }
    // The zoom shortcut never reaches the runtime.
    EXPECT_EQ(all.find(R"("ch":"+")"), std::string::npos);
    EXPECT_EQ(all.find(R"("ch":"=")"), std::string::npos);

    // A window manager's close request ends the program successfully.
    ASSERT_TRUE(d.request_close(*win));
    auto out = child->wait_with_output();
    ASSERT_TRUE(out);
    const std::string err(out->err.begin(), out->err.end());
    EXPECT_TRUE(out->status.success()) << out->status.describe() << "\n" << err;
    EXPECT_NE(err.find("gfx: renderer: cpu (software raster)\n"), std::string::npos) << err;
    std::filesystem::remove_all(dir);
}

}  // namespace
