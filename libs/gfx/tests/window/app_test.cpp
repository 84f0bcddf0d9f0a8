/*
 * Runs the window shell against a fake platform and a scripted runtime, so no display or GPU is
 * needed. Some tests hold a WindowState and call resumed, window_event, redraw and about_to_wait
 * by hand, in the order a loop would; others give the script to run_app and look at the result,
 * the captured stderr and the calls recorded by the fake window. Each runtime step answers one
 * frame with a scene, "same" or quit, plus window requests. Environment variables, the stderr
 * capture and the keep-awake hook belong to the whole process, so each test that changes them has
 * to put them back.
 */
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "gfx/testing/fake_platform.hpp"
#include "gfx/testing/fake_runtime.hpp"
#include "gfx/window/app.hpp"
#include "gfx/window/cpu.hpp"

namespace {

// Builds the expected queue from events of different types, which a braced list of one type could
// not hold; the comma fold keeps them in argument order.
template <class... T>
std::vector<gfx::input::InputEvent> evs(T&&... e) {
    std::vector<gfx::input::InputEvent> v;
    (v.emplace_back(std::forward<T>(e)), ...);
    return v;
}

using namespace gfx::input;
using gfx::testing::FakePlatform;
using gfx::testing::ScriptedRuntime;
using gfx::testing::Step;
using gfx::window::WindowOptions;
using gfx::window::app::WindowState;
namespace se = gfx::testing::sdl_event;
using namespace std::chrono_literals;

// Environment switches set for one test only.
class Env {
public:
    // A null value removes the variable, which shields a test from whatever the calling
    // environment has set.
    Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (auto [k, v] : vars) {
            names_.push_back(k);
            if (v)
                setenv(k, v, 1);
            else
                unsetenv(k);
        }
    }
    // The variables are removed, not put back to an earlier value, so a setting from outside is
    // gone for the tests that follow.
    ~Env() {
        for (auto* k : names_) unsetenv(k);
    }

private:
    // Only the pointers are kept, so the names must outlive the object; string literals do.
    std::vector<const char*> names_;
};

// The box moves with x, so scenes with different x differ on screen and give the renderer
// something to present, while equal x draws the same picture.
gfx::scene::SharedScene a_scene(float x = 1) {
    auto s = std::make_shared<gfx::scene::Scene>();
    s->clear_colour = {0.1f, 0.1f, 0.2f, 1};
    s->fill_rect({x, 1, 3, 1}, {1, 0.5f, 0, 1});
    return s;
}

// A WindowState with the fakes it runs on. Members are destroyed in reverse order, so st goes
// before the platform and runtime it was built with. The state is not resumed yet: a test calls
// resumed() first, after any change to the fakes.
struct Shell {
    FakePlatform platform;
    ScriptedRuntime runtime;
    std::unique_ptr<WindowState> st;
    std::unique_ptr<Env> env;

    explicit Shell(std::vector<Step> steps, WindowOptions opts = WindowOptions("test"),
                   std::optional<gfx::window::RendererFactory> fallback = std::nullopt,
                   gfx::window::RendererFactory primary = gfx::window::cpu::create)
        : runtime(std::move(steps)) {
        // The capture lasts as long as the Shell and keeps the renderer's messages out of the test
        // log. GoogleTest allows one stderr capture at a time, so a test holding a Shell can't
        // start another.
        testing::internal::CaptureStderr();
        // The last argument makes the state honour occlusion, whatever GFX_OCCLUSION says.
        st = std::make_unique<WindowState>(platform, std::move(opts), runtime, std::move(primary),
                                           std::move(fallback), platform.now(), false, true);
    }
    ~Shell() { (void)testing::internal::GetCapturedStderr(); }
    // Events go straight to window_event, past the platform's queue, so their effects can be
    // checked as soon as this returns.
    void feed(std::initializer_list<SDL_Event> evs) {
        for (const auto& e : evs) st->window_event(e);
    }
};

