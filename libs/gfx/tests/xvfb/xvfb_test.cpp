#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "gfx/window/sdl.hpp"
#include "xwindow.hpp"

// Last: Xlib defines macros (None, Always) that clash with names in the headers above.
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;

// A request that names a window another client has just destroyed is an X protocol error, which
// Xlib by default answers by ending the process; the window keeps running instead. First in this
// file: the test display helper installs a forgiving handler of its own for the whole process.
TEST(SdlPlatform, AnXErrorDoesNotEndTheProgram) {
    // Met while running, and still pending when the window and the video subsystem go (the
    // driver puts back the handler it found and closes the display, which reads the error).
    for (const bool at_shutdown : {false, true}) {
        SCOPED_TRACE(at_shutdown ? "pending at shutdown" : "while running");
        auto p = gfx::window::sdl::create_platform();
        ASSERT_TRUE(p) << p.error();
        gfx::window::platform::WindowAttributes a;
        a.title = "sdl-x-error-test";
        a.width = 64;
        a.height = 48;
        auto w = (*p)->create_window(a);
        ASSERT_TRUE(w) << w.error();
        SDL_Window* sdl_window = SDL_GetWindowFromID((*w)->id());
        ASSERT_NE(sdl_window, nullptr);
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        ASSERT_TRUE(SDL_GetWindowWMInfo(sdl_window, &info)) << SDL_GetError();
        ::Display* d = info.info.x11.display;
        if (at_shutdown) w->reset();
        ::Window gone = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
        XDestroyWindow(d, gone);
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = gone;
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        XSendEvent(d, gone, False, NoEventMask, &e);
        if (at_shutdown) {
            XFlush(d);
            p->reset();
        } else {
            XSync(d, False);
            EXPECT_EQ((*w)->inner_size(), (std::pair<std::uint32_t, std::uint32_t>{64, 48}));
        }
    }
}

TEST(Xvfb, FixtureGivesADisplay) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    EXPECT_STREQ(std::getenv("SDL_VIDEODRIVER"), "x11");
    xtest::Display d;
    EXPECT_TRUE(d.ok());
}

// A window asked for Vulkan: with a loader it can carry a surface; without one it is
// still made (the software presenter draws in it) and only Vulkan is refused.
TEST(SdlPlatform, VulkanWindowWithAndWithoutALoader) {
    for (const bool loader : {true, false}) {
        SCOPED_TRACE(loader ? "loader" : "no loader");
        if (!loader) ::setenv("SDL_VULKAN_LIBRARY", "libvulkan-missing.so.1", 1);
        auto p = gfx::window::sdl::create_platform();
        ASSERT_TRUE(p) << p.error();
        gfx::window::platform::WindowAttributes a;
        a.title = "sdl-vulkan-test";
        a.width = 120;
        a.height = 80;
        a.vulkan = true;
        auto w = (*p)->create_window(a);
        ::unsetenv("SDL_VULKAN_LIBRARY");
        ASSERT_TRUE(w) << w.error();
        auto exts = (*w)->vulkan_instance_extensions();
        EXPECT_EQ(exts.has_value(), loader);
        if (exts) {
            EXPECT_EQ(*exts, (std::vector<std::string>{"VK_KHR_surface", "VK_KHR_xlib_surface"}));
        } else {
            auto s = (*w)->create_surface();
            EXPECT_TRUE(s) << s.error();
        }
    }
}

std::uint32_t pattern(std::uint32_t x, std::uint32_t y, std::uint32_t salt) {
    return ((x * 7u) ^ (y * 13u) ^ salt) & 0xFFFFFFu;
}

// The SDL surface shows exactly the words drawn into it, whether it hands out
// the window surface itself (frame size = window size) or a buffer of its own
// that is copied on present (frame size differs from the window's).
TEST(SdlPlatform, SurfaceShowsTheFrameOnBothPaths) {
    auto p = gfx::window::sdl::create_platform();
    ASSERT_TRUE(p) << p.error();
    gfx::window::platform::WindowAttributes a;
    a.title = "sdl-surface-test";
    a.width = 200;
    a.height = 100;
    auto w = (*p)->create_window(a);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ((*w)->inner_size(), (std::pair<std::uint32_t, std::uint32_t>{200, 100}));
    EXPECT_GT((*w)->scale_factor(), 0.0);
    auto s = (*w)->create_surface();
    ASSERT_TRUE(s) << s.error();
    xtest::Display d;
    auto xw = d.wait_for("sdl-surface-test", 15s);
    ASSERT_TRUE(xw);
    SDL_Event e;
    while ((*p)->poll(e)) (*p)->release(e);

    struct Case {
        std::uint32_t w, h;
    } cases[] = {{200, 100}, {150, 80}, {200, 100}};
    std::uint32_t salt = 0;
    for (auto c : cases) {
        ASSERT_TRUE((*s)->set_size(c.w, c.h));
        EXPECT_EQ((*s)->age(), 0u);
        auto buf = (*s)->buffer();
        ASSERT_EQ(buf.size(), static_cast<std::size_t>(c.w) * c.h);
        salt += 0x10203;
        for (std::uint32_t y = 0; y < c.h; ++y)
            for (std::uint32_t x = 0; x < c.w; ++x) buf[y * c.w + x] = pattern(x, y, salt);
        ASSERT_TRUE((*s)->present());
        EXPECT_EQ((*s)->age(), 1u);
        // Then a partial change shown as a damage rectangle only.
        for (std::uint32_t y = 10; y < 20; ++y)
            for (std::uint32_t x = 30; x < 60; ++x) buf[y * c.w + x] = 0x00FF00;
        const gfx::window::damage::PixelRect r[1] = {{30, 10, 60, 20}};
        ASSERT_TRUE((*s)->present_with_damage(r));
        int ww = 0, hh = 0;
        std::optional<std::vector<std::uint32_t>> px;
        bool same = false;
        // Read back until the server shows it; a loaded machine can take seconds.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (bool first = true; !same && (first || std::chrono::steady_clock::now() < deadline); first = false) {
            px = d.pixels(*xw, ww, hh);
            ASSERT_TRUE(px);
            same = ww >= static_cast<int>(c.w) && hh >= static_cast<int>(c.h);
            for (std::uint32_t y = 0; y < c.h && same; ++y)
                for (std::uint32_t x = 0; x < c.w && same; ++x)
                    same = (*px)[y * static_cast<std::uint32_t>(ww) + x] == buf[y * c.w + x];
            if (!same) std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(same) << c.w << "x" << c.h;
    }
    const gfx::window::damage::PixelRect bad[1] = {{0, 0, 0x80000000ull, 1}};
    EXPECT_FALSE((*s)->present_with_damage(bad));
    EXPECT_FALSE((*s)->set_size(0, 5));

    // A waker kept past the loop's end does nothing.
    auto waker = (*p)->waker();
    s->reset();
    w->reset();
    p->reset();
    (*waker)();
}

}  // namespace
