// The GPU presenter end to end on lavapipe under Xvfb with the validation layers:
// what it shows (read back from the X window) against the software presenter's
// pixels at equal size and zoom, partial redraws, swap-chain rebuilds, lost
// surfaces and fault-injected failures. Every test's validation log must stay empty.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "gfx/image/bands.hpp"
#include "gfx/scene/offscreen.hpp"
#include "gfx/window/sdl.hpp"
#include "ui_scene.hpp"
#include "window/gpu/renderer/gpu.hpp"
#include "xwindow.hpp"

namespace gpu = gfx::window::gpu;
namespace ctx = gfx::window::gpu::context;
using gfx::scene::Bounds;
using gfx::scene::PathEl;
using gfx::scene::Rgba;
using gfx::scene::Scene;
using namespace std::chrono_literals;

namespace {

std::filesystem::path g_dir;

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

template <int Tag, typename Fn>
struct Hook;
template <int Tag, typename... A>
struct Hook<Tag, VkResult (*)(A...)> {
    using Fn = VkResult (*)(A...);
    static inline void* real = nullptr;
    static inline int calls = 0, fail_on = 0;
    static inline VkResult result = VK_SUCCESS;
    static VkResult call(A... a) {
        ++calls;
        if (calls == fail_on) return result;
        return reinterpret_cast<Fn>(real)(a...);
    }
    static void wrap(Fn& slot) {
        real = reinterpret_cast<void*>(slot);
        calls = 0;
        fail_on = 0;
        slot = &call;
    }
    static void fail_next(VkResult r) {
        fail_on = calls + 1;
        result = r;
    }
};
using AcquireHook = Hook<1, PFN_vkAcquireNextImageKHR>;
using SubmitHook = Hook<2, PFN_vkQueueSubmit>;
using PresentHook = Hook<3, PFN_vkQueuePresentKHR>;
using ImageHook = Hook<4, PFN_vkCreateImage>;

struct ManualClock {
    std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now();
};

struct Diff {
    double over2 = 0;  // fraction of pixels with a channel off by more than 2
    int max = 0;
    double mean = 0;  // mean absolute channel difference
};

Diff diff(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    Diff d;
    if (a.size() != b.size() || a.empty()) return {1, 255, 255};
    std::size_t over = 0;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        int m = 0;
        for (int s = 0; s < 24; s += 8) {
            const int x = static_cast<int>((a[i] >> s) & 255), y = static_cast<int>((b[i] >> s) & 255);
            m = std::max(m, std::abs(x - y));
            sum += std::abs(x - y);
        }
        if (m > 2) ++over;
        d.max = std::max(d.max, m);
    }
    d.over2 = static_cast<double>(over) / static_cast<double>(a.size());
    d.mean = sum / (3.0 * static_cast<double>(a.size()));
    return d;
}

void write_png(const std::filesystem::path& p, const std::vector<std::uint32_t>& px, std::uint32_t w,
               std::uint32_t h) {
    const auto bytes = gfx::image::encode_png(px, w, h);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
}

// Both images and a diff (red where a channel is off by more than 2) beside the build.
void write_failure(const std::string& name, const std::vector<std::uint32_t>& gpu_px,
                   const std::vector<std::uint32_t>& cpu_px, std::uint32_t w, std::uint32_t h) {
    if (gpu_px.size() != cpu_px.size() || cpu_px.size() != std::size_t{w} * h) return;  // nothing read back
    const std::filesystem::path dir = std::filesystem::current_path() / "gpu-failures";
    std::filesystem::create_directories(dir);
    std::vector<std::uint32_t> d(gpu_px.size());
    for (std::size_t i = 0; i < d.size() && i < cpu_px.size(); ++i) {
        int m = 0;
        for (int s = 0; s < 24; s += 8)
            m = std::max(m, std::abs(static_cast<int>((gpu_px[i] >> s) & 255) - static_cast<int>((cpu_px[i] >> s) & 255)));
        d[i] = m > 2 ? 0xFF0000u | static_cast<std::uint32_t>(std::min(255, m * 2)) << 8 : (cpu_px[i] >> 2) & 0x3F3F3Fu;
    }
    write_png(dir / (name + ".gpu.png"), gpu_px, w, h);
    write_png(dir / (name + ".cpu.png"), cpu_px, w, h);
    write_png(dir / (name + ".diff.png"), d, w, h);
}