TEST(Shell, PointerMovesCoalesce) {
    Shell sh(std::vector<Step>{});
    sh.st->resumed();
    sh.feed({se::motion(8, 16), se::motion(16, 32)});
    // Cells are 8 by 16 pixels here, so (16, 32) is cell (2, 2). The second move replaces the
    // first, which was still waiting in the queue.
    EXPECT_EQ(sh.st->queued_events(), evs(ev::MouseMove{{2, 2}}));
    sh.feed({se::button(true, SDL_BUTTON_LEFT), se::motion(24, 32)});
    // A button press between two moves keeps them apart: merging them would put the press at the
    // wrong cell. Pixel 24 is column 3.
    EXPECT_EQ(sh.st->queued_events(),
              (evs(ev::MouseMove{{2, 2}}, ev::MouseDown{{2, 2}}, ev::MouseMove{{3, 2}})));
}

TEST(Shell, ZoomShortcuts) {
    // A zoom set outside the test would change the starting value.
    Env env({{"GFX_ZOOM", nullptr}});
    Shell sh(std::vector<Step>{});
    sh.st->resumed();
    // Zoom is counted in quarters, so 4 is a factor of 1, and the shortcuts move it by one quarter
    // at a time.
    EXPECT_EQ(sh.st->zoom(), 4u);
    const std::uint16_t ctrl = KMOD_LCTRL;
    sh.feed({se::key(true, SDLK_LCTRL, ctrl)});
    sh.feed({se::key(true, SDLK_EQUALS, ctrl)});
    EXPECT_EQ(sh.st->zoom(), 5u);
    EXPECT_TRUE(sh.st->zoom_overridden());
    // Key repeat changes nothing and passes nothing on.
    sh.feed({se::key(true, SDLK_EQUALS, ctrl, true)});
    EXPECT_EQ(sh.st->zoom(), 5u);
    for (int i = 0; i < 30; ++i) sh.feed({se::key(true, SDLK_KP_PLUS, ctrl)});
    // Thirty steps up from 5 would reach 35; the zoom stops at 24, and on the way down at 4.
    EXPECT_EQ(sh.st->zoom(), 24u);
    for (int i = 0; i < 30; ++i) sh.feed({se::key(true, SDLK_MINUS, ctrl)});
    EXPECT_EQ(sh.st->zoom(), 4u);
    sh.feed({se::key(true, SDLK_EQUALS, ctrl)});
    // A display scale change no longer moves an overridden zoom...
    sh.platform.window->scale = 2.0;
    sh.feed({se::window(SDL_WINDOWEVENT_DISPLAY_CHANGED)});
    EXPECT_EQ(sh.st->zoom(), 5u);
    // ...until Ctrl+0 resets it.
    sh.feed({se::key(true, SDLK_0, ctrl)});
    // The reset goes back to following the display: scale 2.0 gives 8, and the later 1.5 gives 6.
    EXPECT_EQ(sh.st->zoom(), 8u);
    EXPECT_FALSE(sh.st->zoom_overridden());
    sh.platform.window->scale = 1.5;
    sh.feed({se::window(SDL_WINDOWEVENT_DISPLAY_CHANGED)});
    EXPECT_EQ(sh.st->zoom(), 6u);
    // Neither the shortcuts nor the Control key itself reach the runtime as input.
    EXPECT_TRUE(sh.st->queued_events().empty());
    // Without Control the characters are ordinary input.
    sh.feed({se::key(false, SDLK_LCTRL, 0), se::key(true, SDLK_EQUALS, 0), se::text("=")});
    // One press gives one event: the character comes from the text event, and the key press adds
    // none of its own.
    EXPECT_EQ(sh.st->queued_events(), evs(ev::Char{{}, U'='}));
}

// SDL's text events carry no repeat flag, so the shell has to take it from the key press just
// before the text. The "b" arrives while "a" is still down and counts as new, because its own
// press is not a repeat.
TEST(Shell, AHeldKeysTextSaysItRepeats) {
    Shell sh(std::vector<Step>{});
    sh.st->resumed();
    sh.feed({se::key(true, SDLK_SPACE, 0), se::text(" "), se::key(true, SDLK_SPACE, 0, true), se::text(" "),
             se::key(false, SDLK_SPACE, 0), se::key(true, SDLK_a, 0), se::text("a"), se::key(true, SDLK_a, 0, true),
             se::text("a"), se::key(true, SDLK_b, 0), se::text("b")});
    EXPECT_EQ(sh.st->queued_events(), evs(ev::Char{{}, U' '}, ev::Char{{}, U' ', true}, ev::Char{{}, U'a'},
                                          ev::Char{{}, U'a', true}, ev::Char{{}, U'b'}));
}

