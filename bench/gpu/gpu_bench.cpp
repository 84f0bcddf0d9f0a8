// gpu_bench: run by hand. The 1080p UI scene of bench/gfx through both presenters in one run,
// each on a 1920 x 1080 window of a private Xvfb (-screen 0 1920x1080x24):
//   full frame (the clear colour changes: everything redrawn), a caret change, unchanged;
// and apart, the GPU side's CPU work (glyph and image atlases, tessellation, upload), its
// vertex count and a glyph atlas rebuild at q = 24. GPU frames are timed to the frame fence
// (CPU side and device), with the acquisition and the driver's presentation apart, and also whole.
// The two presenters draw frame by frame in turns, the X server settled between frames.
// Targets on lavapipe (a CPU rasteriser): full frame <= 1.5 x software, CPU work <= 0.25 x the
// software full frame, unchanged <= 0.05 ms. A hardware device gets the same run (target
// <= 0.2 x); without one the program says "no hardware device".

#include <SDL2/SDL.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/timing.hpp"
#include "common/process.hpp"
#include "gfx/window/cpu.hpp"
#include "gfx/window/sdl.hpp"
#include "ui_scene.hpp"
#include "window/gpu/renderer/gpu.hpp"
// Last: its macros (None, Bool) would clash with the names above.
#include <X11/Xlib.h>

using namespace std::chrono_literals;
using gfx::scene::Scene;
using gfx::scene::SharedScene;
namespace gpu = gfx::window::gpu;