class Frame : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto p = gfx::window::sdl::create_platform();
        ASSERT_TRUE(p) << p.error();
        platform_ = std::move(*p);
    }
    static void TearDownTestSuite() { platform_.reset(); }

    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        name_ = std::string(info->name());
        std::replace(name_.begin(), name_.end(), '/', '_');
        log_ = g_dir / (name_ + ".log");
        std::ofstream(g_dir / "vk_layer_settings.txt")
            << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
            << "khronos_validation.report_flags = error,warn\n"
            << "khronos_validation.log_filename = " << log_.string() << "\n";
    }
    void TearDown() override {
        renderer_.reset();
        window_.reset();
        pump();
        const auto text = std::filesystem::exists(log_) ? slurp(log_) : std::string();
        EXPECT_EQ(text, "") << "validation reported problems";
    }
    static void pump() {
        SDL_Event e;
        while (platform_->poll(e)) platform_->release(e);
    }

    // A window of w x h pixels and the presenter on it.
    void open(std::uint32_t w, std::uint32_t h, gpu::RendererOptions options = {}) {
        gfx::window::platform::WindowAttributes a;
        a.title = "gpu-frame-" + name_;
        a.width = w;
        a.height = h;
        a.vulkan = true;
        a.decorations = false;
        auto win = platform_->create_window(a);
        ASSERT_TRUE(win) << win.error();
        window_ = *win;
        // At the screen's origin, so that it stays on the screen (read back from there) when it grows.
        SDL_SetWindowPosition(SDL_GetWindowFromID(window_->id()), 0, 0);
        auto xw = display_.wait_for(a.title, 5s);
        ASSERT_TRUE(xw);
        xid_ = *xw;
        pump();
        if (!options.now) options.now = [this] { return clock_.t; };
        auto r = gpu::pipeline::create_renderer(window_, options);
        ASSERT_TRUE(r) << r.error();
        renderer_ = std::move(*r);
        w_ = w;
        h_ = h;
    }

    // The window's pixels once the device went idle and two reads agree.
    std::vector<std::uint32_t> shown() {
        renderer_->ctx->dfn.vkDeviceWaitIdle(renderer_->ctx->device);
        std::vector<std::uint32_t> last;
        // A loaded machine can take seconds to show the frame.
        const auto until = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < until) {
            int w = 0, h = 0;
            auto px = display_.pixels(xid_, w, h);
            if (px && static_cast<std::uint32_t>(w) == w_ && static_cast<std::uint32_t>(h) == h_) {
                if (*px == last) return last;
                last = std::move(*px);
            }
            std::this_thread::sleep_for(20ms);
        }
        return last;
    }

    std::vector<std::uint32_t> software(const Scene& s, std::uint32_t q) {
        std::vector<std::uint32_t> px(static_cast<std::size_t>(w_) * h_, gfx::scene::pack_clear(s.clear_colour));
        gfx::scene::render_into_scaled(s, px, w_, h_, q, 1);
        return px;
    }

    // Renders the scene through the presenter and compares with the software pixels.
    Diff compare(const Scene& s, std::uint32_t q, const std::string& tag) {
        auto shared = std::make_shared<const Scene>(s);
        auto r = renderer_->render(shared, w_, h_, q);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        const auto g = shown();
        const auto c = software(s, q);
        const Diff d = diff(g, c);
        last_gpu_ = g;
        last_cpu_ = c;
        last_tag_ = tag;
        return d;
    }
    void keep_failure() { write_failure(name_ + "-" + last_tag_, last_gpu_, last_cpu_, w_, h_); }

    std::string name_;
    std::filesystem::path log_;
    ManualClock clock_;
    xtest::Display display_;
    unsigned long xid_ = 0;
    std::uint32_t w_ = 0, h_ = 0;
    std::shared_ptr<gfx::window::platform::Window> window_;
    std::unique_ptr<gpu::GpuRenderer> renderer_;
    std::vector<std::uint32_t> last_gpu_, last_cpu_;
    std::string last_tag_;
    static inline std::unique_ptr<gfx::window::platform::Platform> platform_;
};

gfx::bitmap::Bitmap pattern(std::uint32_t w, std::uint32_t h, std::uint8_t salt, bool opaque = true) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 7 + salt);
            p[1] = static_cast<std::uint8_t>(y * 5 + salt * 3);
            p[2] = static_cast<std::uint8_t>((x ^ y) * 3);
            p[3] = opaque ? 255 : static_cast<std::uint8_t>(128 + (x & 127));
        }
    return *gfx::bitmap::Bitmap::from_rgba(w, h, std::move(px), opaque);
}

Scene rects_scene() {
    Scene s;
    s.clear_colour = {0.1f, 0.12f, 0.15f, 1};
    s.fill_rect({1, 1, 10, 3}, {0.9f, 0.2f, 0.1f, 1});
    s.fill_rect({5, 2, 12, 5}, {0.1f, 0.7f, 0.3f, 0.5f});
    s.border({2, 8, 14, 4}, {1, 1, 1, 1}, 0);
    s.border({20, 1, 10, 6}, {0.3f, 0.6f, 1, 0.75f}, 0);
    s.push_clip({22, 8, 8, 3});
    s.fill_rect({18, 7, 20, 10}, {1, 1, 0, 1});
    s.pop_clip();
    return s;
}

Scene polygon_scene(bool even_odd) {
    Scene s;
    s.clear_colour = {0, 0, 0, 1};
    gfx::scene::PathEls star{PathEl::move_to({4, 1}),  PathEl::line_to({7, 12}), PathEl::line_to({0.5f, 4}),
                             PathEl::line_to({8, 4}),  PathEl::line_to({1, 12}), PathEl::close()};
    if (even_odd)
        s.fill_path_even_odd(star, {1, 0.8f, 0.2f, 1});
    else
        s.fill_path(star, {1, 0.8f, 0.2f, 1});
    gfx::scene::PathEls tri{PathEl::move_to({12, 2}), PathEl::line_to({30, 5.3f}), PathEl::line_to({14.2f, 13}),
                            PathEl::close()};
    s.fill_path(tri, {0.2f, 0.5f, 1, 0.7f});
    s.stroke_path({PathEl::move_to({20, 1}), PathEl::line_to({34, 12})}, {1, 1, 1, 1}, 0.3f);
    return s;
}

Scene clip_path_scene() {
    Scene s;
    s.clear_colour = {0.05f, 0.05f, 0.05f, 1};
    s.push_clip_path({PathEl::move_to({2, 1}), PathEl::line_to({30, 2}), PathEl::line_to({16, 13}), PathEl::close()});
    s.fill_rect({0, 0, 40, 15}, {0.8f, 0.3f, 0.6f, 1});
    s.fill_rect({4, 3, 10, 3}, {0.2f, 0.9f, 0.4f, 0.6f});
    s.image({20, 4, 8, 4}, pattern(64, 64, 3));
    s.pop_clip();
    return s;
}