TEST(Shell, RequestsAreCarriedOutAndNoSceneEndsWithSuccess) {
    // The keep-awake state outlives a window, so a value left by an earlier test could hide the
    // first request here.
    gfx::window::reset_keep_awake_state_for_tests();
    std::vector<bool> awake;
    gfx::window::set_keep_awake_hook([&](bool on) {
        awake.push_back(on);
        return true;
    });
    Shell sh({Step::show(a_scene(), {WindowRequest::cursor(2), WindowRequest::keep_awake(true),
                                     WindowRequest::text_input(false), WindowRequest::animating(true),
                                     WindowRequest::wake_at(2.5f)}),
              Step::quit({WindowRequest::toggle_fullscreen(), WindowRequest::minimise(), WindowRequest::drag(),
                          WindowRequest::cursor(2), WindowRequest::keep_awake(true)})});
    // run_app makes its own WindowState on the same fakes; the one inside the Shell is never
    // resumed and adds no calls.
    auto r = gfx::window::run_app(sh.platform, WindowOptions("t"), sh.runtime, gfx::window::cpu::create);
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(sh.runtime.frames(), 2u);
    const auto& calls = sh.platform.window->calls;
    // The second cursor(2) is missing because nothing changed, and the requests that came with the
    // quit are still carried out. Animating and wake_at leave no trace here, as they concern the
    // pacer and not the window.
    const std::vector<std::string> want{"ime on", "cursor 2", "ime off", "fullscreen", "minimise", "drag"};
    EXPECT_EQ(calls, want);
    // Asking twice for the same state calls the hook once.
    EXPECT_EQ(awake, std::vector<bool>{true});
    // The hook refers to the local vector, so it must be removed before the test returns.
    gfx::window::set_keep_awake_hook(nullptr);
    gfx::window::reset_keep_awake_state_for_tests();
}

TEST(Shell, WakeRequestAndAnimationReachThePacer) {
    Shell sh({Step::show(a_scene(), {WindowRequest::animating(true), WindowRequest::wake_at(2.5f)}),
              Step::same({WindowRequest::wake_at(1.0f), WindowRequest::wake_at(3.0f)})});
    sh.st->resumed();
    ASSERT_TRUE(sh.st->redraw());
    EXPECT_TRUE(sh.st->pacer().animating);
    EXPECT_EQ(sh.st->pacer().wake_at, 2.5f);
    ASSERT_TRUE(sh.st->redraw());
    EXPECT_EQ(sh.st->pacer().wake_at, 3.0f);  // the last wake request wins
    // Only the second frame, which showed nothing new, counts as idle.
    EXPECT_EQ(sh.st->pacer().idle_frames, 1u);
}

// Four ways to start: no fallback, a fallback that works, one that fails too, and no window at
// all. An error reaches the caller in the result; stderr only tells of the switch to a fallback
// and of the renderer in use.
TEST(Shell, FailingPrimaryWithAndWithoutFallback) {
    auto failing = [](std::shared_ptr<gfx::window::platform::Window>)
        -> std::expected<std::unique_ptr<gfx::window::Renderer>, std::string> {
        return std::unexpected(std::string("no vulkan device"));
    };
    {
        FakePlatform p;
        ScriptedRuntime rt({Step::show(a_scene()), Step::quit()});
        testing::internal::CaptureStderr();
        auto r = gfx::window::run_app(p, WindowOptions("t"), rt, failing);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "no vulkan device");
        // The runtime is not asked for a frame before there is a renderer to draw it.
        EXPECT_EQ(rt.frames(), 0u);
    }
    {
        FakePlatform p;
        ScriptedRuntime rt({Step::show(a_scene()), Step::quit()});
        testing::internal::CaptureStderr();
        auto r = gfx::window::run_app(p, WindowOptions("t"), rt, failing, gfx::window::cpu::create);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "gfx: renderer unavailable (no vulkan device), trying fallback\n"
                  "gfx: renderer: cpu (software raster)\n");
        EXPECT_TRUE(r.has_value());
        EXPECT_EQ(rt.frames(), 2u);
    }
    {
        FakePlatform p;
        ScriptedRuntime rt(std::vector<Step>{});
        auto failing2 = [](std::shared_ptr<gfx::window::platform::Window>)
            -> std::expected<std::unique_ptr<gfx::window::Renderer>, std::string> {
            return std::unexpected(std::string("no surface either"));
        };
        testing::internal::CaptureStderr();
        auto r = gfx::window::run_app(p, WindowOptions("t"), rt, failing, failing2);
        (void)testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r);
        // When both fail, the fallback's error is the one returned.
        EXPECT_EQ(r.error(), "no surface either");
    }
    {
        FakePlatform p;
        p.fail_window = "no display";
        ScriptedRuntime rt(std::vector<Step>{});
        auto r = gfx::window::run_app(p, WindowOptions("t"), rt, gfx::window::cpu::create);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "window: no display");
    }
}