namespace {

constexpr std::uint32_t kW = 1920, kH = 1080, kQ = 4;
constexpr int kRuns = 7;

SharedScene variant(const Scene& base, int caret, float clear) {
    Scene s = base;
    s.clear_colour.r = clear;
    s.fill_rect({40.0f + static_cast<float>(caret), 66, 0.25f, 1}, {0, 0, 0, 1});
    return std::make_shared<const Scene>(std::move(s));
}

// The timed frames of one presenter: the whole call (to the fence), and for the GPU presenter
// its parts: the CPU side from the acquired image to the submission, the device from the
// submission to the frame fence, and the presentation and acquisition around them. What the
// whole call holds beyond these is the window system's: the surface query before acquiring
// answers only once the X server has taken in the previous frame.
struct Samples {
    std::vector<double> total, acquire, present, gpu, prepare;
    bool parts = false;
    void add(double t, const gpu::GpuRenderer* g) {
        total.push_back(t);
        parts = g != nullptr;
        if (!g) return;
        acquire.push_back(g->last_times.acquire_ms);
        present.push_back(g->last_times.present_ms);
        gpu.push_back(g->last_times.gpu_ms);
        prepare.push_back(g->last_times.prepare_ms);
        drawn_.push_back(g->last_times.prepare_ms + g->last_times.gpu_ms);
    }
    // To the frame fence: the presenter's own work (the whole call without parts).
    const std::vector<double>& drawn() const { return parts ? drawn_ : total; }
    std::vector<double> drawn_;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double best(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

struct Presenter {
    gfx::window::Renderer* r;
    gpu::GpuRenderer* g;  // null: the software presenter
    std::function<void()> fence;
};

// The two presenters frame by frame in turns (software, then GPU), so that a busy machine
// slows both alike: each frame kind's samples for both. Between frames (untimed) the X server
// is let take in what was sent to it, so that neither presenter's frame waits for the other's
// presentation (lavapipe sends each frame whole through the socket).
struct Pair {
    Samples soft, gpu;
};
Display* g_settle_display = nullptr;
void settle() {
    if (g_settle_display) XSync(g_settle_display, False);
    std::this_thread::sleep_for(15ms);
    if (g_settle_display) XSync(g_settle_display, False);
}
Pair round_robin(int runs, int warmup, Presenter& a, Presenter& b,
                 const std::function<void(gfx::window::Renderer&, int)>& frame, bool fence = true) {
    Pair p;
    int k = 0;
    for (int i = 0; i < runs + warmup; ++i) {
        ++k;
        for (Presenter* x : {&a, &b}) {
            const auto t0 = std::chrono::steady_clock::now();
            frame(*x->r, k);
            if (fence) x->fence();
            const double t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            if (i >= warmup) (x == &a ? p.soft : p.gpu).add(t, x->g);
            settle();
        }
    }
    return p;
}

struct Figures {
    Pair full, caret, unchanged;
};

Figures measure(Presenter& soft, Presenter& gpu_p, const Scene& base) {
    Figures f;
    for (Presenter* x : {&soft, &gpu_p})
        if (auto first = x->r->render(variant(base, 5, 0.5f), kW, kH, kQ); !first) {
            std::fprintf(stderr, "gpu_bench: render: %s\n", first.error().c_str());
            std::exit(1);
        }
    const SharedScene a = variant(base, 0, 0.96f), b = variant(base, 0, 0.95f);
    f.full = round_robin(kRuns, 2, soft, gpu_p, [&](gfx::window::Renderer& r, int k) {
        (void)r.render(k % 2 ? a : b, kW, kH, kQ);
    });
    const SharedScene c0 = variant(base, 0, 0.96f), c1 = variant(base, 1, 0.96f);
    f.caret = round_robin(kRuns * 2, 4, soft, gpu_p, [&](gfx::window::Renderer& r, int k) {
        (void)r.render(k % 2 ? c1 : c0, kW, kH, kQ);
    });
    // Nothing is submitted for an unchanged frame: no fence to wait for.
    f.unchanged = round_robin(
        kRuns * 20, 2, soft, gpu_p, [&](gfx::window::Renderer& r, int) { (void)r.render(c0, kW, kH, kQ); }, false);
    return f;
}

std::shared_ptr<gfx::window::platform::Window> window(gfx::window::platform::Platform& p, const char* title, bool vk) {
    gfx::window::platform::WindowAttributes a;
    a.title = title;
    a.width = kW;
    a.height = kH;
    a.decorations = false;
    a.vulkan = vk;
    auto w = p.create_window(a);
    if (!w) {
        std::fprintf(stderr, "gpu_bench: window: %s\n", w.error().c_str());
        std::exit(1);
    }
    SDL_SetWindowPosition(SDL_GetWindowFromID((*w)->id()), 0, 0);
    return *w;
}

void gpu_run(gfx::window::platform::Platform& p, const Scene& base, Presenter& soft, const char* label,
             double target) {
    auto win = window(p, label, true);
    const auto creating = std::chrono::steady_clock::now();
    auto made = gpu::pipeline::create_renderer(win);
    const double creation = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - creating).count();
    if (!made) {
        std::printf("%s: renderer unavailable: %s\n", label, made.error().c_str());
        return;
    }
    auto& r = **made;
    Presenter gp{&r, &r, [&] { r.ctx->dfn.vkWaitForFences(r.ctx->device, 1, &r.ctx->frame_fence, VK_TRUE, UINT64_MAX); }};
    r.fence_before_present = true;
    const Figures f = measure(soft, gp, base);
    r.fence_before_present = false;

    // The CPU side of a changed frame, step by step, on the renderer's own state.
    const SharedScene s = variant(base, 3, 0.96f);
    const double atlases = bench::median_ms(kRuns, [&] {
        const auto req = gpu::glyph_requests(*s);
        (void)gpu::update_glyph_atlas(r.res.glyphs, r.dev, kQ, req, {});
        std::vector<const gfx::bitmap::Bitmap*> bms;
        for (const auto& c : s->commands)
            if (const auto* im = c.get<gfx::scene::cmd::Image>()) bms.push_back(&im->bitmap);
        (void)gpu::renderer::texture::prepare_frame_textures(r.res.textures, r.dev, bms);
    });
    const auto& atlas = r.res.textures.atlas;
    const gpu::tessellate::ImageAtlasView view{&atlas.map, std::max(atlas.texture.width, 1u),
                                               std::max(atlas.texture.height, 1u)};
    const auto video = gpu::renderer::texture::video_binding(r.res.textures);
    const double tess = bench::median_ms(kRuns, [&] {
        gpu::tessellate::tessellate_scene(*s, kW, kH, kQ, r.res.glyphs.record, view, video, r.geometry);
    });
    const std::size_t vertices = r.geometry.vertices.size();
    const std::size_t runs = r.geometry.runs.size();
    const double upload = bench::median_ms(kRuns, [&] { (void)gpu::upload_geometry(r); });
    const double cpu_work = atlases + tess + upload;

    // A glyph atlas rebuild at q = 24 (printable ASCII, the rebuild's own upload included).
    int flip = 0;
    gpu::GlyphRequests req;
    req.chars = gfx::font::printable_ascii();
    const double rebuild = bench::median_ms(5, [&] {
        (void)gpu::update_glyph_atlas(r.res.glyphs, r.dev, ++flip % 2 ? 24 : 23, req, [&](const auto& t) {
            r.write_binding(1, t);
        });
    });

    // First line: the presenter's own work to the frame fence (CPU side and device), against the
    // software presenter's whole frame taken in turns with it: medians, then the best of each.
    // Second: the GPU presenter's whole call, with the driver's presentation (without DRI3, as on
    // Xvfb, lavapipe sends each frame whole through the X socket) and the window system's waits.
    auto line = [&](const char* name, const Pair& pr, bool with_target) {
        const Samples& gs = pr.gpu;
        const Samples& cs = pr.soft;
        const double gm = median(gs.drawn()), cm = median(cs.total), gb = best(gs.drawn()), cb = best(cs.total);
        std::printf("%-30s gpu %8.3f ms  software %8.3f ms  ratio %5.2f   (best %.3f / %.3f: %5.2f)", name, gm, cm,
                    gm / cm, gb, cb, gb / cb);
        if (with_target) std::printf("   target <= %.2f", target);
        std::printf("\n%-30s gpu %8.3f ms  (CPU %.3f, device %.3f; present %.3f, acquire %.3f)   ratio %5.2f\n",
                    "  with present", median(gs.total), median(gs.prepare), median(gs.gpu), median(gs.present),
                    median(gs.acquire), median(gs.total) / cm);
    };
    line("full frame (to the fence)", f.full, true);
    line("caret change (to the fence)", f.caret, false);
    std::printf("%-30s gpu %8.4f ms  software %8.4f ms  target <= 0.05 ms\n", "unchanged", median(f.unchanged.gpu.total),
                median(f.unchanged.soft.total));
    const double soft_full = median(f.full.soft.total);
    std::printf("%-30s %8.3f ms (atlases %.3f, tessellation %.3f, upload %.3f)   / software full %5.2f   target <= 0.25\n",
                "GPU side CPU work", cpu_work, atlases, tess, upload, cpu_work / soft_full);
    std::printf("%-30s %zu (%zu draw runs)\n", "vertices", vertices, runs);
    std::printf("%-30s %8.3f ms\n", "glyph atlas rebuild at q = 24", rebuild);
    std::printf("%-30s %8.3f ms\n", "renderer creation", creation);
    r.release();
}

bool hardware_device() {
    ::unsetenv("VK_ICD_FILENAMES");
    auto loader = gpu::load_loader();
    if (!loader) return false;
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    VkInstance inst{};
    bool found = false;
    if (loader->vkCreateInstance(&info, nullptr, &inst) == VK_SUCCESS) {
        const auto fns = gpu::load_instance_fns(*loader, inst);
        std::uint32_t n = 0;
        fns.vkEnumeratePhysicalDevices(inst, &n, nullptr);
        std::vector<VkPhysicalDevice> devs(n);
        fns.vkEnumeratePhysicalDevices(inst, &n, devs.data());
        for (auto d : devs) {
            VkPhysicalDeviceProperties p{};
            fns.vkGetPhysicalDeviceProperties(d, &p);
            if (p.deviceType != VK_PHYSICAL_DEVICE_TYPE_CPU) found = true;
        }
        fns.vkDestroyInstance(inst, nullptr);
    }
    gpu::unload_loader(*loader);
    return found;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A private X server of the benchmark's own size, on the first free display from :70.
    std::optional<common::process::Child> xvfb;
    for (int n = 70; n < 100 && !xvfb; ++n) {
        const std::string socket = fmt::format("/tmp/.X11-unix/X{}", n), display = fmt::format(":{}", n);
        if (std::filesystem::exists(socket) || std::filesystem::exists(fmt::format("/tmp/.X{}-lock", n))) continue;
        auto c = common::process::Command("Xvfb")
                     .args({display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"})
                     .stdout_to(common::process::Stdio::Null)
                     .stderr_to(common::process::Stdio::Null)
                     .spawn();
        if (!c) continue;
        for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(20ms);
        // A server that could not take the display has ended: try the next one.
        if (auto st = c->try_wait(); !st || st->has_value() || !std::filesystem::exists(socket)) continue;
        ::setenv("DISPLAY", display.c_str(), 1);
        xvfb = std::move(*c);
    }
    if (!xvfb) {
        std::fprintf(stderr, "gpu_bench: no Xvfb\n");
        return 1;
    }
    char tmpl[] = "/tmp/gpu-bench-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (!dir) return 1;
    ::setenv("XDG_RUNTIME_DIR", dir, 1);
    ::setenv("VK_ICD_FILENAMES", GPU_BENCH_LVP_ICD, 1);
    ::setenv("SDL_VIDEODRIVER", "x11", 1);

    auto platform = gfx::window::sdl::create_platform();
    if (!platform) {
        std::fprintf(stderr, "gpu_bench: %s\n", platform.error().c_str());
        return 1;
    }
    g_settle_display = XOpenDisplay(nullptr);
    const Scene base = bench_scene::ui_scene();
    std::printf("1080p UI scene: %zu commands\n", base.commands.size());
    auto soft_win = window(**platform, "gpu-bench-cpu", false);
    auto soft_r = gfx::window::cpu::create(soft_win);
    if (!soft_r) {
        std::fprintf(stderr, "gpu_bench: %s\n", soft_r.error().c_str());
        return 1;
    }
    Presenter soft{soft_r->get(), nullptr, [] {}};
    std::printf("-- lavapipe\n");
    gpu_run(**platform, base, soft, "gpu-bench-lavapipe", 1.5);
    std::printf("-- hardware\n");
    if (hardware_device())
        gpu_run(**platform, base, soft, "gpu-bench-hardware", 0.2);
    else
        std::printf("no hardware device\n");
    soft_r->reset();
    soft_win.reset();
    if (g_settle_display) XCloseDisplay(g_settle_display);
    platform->reset();
    // SIGTERM lets the server remove its socket and lock file, so the display is free again.
    const pid_t xpid = xvfb->release_pid();
    ::kill(xpid, SIGTERM);
    ::waitpid(xpid, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