Scene mono_text_scene() {
    Scene s;
    s.clear_colour = {0.1f, 0.1f, 0.12f, 1};
    gfx::scene::cmd::Text t;
    t.text = "The quick brown fox {jumps} [over] 42!";
    t.pos = {1, 1};
    t.colour = {1, 1, 1, 1};
    s.commands.push_back(t);
    t.text = "bold and_under #$%";
    t.pos = {2, 3};
    t.colour = {0.9f, 0.8f, 0.2f, 1};
    t.bold = true;
    t.underline = true;
    s.commands.push_back(t);
    t.text = "italic ~^`|";
    t.pos = {3, 5};
    t.bold = false;
    t.underline = false;
    t.italic = true;
    t.colour = {0.4f, 0.8f, 1, 0.8f};
    s.commands.push_back(t);
    return s;
}

Scene images_scene(std::uint32_t q) {
    Scene s;
    s.clear_colour = {0.2f, 0.2f, 0.2f, 1};
    const float cw = 2.0f * static_cast<float>(q), ch = 4.0f * static_cast<float>(q);
    // 1:1: the rectangle in cells is exactly the bitmap's pixel size.
    s.image({1, 1, 64 / cw, 32 / ch}, pattern(64, 32, 1));
    s.image({12, 2, 48 / cw, 48 / ch}, pattern(48, 48, 9));
    return s;
}

}  // namespace


// Fixtures without anti-aliasing differences: every channel within 2.
TEST_F(Frame, ExactFixturesMatchTheSoftwarePresenter) {
    open(320, 240);
    struct Case {
        const char* tag;
        Scene scene;
        std::uint32_t q;
    };
    const Case cases[] = {
        {"rects", rects_scene(), 4},          {"rects-q6", rects_scene(), 6},
        {"nonzero", polygon_scene(false), 4}, {"evenodd", polygon_scene(true), 4},
        {"clip-path", clip_path_scene(), 4},  {"mono-q4", mono_text_scene(), 4},
        {"mono-q5", mono_text_scene(), 5},    {"images", images_scene(4), 4},
    };
    for (const auto& c : cases) {
        const Diff d = compare(c.scene, c.q, c.tag);
        EXPECT_LE(d.max, 2) << c.tag << ": " << d.over2 << " over 2, mean " << d.mean;
        if (d.max > 2) keep_failure();
    }
}




namespace {

std::uint16_t dm_sans() {
    static const std::uint16_t id = [] {
        std::ifstream in(std::string(GFX_FONT_CACHE) + "/dm-sans/DMSans_400Regular.ttf", std::ios::binary);
        std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        auto r = gfx::font::register_font(std::move(bytes));
        EXPECT_TRUE(r) << r.error();
        return r ? *r : std::uint16_t{0};
    }();
    return id;
}

// Smooth content (so that sampling differences stay small) as NV12 planes, flagged video.
gfx::bitmap::Bitmap video_nv12(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> y(std::size_t{w} * h), uv(std::size_t{w} * h / 2);
    for (std::uint32_t r = 0; r < h; ++r)
        for (std::uint32_t c = 0; c < w; ++c)
            y[std::size_t{r} * w + c] = static_cast<std::uint8_t>(16 + (c * 150 / w) + (r * 60 / h));
    for (std::uint32_t r = 0; r < h / 2; ++r)
        for (std::uint32_t c = 0; c < w / 2; ++c) {
            uv[(std::size_t{r} * (w / 2) + c) * 2] = static_cast<std::uint8_t>(100 + c * 40 / (w / 2));
            uv[(std::size_t{r} * (w / 2) + c) * 2 + 1] = static_cast<std::uint8_t>(150 - r * 30 / (h / 2));
        }
    auto b = *gfx::bitmap::Bitmap::from_nv12(w, h, std::move(y), std::move(uv));
    b.video = true;
    return b;
}

gfx::bitmap::Bitmap smooth(std::uint32_t w, std::uint32_t h, bool video) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 255 / w);
            p[1] = static_cast<std::uint8_t>(y * 255 / h);
            p[2] = static_cast<std::uint8_t>(128 + (x + y) % 64);
            p[3] = 255;
        }
    auto b = *gfx::bitmap::Bitmap::from_rgba(w, h, std::move(px), true);
    b.video = video;
    return b;
}

Scene rounded_scene() {
    Scene s;
    s.clear_colour = {0.95f, 0.95f, 0.97f, 1};
    s.rounded_rect({1, 1, 12, 4}, {0.2f, 0.4f, 0.9f, 1}, 0.5f);
    s.rounded_rect({15, 1, 6, 6}, {0.9f, 0.3f, 0.2f, 0.7f}, 5);
    s.border({1, 7, 14, 5}, {0.1f, 0.1f, 0.1f, 1}, 0.4f);
    s.border({18, 8, 16, 4}, {0.6f, 0.1f, 0.5f, 0.8f}, 0.25f);
    return s;
}

Scene shadow_scene() {
    Scene s;
    s.clear_colour = {1, 1, 1, 1};
    s.shadow({3, 3, 12, 4}, {0, 0, 0, 0.5f}, 0.5f, 1, 0.25f, 0.25f);
    s.rounded_rect({3, 3, 12, 4}, {1, 1, 1, 1}, 0.5f);
    s.shadow({20, 6, 10, 5}, {0.2f, 0.1f, 0.6f, 0.8f}, 0, 0, 0, 0);
    s.shadow({22, 1, 8, 2}, {0, 0, 0, 0.3f}, 0.25f, 2, 0, 0.5f);
    return s;
}