// "1" and "true" force fullscreen on, "0" and "false" force it off, and a value such as "yes"
// counts as unset and leaves the option in charge. A window starts hidden only when it is
// maximized and not fullscreen: {"0", true, true} turns fullscreen off, so the maximized window
// begins hidden.
TEST(Shell, HiddenStartAndFullscreenSwitch) {
    struct Case {
        const char* env;
        bool option_fullscreen, maximized;
        bool want_fullscreen, want_initially_visible;
    } cases[] = {
        {nullptr, false, true, false, false}, {nullptr, true, true, true, true}, {"1", false, true, true, true},
        {"true", false, false, true, true},   {"0", true, true, false, false},   {"false", true, false, false, true},
        {"yes", false, true, false, false},   {"yes", true, false, true, true},
    };
    for (const auto& c : cases) {
        Env env({{"GFX_FULLSCREEN", c.env}});
        WindowOptions o("t");
        o.fullscreen = c.option_fullscreen;
        o.maximized = c.maximized;
        Shell sh(std::vector<Step>{}, o);
        sh.st->resumed();
        const auto& w = *sh.platform.window;
        EXPECT_EQ(w.attrs.fullscreen, c.want_fullscreen) << (c.env ? c.env : "unset");
        EXPECT_EQ(w.attrs.visible, c.want_initially_visible) << (c.env ? c.env : "unset");
        EXPECT_TRUE(w.visible);  // shown once the presenter exists
        // A window that began visible gets no extra "show".
        EXPECT_EQ(w.calls.back() == "show", !c.want_initially_visible);
    }
}

// Occlusion is honoured unless the variable is "0". The state is built by hand here because a
// Shell has it switched on.
TEST(Shell, OcclusionStopsFramesUntilInput) {
    for (const char* env_value : {static_cast<const char*>(nullptr), "0", "1"}) {
        Env env({{"GFX_OCCLUSION", env_value}});
        const bool honoured = gfx::window::app::occlusion_from_env();
        EXPECT_EQ(honoured, !(env_value && std::string(env_value) == "0"));
        FakePlatform p;
        ScriptedRuntime rt({Step::show(a_scene())});
        WindowState st(p, WindowOptions("t"), rt, gfx::window::cpu::create, std::nullopt, p.now(), false, honoured);
        testing::internal::CaptureStderr();
        st.resumed();
        (void)testing::internal::GetCapturedStderr();
        st.window_event(se::window(SDL_WINDOWEVENT_MINIMIZED));
        EXPECT_EQ(st.occluded(), honoured);
        // Losing focus is not input and must not bring the hidden window back to drawing.
        st.window_event(se::window(SDL_WINDOWEVENT_FOCUS_LOST));
        ASSERT_TRUE(st.redraw());
        // When hidden, redraw succeeds without asking the runtime for a frame.
        EXPECT_EQ(rt.frames(), honoured ? 0u : 1u);
        if (!honoured) continue;
        EXPECT_EQ(st.about_to_wait(), std::nullopt);  // no wake-ups while hidden
        // A key press alone ends the occlusion; no restore event is needed, so a window wrongly
        // taken for hidden recovers as soon as it is used.
        st.window_event(se::key(true, SDLK_a, 0));
        EXPECT_FALSE(st.occluded());
        ASSERT_TRUE(st.redraw());
        EXPECT_EQ(rt.frames(), 1u);
    }
}

