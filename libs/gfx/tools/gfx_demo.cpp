// gfx-demo [--cpu | --gpu [--no-fallback] | --tui [--hostile-text]] [--scene SCENE.json] [--events-log FILE]
// Shows the built-in demo scene (or a gfx-render scene file) in a window with a
// blinking caret, through the scripted runtime. --events-log appends every
// frame's input as one JSON line. Without --cpu the GPU presenter (--gpu) is tried
// first and the software presenter is its fallback; --no-fallback runs the GPU
// presenter alone. --tui shows the scene in the
// terminal instead, with a status line of the last input; --hostile-text adds a
// line of text full of terminal control sequences.

#include <cstdio>
#include <string>
#include <string_view>

#include "demo_tui.hpp"
#include "demo_window.hpp"
#include "gfx/testing/fake_runtime.hpp"
#include "gfx/window/app.hpp"
#include "gfx/window/cpu.hpp"
#include "gfx/window/gpu.hpp"
#include "gfx/window/sdl.hpp"
#include "scene_json.hpp"
#include "common/read_file.hpp"

namespace {

int usage(const char* why) {
    if (why) std::fprintf(stderr, "gfx-demo: %s\n", why);
    std::fprintf(stderr,
                 "usage: gfx-demo [--cpu | --gpu [--no-fallback] | --tui [--hostile-text]] [--scene SCENE.json] "
                 "[--events-log FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool cpu = false, gpu = false, no_fallback = false, tui = false, hostile = false;
    std::string scene_file, log_file;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--cpu") {
            cpu = true;
        } else if (a == "--gpu") {
            gpu = true;
        } else if (a == "--no-fallback") {
            no_fallback = true;
        } else if (a == "--tui") {
            tui = true;
        } else if (a == "--hostile-text") {
            hostile = true;
        } else if (a == "--scene" || a == "--events-log") {
            if (i + 1 >= argc) return usage("a file name is missing");
            (a == "--scene" ? scene_file : log_file) = argv[++i];
        } else {
            return usage("unknown argument");
        }
    }

    gfx::scene::Scene base = gfx_tool::demo_scene();
    if (!scene_file.empty()) {
        const std::filesystem::path file(scene_file);
        const auto read = common::read_whole_file(file);
        if (!read) {
            std::fprintf(stderr, "gfx-demo: cannot read %s\n", file.c_str());
            return 2;
        }
        const std::string& text = *read;
        auto parsed = gfx_tool::scene_from_json(text, file.parent_path());
        if (!parsed) {
            std::fprintf(stderr, "gfx-demo: %s: %s\n", file.c_str(), parsed.error().c_str());
            return 2;
        }
        base = std::move(*parsed);
    }

    if (int{cpu} + int{gpu} + int{tui} > 1) return usage("--cpu, --gpu and --tui exclude each other");
    if (no_fallback && !gpu) return usage("--no-fallback goes with --gpu");
    if (hostile && !tui) return usage("--hostile-text goes with --tui");
    if (tui) return gfx_tool::demo_tui(std::move(base), log_file.empty() ? std::nullopt : std::optional(log_file), hostile);

    gfx::testing::ScriptedRuntime runtime(gfx_tool::blinking_caret(std::move(base)));
    if (!log_file.empty()) runtime.log_to(log_file);

    gfx::window::WindowOptions options("gfx-demo");
    gfx::window::RunResult r;
    if (cpu) {
        r = gfx::window::run_cpu(std::move(options), runtime);
    } else if (no_fallback) {
        r = gfx::window::run_gpu(std::move(options), runtime);
    } else {
        options.vulkan = true;
        auto platform = gfx::window::sdl::create_platform();
        if (!platform) {
            r = std::unexpected("event loop: " + platform.error());
        } else {
            r = gfx::window::run_app(**platform, std::move(options), runtime, gfx::window::gpu::create,
                                     gfx::window::RendererFactory(gfx::window::cpu::create));
        }
    }
    if (!r) {
        std::fprintf(stderr, "gfx-demo: window backend: %s\n", r.error().c_str());
        return 1;
    }
    return 0;
}