// Rounded shapes, a border, a shadow and rectangles on fractional rows crossing a clip path's edge.
Scene clipped_rounded_scene() {
    Scene s;
    s.clear_colour = {0.95f, 0.95f, 0.97f, 1};
    s.push_clip_path({PathEl::move_to({2, 1}), PathEl::line_to({30, 2}), PathEl::line_to({16, 13}), PathEl::close()});
    s.shadow({4, 2, 14, 5}, {0, 0, 0, 0.4f}, 0.5f, 1, 0.2f, 0.15f);
    s.rounded_rect({4, 2, 14, 5}, {0.2f, 0.4f, 0.9f, 1}, 0.5f);
    s.border({12, 4, 14, 6}, {0.1f, 0.1f, 0.1f, 1}, 0.4f);
    s.fill_rect({6, 8.3f, 20, 0.6f}, {0.8f, 0.2f, 0.2f, 0.8f});
    s.pop_clip();
    return s;
}

Scene scaled_images_scene() {
    Scene s;
    s.clear_colour = {0.2f, 0.2f, 0.2f, 1};
    s.image({1, 1, 10, 5}, smooth(50, 40, false));
    s.image({13, 2, 14, 9}, smooth(200, 90, false));
    return s;
}

Scene prop_text_scene() {
    Scene s;
    s.clear_colour = {0.1f, 0.1f, 0.12f, 1};
    // (Text below natural size is point-sampled down in software and filtered on the GPU:
    // those differ pixel by pixel by design and are left out here.)
    const float scales[] = {1, 1.25f, 1.5f, 2};
    float y = 0.5f;
    for (float sc : scales) {
        gfx::scene::cmd::Text t;
        t.text = "Proportional text, quickly: 0123 (WAVE)";
        t.pos = {0.5f, y};
        t.colour = {1, 1, 1, 1};
        t.font = dm_sans();
        t.scale = sc;
        s.commands.push_back(t);
        y += 2.2f * std::max(sc, 1.0f);
    }
    return s;
}

Scene video_scene(bool nv12) {
    Scene s;
    s.clear_colour = {0, 0, 0, 1};
    s.image({2, 1, 30, 12}, nv12 ? video_nv12(320, 180) : smooth(320, 180, true));
    return s;
}

// Anti-aliased fixtures: at most 2 % of pixels over 2, none over 128, mean difference at most 1.
TEST_F(Frame, AntiAliasedFixturesStayCloseToTheSoftwarePresenter) {
    open(480, 320);
    struct Case {
        const char* tag;
        Scene scene;
        std::uint32_t q;
    };
    const Case cases[] = {
        {"rounded", rounded_scene(), 4},     {"rounded-q5", rounded_scene(), 5},
        {"rounded-q6", rounded_scene(), 6}, {"rounded-q8", rounded_scene(), 8},
        {"shadows", shadow_scene(), 4},      {"clipped-rounded", clipped_rounded_scene(), 4},
        {"scaled-images", scaled_images_scene(), 4}, {"prop-text", prop_text_scene(), 4},
        {"prop-text-q6", prop_text_scene(), 6}, {"nv12-video", video_scene(true), 4},
        {"rgba-video", video_scene(false), 4},
    };
    for (const auto& c : cases) {
        const Diff d = compare(c.scene, c.q, c.tag);
        std::printf("%s: %.2f %% over 2, max %d, mean %.3f\n", c.tag, 100 * d.over2, d.max, d.mean);
        EXPECT_LE(d.over2, 0.02) << c.tag;
        EXPECT_LE(d.max, 128) << c.tag;
        EXPECT_LE(d.mean, 1.0) << c.tag;
        if (d.over2 > 0.02 || d.max > 128 || d.mean > 1.0 || std::getenv("GFX_KEEP_IMAGES")) keep_failure();
    }
}

// The benchmarks' 1080p UI scene (a clip path over cards with shadows, photos, rounded
// badges and borders): its top left at q = 4 as far as the test screen shows it, and whole at
// q = 2 (the same layout at half the pixels). Same bounds as the anti-aliased fixtures.
TEST_F(Frame, UiSceneStaysCloseToTheSoftwarePresenter) {
    const Scene ui = bench_scene::ui_scene();
    struct Case {
        const char* tag;
        std::uint32_t w, h, q;
    };
    const std::string base = name_;
    for (const Case& c : {Case{"ui-q4", 1280, 800, 4}, Case{"ui-q2", 960, 540, 2}}) {
        name_ = base + "-" + c.tag;  // a window of its own title, found by it
        open(c.w, c.h);
        const Diff d = compare(ui, c.q, c.tag);
        EXPECT_LE(d.over2, 0.02) << c.tag;
        EXPECT_LE(d.max, 128) << c.tag;
        EXPECT_LE(d.mean, 1.0) << c.tag;
        if (d.over2 > 0.02 || d.max > 128 || d.mean > 1.0 || std::getenv("GFX_KEEP_IMAGES")) keep_failure();
        std::printf("%s: %.2f %% over 2, max %d, mean %.3f\n", c.tag, 100 * d.over2, d.max, d.mean);
    }
}

Scene caret_scene(int step) {
    Scene s = mono_text_scene();
    s.fill_rect({static_cast<float>(2 + step), 7, 0.25f, 1}, {1, 1, 1, 1});
    return s;
}