TEST(Shell, ResizeRendersAtOnceAndWhole) {
    Shell sh({Step::show(a_scene())});
    sh.st->resumed();
    ASSERT_TRUE(sh.st->redraw());
    auto* surface = sh.platform.window->surface;
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface->presents.size(), 1u);
    sh.platform.window->width = 400;
    sh.platform.window->height = 300;
    sh.feed({se::window(SDL_WINDOWEVENT_SIZE_CHANGED, 400, 300)});
    // No redraw was called: the frame is made inside the handling of the size event.
    EXPECT_EQ(sh.runtime.frames(), 2u);
    ASSERT_EQ(surface->presents.size(), 2u);
    // The scene is the same as before, so a present of changes alone would leave the new area
    // unpainted; the whole surface is sent.
    EXPECT_EQ(surface->presents.back(), (std::vector<gfx::window::damage::PixelRect>{{0, 0, 400, 300}}));
    auto line = sh.runtime.lines().back();
    // The viewport is in cells and may be fractional: 400 / 8 is 50 and 300 / 16 is 18.75.
    EXPECT_NE(line.find(R"("viewport":[50.0,18.75],"cell_px":[8.0,16.0])"), std::string::npos) << line;
}

TEST(Shell, RenderErrorEndsTheRun) {
    FakePlatform p;
    ScriptedRuntime rt({Step::show(a_scene()), Step::show(a_scene(2))});
    p.on_idle = [](FakePlatform& fp) {
        // The surface does not exist until the renderer is made, so the hook checks for it at each
        // idle. The script's second scene differs from the first, so there is a change to present.
        if (fp.window && fp.window->surface) fp.window->surface->fail_present = "lost device";
    };
    testing::internal::CaptureStderr();
    auto r = gfx::window::run_app(p, WindowOptions("t"), rt, gfx::window::cpu::create);
    (void)testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "render: present: lost device");
}

TEST(Shell, StartupLines) {
    Env env({{"GFX_DEBUG_STARTUP", ""}});
    FakePlatform p;
    ScriptedRuntime rt({Step::show(a_scene()), Step::show(a_scene(2)), Step::quit()});
    testing::internal::CaptureStderr();
    auto r = gfx::window::run_app(p, WindowOptions("t"), rt, gfx::window::cpu::create);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value());
    // The font prewarm thread reports on its own time; it is not the shell's line.
    if (auto at = err.find("gfx-startup: font prewarm"); at != std::string::npos)
        err.erase(at, err.find('\n', at) + 1 - at);
    // All times are 0.0 because the fake clock has not moved by the first present. The second
    // scene is presented too but adds no line, since only the first is reported.
    EXPECT_EQ(err,
              "gfx-startup: window at 0.0ms\ngfx: renderer: cpu (software raster)\n"
              "gfx-startup: renderer at 0.0ms\ngfx-startup: first present at 0.0ms\n");
}

TEST(Shell, FrameInputCarriesTimeStatsAndFocus) {
    FakePlatform p;
    ScriptedRuntime rt({Step::show(a_scene()), Step::show(a_scene(2)), Step::show(a_scene(3)), Step::quit()});
    testing::internal::CaptureStderr();
    auto r = gfx::window::run_app(p, WindowOptions("t"), rt, gfx::window::cpu::create);
    (void)testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value());
    auto lines = rt.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find(R"("time":0.0,)"), std::string::npos) << lines[0];
    // There is no earlier frame to measure yet, so the statistics are null and not zero.
    EXPECT_NE(lines[0].find(R"("windowed":true,"focused":true,"frame_stats":null,"waker":true)"), std::string::npos);
    // Frames come 16,667,000 ns apart on the fake clock while things change.
    EXPECT_NE(lines[1].find(R"("frame_stats":[0.0,0.0])"), std::string::npos) << lines[1];
    // The second number is the time between frames in milliseconds: 16.667 held as a float and
    // printed with a double's digits.
    EXPECT_NE(lines[2].find(R"("frame_stats":[0.0,16.66699981689453])"), std::string::npos) << lines[2];
}

