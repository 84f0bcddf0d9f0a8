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
        for (int i = 0; i < 50; ++i) {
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