// Unchanged scenes cost nothing; a moving caret redraws only around itself once each
// swap-chain image has been drawn, and always shows what the software presenter shows.
TEST_F(Frame, UnchangedFramesAndPartialRedraws) {
    gpu::RendererOptions o;
    o.context.wrap_device = [](gfx::window::gpu::DeviceFns&, gfx::window::gpu::SwapchainFns& sc) {
        AcquireHook::wrap(sc.vkAcquireNextImageKHR);
    };
    open(320, 240, o);
    auto first = std::make_shared<const Scene>(caret_scene(0));
    ASSERT_EQ(renderer_->render(first, w_, h_, 4), true);
    const int acquired = AcquireHook::calls;
    EXPECT_EQ(renderer_->render(first, w_, h_, 4), false);
    EXPECT_EQ(renderer_->render(std::make_shared<const Scene>(caret_scene(0)), w_, h_, 4), false);
    EXPECT_EQ(AcquireHook::calls, acquired) << "an unchanged frame touched the GPU";

    const std::size_t images = renderer_->framebuffers.size();
    for (int step = 1; step <= 10; ++step) {
        const Scene sc = caret_scene(step);
        const Diff d = compare(sc, 4, fmt::format("caret{}", step));
        EXPECT_LE(d.max, 2) << "frame " << step;
        if (d.max > 2) keep_failure();
        const auto rect = renderer_->last_render_rect;
        if (static_cast<std::size_t>(step) > images) {
            EXPECT_LT(std::uint64_t{rect.w} * rect.h, std::uint64_t{w_} * h_ / 4)
                << "frame " << step << " redrew " << rect.w << "x" << rect.h;
        }
    }
}


Scene many_rects(int n, float shade) {
    Scene s;
    s.clear_colour = {0, 0, 0, 1};
    for (int i = 0; i < n; ++i)
        s.fill_rect({static_cast<float>(i % 40), static_cast<float>((i / 40) % 15), 0.5f, 0.5f}, {shade, 0.5f, 0.5f, 1});
    return s;
}

// A window resized from 800 x 600 to 1024 x 768 rebuilds before acquiring and draws whole; a
// surface that stays 1024 x 768 while 1025 x 768 is asked for rebuilds once, not every frame.
TEST_F(Frame, ResizesRebuildOnceAndDrawWhole) {
    open(800, 600);
    Scene s = rects_scene();
    auto d = compare(s, 4, "800x600");
    EXPECT_LE(d.max, 2);
    const auto before = renderer_->rebuilds;
    SDL_Window* sw = SDL_GetWindowFromID(window_->id());
    ASSERT_NE(sw, nullptr);
    SDL_SetWindowSize(sw, 1024, 768);
    for (const auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
        pump();
        auto sz = display_.size(xid_);
        if (sz && sz->first == 1024 && sz->second == 768) break;
        std::this_thread::sleep_for(20ms);
    }
    w_ = 1024;
    h_ = 768;
    d = compare(s, 4, "1024x768");
    EXPECT_EQ(renderer_->rebuilds, before + 1);
    EXPECT_EQ(renderer_->last_render_rect, (gpu::PixelRect{0, 0, 1024, 768}));
    EXPECT_LE(d.max, 2);
    if (d.max > 2) keep_failure();

    s.fill_rect({3, 3, 1, 1}, {1, 1, 1, 1});
    ASSERT_TRUE(renderer_->render(std::make_shared<const Scene>(s), 1025, 768, 4));
    EXPECT_EQ(renderer_->rebuilds, before + 2);
    EXPECT_EQ(renderer_->ctx->swapchain.width, 1024u);
    for (int k = 0; k < 3; ++k) {
        s.fill_rect({4.0f + static_cast<float>(k), 3, 1, 1}, {1, 1, 1, 1});
        ASSERT_TRUE(renderer_->render(std::make_shared<const Scene>(s), 1025, 768, 4));
    }
    EXPECT_EQ(renderer_->rebuilds, before + 2) << "a stuck extent rebuilt again";
}

// Out of date at acquisition: the frame answers true, the next rebuilds and draws whole.
// A lost surface is made again from the window and the frame drawn whole; when that
// fails, the frame says why.
TEST_F(Frame, OutOfDateAndLostSurfaces) {
    static bool refuse_present = false;
    refuse_present = false;
    using SupportHook = Hook<5, PFN_vkGetPhysicalDeviceSurfaceSupportKHR>;
    gpu::RendererOptions o;
    o.context.wrap_device = [](gfx::window::gpu::DeviceFns&, gfx::window::gpu::SwapchainFns& sc) {
        AcquireHook::wrap(sc.vkAcquireNextImageKHR);
    };
    o.context.wrap_instance = [](gfx::window::gpu::InstanceFns&, gfx::window::gpu::SurfaceFns& sf) {
        SupportHook::real = reinterpret_cast<void*>(sf.vkGetPhysicalDeviceSurfaceSupportKHR);
        sf.vkGetPhysicalDeviceSurfaceSupportKHR = [](VkPhysicalDevice p, std::uint32_t f, VkSurfaceKHR s,
                                                     VkBool32* ok) -> VkResult {
            const VkResult r =
                reinterpret_cast<PFN_vkGetPhysicalDeviceSurfaceSupportKHR>(SupportHook::real)(p, f, s, ok);
            if (refuse_present) *ok = VK_FALSE;
            return r;
        };
    };
    open(320, 240, o);
    ASSERT_TRUE(renderer_->render(std::make_shared<const Scene>(rects_scene()), w_, h_, 4));

    AcquireHook::fail_next(VK_ERROR_OUT_OF_DATE_KHR);
    const auto rebuilds = renderer_->rebuilds;
    EXPECT_EQ(renderer_->render(std::make_shared<const Scene>(caret_scene(1)), w_, h_, 4), true);
    EXPECT_TRUE(renderer_->forced);
    auto d = compare(caret_scene(2), 4, "after-out-of-date");
    EXPECT_EQ(renderer_->rebuilds, rebuilds + 1);
    EXPECT_EQ(renderer_->last_render_rect, (gpu::PixelRect{0, 0, w_, h_}));
    EXPECT_LE(d.max, 2);

    AcquireHook::fail_next(VK_ERROR_SURFACE_LOST_KHR);
    EXPECT_EQ(renderer_->render(std::make_shared<const Scene>(caret_scene(3)), w_, h_, 4), true);
    EXPECT_TRUE(renderer_->surface_lost);
    EXPECT_EQ(renderer_->surface_size(), std::nullopt);
    d = compare(caret_scene(4), 4, "recovered");
    EXPECT_EQ(renderer_->surface_recoveries, 1u);
    EXPECT_FALSE(renderer_->surface_lost);
    EXPECT_EQ(renderer_->last_render_rect, (gpu::PixelRect{0, 0, w_, h_}));
    EXPECT_LE(d.max, 2);
    if (d.max > 2) keep_failure();
    EXPECT_TRUE(renderer_->surface_size().has_value());

    AcquireHook::fail_next(VK_ERROR_SURFACE_LOST_KHR);
    EXPECT_EQ(renderer_->render(std::make_shared<const Scene>(caret_scene(5)), w_, h_, 4), true);
    refuse_present = true;
    auto failed = renderer_->render(std::make_shared<const Scene>(caret_scene(6)), w_, h_, 4);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "surface lost: the queue family cannot present to the new surface");
    refuse_present = false;
    renderer_->release();
}