// Uses the real clock, because the worker thread really sleeps. Frame 0 shows a scene, frame 1
// starts the worker and reports no change, and frame 2, which the waker must bring about, quits.
TEST(Shell, WakerOnAnotherThreadBringsAFrame) {
    FakePlatform p(/*real_time=*/true);
    std::atomic<int> frames{0};
    std::thread worker;
    ScriptedRuntime rt([&](const FrameInput& in, std::uint64_t i) {
        ++frames;
        if (i == 0) return Step::show(a_scene());
        if (i == 1) {
            // Nothing moves from here on; a worker finishes later and wakes the loop.
            Waker w = in.waker;
            // The waker is copied into the thread, as the frame input it came from is only a
            // reference that the worker outlives.
            worker = std::thread([w] {
                std::this_thread::sleep_for(50ms);
                (*w)();
            });
            return Step::same();
        }
        return Step::quit();
    });
    WindowState st(p, WindowOptions("t"), rt, gfx::window::cpu::create, std::nullopt, p.now(), false, true);
    testing::internal::CaptureStderr();
    st.resumed();
    (void)testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st.redraw());
    ASSERT_TRUE(st.redraw());
    // Idle for long: the pacer's own tick is 250 ms away.
    st.pacer().idle_frames = 1000;
    st.pacer().deadline = p.now() - 1ms;
    auto deadline = st.about_to_wait();
    ASSERT_TRUE(deadline);
    const auto t0 = p.now();
    SDL_Event e;
    // The two-second limit turns a lost wake-up into a failure and not a hang.
    while (!st.exit_requested() && std::chrono::steady_clock::now() - t0 < 2s) {
        if (p.wait(e, st.about_to_wait())) st.dispatch(e);
    }
    // A std::thread still joinable when destroyed ends the process, so it is joined before the
    // checks.
    worker.join();
    EXPECT_TRUE(st.exit_requested());
    EXPECT_EQ(frames.load(), 3);
    // The worker wakes the loop after 50 ms. Staying below 200 ms shows that the frame came from
    // the waker and not from the 250 ms tick.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
}

// The factor is multiplied by 4, rounded and kept within 4 to 24: "1.1" gives 4.4 and so 4,
// "1.125" gives 4.5 and so 5, "9" gives 36 and so 24. Zero, negative, non-finite or unreadable
// values are passed over: "word" falls back to the option 1.25, and "-2" with no option to the
// display scale 1.5, which gives 6. The option multiplies the scale, so 1.25 at scale 2 gives 10.
TEST(ZoomSetting, FromEnvironmentAndOptions) {
    struct Case {
        const char* env;
        std::optional<float> option;
        double scale;
        std::uint32_t want;
    } cases[] = {
        {"1.1", std::nullopt, 1, 4},  {"1.125", std::nullopt, 1, 5}, {"9", std::nullopt, 1, 24},
        {" 2 ", std::nullopt, 1, 8},  {"0", std::nullopt, 1, 4},     {"-2", std::nullopt, 1.5, 6},
        {"word", 1.25f, 1, 5},        {"inf", std::nullopt, 2, 8},   {"nan", std::nullopt, 1, 4},
        {nullptr, 1.25f, 1, 5},       {nullptr, 1.25f, 2, 10},       {nullptr, -1.0f, 1, 4},
        {"+1.5", std::nullopt, 1, 6},
    };
    gfx::testing::FakeWindow w(nullptr);
    for (const auto& c : cases) {
        Env env({{"GFX_ZOOM", c.env}});
        WindowOptions o("t");
        o.zoom = c.option;
        w.scale = c.scale;
        EXPECT_EQ(gfx::window::app::zoom(o, &w), c.want) << (c.env ? c.env : "unset") << " " << c.scale;
    }
    // NaN passes no range comparison, so clamping alone would not settle it; it has to come out as
    // the lowest zoom.
    EXPECT_EQ(gfx::window::app::quantize_zoom(std::numeric_limits<float>::quiet_NaN()), 4u);
    EXPECT_EQ(gfx::window::app::quantize_zoom(100), 24u);
    EXPECT_EQ(gfx::window::app::quantize_zoom(1.375f), 6u);  // 5.5 goes up
}

}  // namespace