// A device lost at submission ends the frame with its text; release still completes.
TEST_F(Frame, DeviceLostAtSubmit) {
    gpu::RendererOptions o;
    o.context.wrap_device = [](gfx::window::gpu::DeviceFns& d, gfx::window::gpu::SwapchainFns&) {
        SubmitHook::wrap(d.vkQueueSubmit);
    };
    open(160, 120, o);
    ASSERT_TRUE(renderer_->render(std::make_shared<const Scene>(rects_scene()), w_, h_, 4));
    SubmitHook::fail_next(VK_ERROR_DEVICE_LOST);
    auto r = renderer_->render(std::make_shared<const Scene>(caret_scene(1)), w_, h_, 4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "submit: ERROR_DEVICE_LOST");
    renderer_->release();
    EXPECT_TRUE(renderer_->released);
    EXPECT_EQ(renderer_->pipeline, VK_NULL_HANDLE);
}

// Vertex and index buffers grow by powers of two and shrink only after a whole
// 10-second interval of smaller frames (on a manual clock).
TEST_F(Frame, GeometryBuffersGrowAndShrink) {
    open(320, 240);
    EXPECT_EQ(renderer_->res.vertex.capacity, 65536u);
    ASSERT_TRUE(renderer_->render(std::make_shared<const Scene>(many_rects(17'500, 0.1f)), w_, h_, 4));
    EXPECT_EQ(renderer_->geometry.vertices.size(), 70'000u);
    EXPECT_EQ(renderer_->res.vertex.capacity, 4'194'304u);
    EXPECT_EQ(renderer_->res.index.capacity, 524'288u);
    float shade = 0.2f;
    auto small_frame = [&] {
        shade += 0.01f;
        ASSERT_TRUE(renderer_->render(std::make_shared<const Scene>(many_rects(481, shade)), w_, h_, 4));
        EXPECT_EQ(renderer_->geometry.vertices.size() * 52, 100'048u);
    };
    small_frame();
    clock_.t += 10s;
    small_frame();  // the interval held the big frame: nothing shrinks yet
    EXPECT_EQ(renderer_->res.vertex.capacity, 4'194'304u);
    clock_.t += 5s;
    small_frame();
    EXPECT_EQ(renderer_->res.vertex.capacity, 4'194'304u);
    clock_.t += 5s;
    small_frame();
    EXPECT_EQ(renderer_->res.vertex.capacity, 131'072u);
    EXPECT_EQ(renderer_->res.index.capacity, 131'072u);
    const Diff d = compare(many_rects(481, 0.9f), 4, "after-shrink");
    EXPECT_LE(d.max, 2);
}

gpu::tessellate::QuadVertex vtx(float x, float y, Rgba c, float tex, std::array<float, 4> extra = {},
                                std::array<float, 2> uv = {}) {
    return {{x, y}, {uv[0], uv[1]}, {c.r, c.g, c.b, c.a}, tex, {extra[0], extra[1], extra[2], extra[3]}};
}

void add_quad(gpu::tessellate::FrameGeometry& g, float x0, float y0, float x1, float y1, Rgba c, float tex,
              std::array<float, 4> extra = {}, std::array<float, 2> uv = {}) {
    const auto b = static_cast<std::uint32_t>(g.vertices.size());
    g.vertices.push_back(vtx(x0, y0, c, tex, extra, uv));
    g.vertices.push_back(vtx(x1, y0, c, tex, extra, uv));
    g.vertices.push_back(vtx(x1, y1, c, tex, extra, uv));
    g.vertices.push_back(vtx(x0, y1, c, tex, extra, uv));
    for (std::uint32_t k : {b, b + 1, b + 2, b, b + 2, b + 3}) g.indices.push_back(k);
}

void one_batch(gpu::tessellate::FrameGeometry& g, float w, float h) {
    g.batches.assign(1, {{0, 0, w, h}, 0, static_cast<std::uint32_t>(g.indices.size())});
}

// Hand-written vertices straight through the pipeline into a 64 x 32 window.
TEST_F(Frame, ShaderBranches) {
    open(64, 32);
    auto& g = renderer_->geometry;
    // in_tex either side of each midpoint: glyph (the atlas's covered cell at uv 0), image,
    // shadow (inside its rectangle), RGBA video, NV12. With no image atlas and no video,
    // bindings 2 to 5 sample transparent black: those columns keep the clear colour, and NV12
    // of zero planes is black.
    const float codes[8] = {0.49f, 0.51f, 1.49f, 1.51f, 2.49f, 2.51f, 3.49f, 3.51f};
    // (NV12 of zero planes: Y' < 0, U = V = -128 leave only green, 77.)
    const std::uint32_t want[8] = {0xFF0000, 0x0000FF, 0x0000FF, 0xFF0000, 0xFF0000, 0x0000FF, 0x0000FF, 0x004D00};
    for (int i = 0; i < 8; ++i) {
        const float x0 = static_cast<float>(i * 8);
        add_quad(g, x0, 0, x0 + 8, 32, {1, 0, 0, 1}, codes[i], {32, 16, 64, 64});
    }
    one_batch(g, 64, 32);
    ASSERT_TRUE(renderer_->draw_geometry({0, 0, 1, 1}));
    auto px = shown();
    ASSERT_EQ(px.size(), 64u * 32u);
    for (int i = 0; i < 8; ++i)
        for (int x : {i * 8 + 1, i * 8 + 6}) EXPECT_EQ(px[16 * 64 + x], want[i]) << "in_tex " << codes[i];

    // A shadow's edge: full colour where the distance is 0, the blur beyond, discarded under 0.003.
    g.vertices.clear();
    g.indices.clear();
    add_quad(g, 0, 0, 64, 32, {1, 1, 1, 1}, 2.0f, {32.5f, 16, 8, 8}, {0, 2});
    one_batch(g, 64, 32);
    ASSERT_TRUE(renderer_->draw_geometry({0, 0, 0, 1}));
    px = shown();
    ASSERT_EQ(px.size(), 64u * 32u);
    auto red = [&](int x) { return static_cast<int>((px[16 * 64 + x] >> 16) & 255); };
    EXPECT_EQ(red(40), 255);                                      // centre 40.5: on the edge
    EXPECT_NEAR(red(42), 255.0 * std::exp(-4.0 / 8.0), 1.5);      // distance 2
    EXPECT_NEAR(red(46), 255.0 * std::exp(-36.0 / 8.0), 1.0);     // distance 6: cov 0.011
    EXPECT_EQ(red(47), 0);                                        // distance 7: cov 0.0022, discarded

    // Past the midpoint 4.5, a rounded rectangle (centre 32, 16, half size 7.75, radius 0): a fill
    // (in_uv.y < 0) covers 0.5 - distance at the pixel centre, a border of half-width in_uv.y
    // that plus 0.5 - |distance|. Below it, NV12 (of zero planes: green 77).
    struct Rounded {
        float tex, half_width;
        int expect[5];  // red at x = 37..41 (distances -2.25, -1.25, -0.25, 0.75, 1.75)
    };
    for (const Rounded& c : {Rounded{4.51f, -1.0f, {255, 255, 191, 0, 0}}, Rounded{5.0f, 1.0f, {0, 64, 255, 191, 0}}}) {
        g.vertices.clear();
        g.indices.clear();
        add_quad(g, 0, 0, 64, 32, {1, 1, 1, 1}, c.tex, {32, 16, 7.75f, 7.75f}, {0, c.half_width});
        one_batch(g, 64, 32);
        ASSERT_TRUE(renderer_->draw_geometry({0, 0, 0, 1}));
        px = shown();
        ASSERT_EQ(px.size(), 64u * 32u);
        for (int k = 0; k < 5; ++k) EXPECT_NEAR(red(37 + k), c.expect[k], 1) << "in_tex " << c.tex << " x " << 37 + k;
    }
    g.vertices.clear();
    g.indices.clear();
    add_quad(g, 0, 0, 64, 32, {1, 1, 1, 1}, 4.49f, {32, 16, 7.75f, 7.75f}, {0, -1});
    one_batch(g, 64, 32);
    ASSERT_TRUE(renderer_->draw_geometry({0, 0, 0, 1}));
    px = shown();
    ASSERT_EQ(px.size(), 64u * 32u);
    EXPECT_EQ(px[16 * 64 + 39], 0x004D00u);

    // NV12: limited-range black and white.
    for (std::uint8_t y : {std::uint8_t{16}, std::uint8_t{235}}) {
        std::vector<std::uint8_t> luma(4, y), chroma(2, 128);
        auto bm = *gfx::bitmap::Bitmap::from_nv12(2, 2, luma, chroma);
        bm.video = true;
        const gfx::bitmap::Bitmap* list[1] = {&bm};
        ASSERT_TRUE(gfx::window::gpu::renderer::texture::prepare_frame_textures(renderer_->res.textures,
                                                                                 renderer_->dev, list));
        const auto vb = gfx::window::gpu::renderer::texture::video_binding(renderer_->res.textures);
        ASSERT_EQ(vb.kind, gfx::window::gpu::renderer::texture::VideoKind::Nv12);
        g.vertices.clear();
        g.indices.clear();
        add_quad(g, 0, 0, 64, 32, {1, 1, 1, 1}, 4.0f, {vb.left, vb.top, vb.right, vb.bottom}, {0.5f, 0.5f});
        one_batch(g, 64, 32);
        ASSERT_TRUE(renderer_->draw_geometry({0.5f, 0.5f, 0.5f, 1}));
        px = shown();
        ASSERT_EQ(px.size(), 64u * 32u);
        EXPECT_EQ(px[16 * 64 + 20], y == 16 ? 0x000000u : 0xFFFFFFu) << "Y " << int{y};
    }
}


Scene text_scene(const std::string& text) {
    Scene s;
    s.clear_colour = {0, 0, 0, 1};
    gfx::scene::cmd::Text t;
    t.text = text;
    t.pos = {1, 1};
    t.colour = {1, 1, 1, 1};
    s.commands.push_back(t);
    return s;
}

// The atlas on the device: ASCII never rebuilds it, a new character once, a zoom change
// once; a texture that cannot be made keeps the old atlas whole; past the texture limit
// the frame's own characters are kept as far as they fit, and that is said once.
TEST_F(Frame, GlyphAtlasUpkeep) {
    gpu::RendererOptions o;
    o.context.wrap_device = [](gfx::window::gpu::DeviceFns& d, gfx::window::gpu::SwapchainFns&) {
        ImageHook::wrap(d.vkCreateImage);
    };
    o.max_image_dimension = 4096;
    open(320, 240, o);
    auto& atlas = renderer_->res.glyphs;
    ASSERT_TRUE(renderer_->render(std::make_shared<const Scene>(text_scene("plain ASCII ~ only")), w_, h_, 4));
    EXPECT_EQ(atlas.rebuilds, 0u);
    ASSERT_TRUE(renderer_->render(std::make_shared<const Scene>(text_scene("caf\xC3\xA9")), w_, h_, 4));
    EXPECT_EQ(atlas.rebuilds, 1u);
    EXPECT_EQ(atlas.record.chars.size(), 96u);
    ASSERT_TRUE(renderer_->render(std::make_shared<const Scene>(text_scene("caf\xC3\xA9 ")), w_, h_, 4));
    EXPECT_EQ(atlas.rebuilds, 1u);
    const Diff d = compare(text_scene("caf\xC3\xA9 !"), 5, "q5");
    EXPECT_EQ(atlas.rebuilds, 2u);
    EXPECT_EQ(atlas.record.q, 5u);
    EXPECT_LE(d.max, 2);

    // A failed texture: the error ends the frame, the old texture and lists stay.
    const VkImage before = atlas.texture.image;
    const auto chars = atlas.record.chars;
    ImageHook::fail_next(VK_ERROR_OUT_OF_DEVICE_MEMORY);
    auto failed = renderer_->render(std::make_shared<const Scene>(text_scene("\xC3\xB1")), w_, h_, 5);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to create image: ERROR_OUT_OF_DEVICE_MEMORY");
    EXPECT_EQ(atlas.texture.image, before);
    EXPECT_EQ(atlas.record.chars, chars);
    EXPECT_EQ(atlas.record.q, 5u);
    renderer_->release();
}

// A scene whose only image is a video, then scenes without images: the video's textures are
// destroyed, and bindings 3 to 5 go back to the placeholder rather than naming them (the
// validation log, checked after every test, stays empty).
TEST_F(Frame, VideoOnlySceneThenNoImages) {
    open(320, 240);
    for (bool nv12 : {true, false}) {
        SCOPED_TRACE(nv12);
        ASSERT_TRUE(renderer_->render(std::make_shared<const Scene>(video_scene(nv12)), w_, h_, 4));
        ASSERT_TRUE(renderer_->render(std::make_shared<const Scene>(text_scene("no images")), w_, h_, 4));
        ASSERT_TRUE(renderer_->render(std::make_shared<const Scene>(text_scene("still none")), w_, h_, 4));
        EXPECT_EQ(renderer_->res.textures.video.kind, gfx::window::gpu::renderer::texture::VideoKind::None);
    }
    renderer_->release();
}

TEST_F(Frame, GlyphAtlasHeightLimit) {
    gpu::RendererOptions o;
    o.max_image_dimension = 4096;
    open(320, 240, o);
    std::string cjk;
    for (char32_t c = 0x4E00; c < 0x4E00 + 400; ++c) {
        cjk += static_cast<char>(0xE0 | (c >> 12));
        cjk += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        cjk += static_cast<char>(0x80 | (c & 0x3F));
    }
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(renderer_->render(std::make_shared<const Scene>(text_scene(cjk)), w_, h_, 24));
    ASSERT_TRUE(renderer_->render(std::make_shared<const Scene>(text_scene(cjk + "x")), w_, h_, 23));
    // The same text again (moved, so the frame is drawn): what the limit cut is remembered, so
    // nothing is rebuilt or uploaded.
    const auto rebuilds = renderer_->res.glyphs.rebuilds;
    const VkImage image = renderer_->res.glyphs.texture.image;
    Scene moved = text_scene(cjk + "x");
    std::get<gfx::scene::cmd::Text>(moved.commands.back().payload).pos = {2, 3};
    ASSERT_TRUE(renderer_->render(std::make_shared<const Scene>(moved), w_, h_, 23));
    EXPECT_EQ(renderer_->res.glyphs.rebuilds, rebuilds);
    EXPECT_EQ(renderer_->res.glyphs.texture.image, image);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string line = "gfx: glyph atlas limit 4096 px reached \u2014 some text is not drawn\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line), err.rfind(line)) << "said more than once";
    EXPECT_LE(renderer_->res.glyphs.record.height, 4096u);
    EXPECT_LT(renderer_->res.glyphs.record.chars.size(), 495u);
    // Fewer characters, all of them cut before: a new rebuild, which now holds them.
    const std::string few = cjk.substr(cjk.size() - 30);
    ASSERT_TRUE(renderer_->render(std::make_shared<const Scene>(text_scene(few)), w_, h_, 23));
    EXPECT_EQ(renderer_->res.glyphs.rebuilds, rebuilds + 1);
    EXPECT_TRUE(renderer_->res.glyphs.record.slots.slots.contains(char32_t{0x4E00 + 399}));
}

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/gfx-gpu-frame-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (!dir) return 2;
    g_dir = dir;
    ::setenv("XDG_RUNTIME_DIR", dir, 1);
    ::setenv("VK_ICD_FILENAMES", GFX_LVP_ICD, 1);
    ::setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
    ::setenv("VK_LAYER_SETTINGS_PATH", (g_dir / "vk_layer_settings.txt").c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return rc;
}
