// gfx-render SCENE.json OUT.png [--width W] [--height H] [--zoom Q] [--workers N]
// gfx-render --demo OUT.png
// Renders a scene file (or the built-in demo) through the banded software
// renderer and writes the frame as a PNG.

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "gfx/bitmap/bitmap.hpp"
#include "gfx/image/bands.hpp"
#include "gfx/scene/offscreen.hpp"
#include "scene_json.hpp"

namespace {

int usage(const char* why) {
    if (why) std::fprintf(stderr, "gfx-render: %s\n", why);
    std::fprintf(stderr,
                 "usage: gfx-render SCENE.json OUT.png [--width W] [--height H] [--zoom Q] [--workers N]\n"
                 "       gfx-render --demo OUT.png\n");
    return 1;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> pos;
    std::uint64_t width = 640, height = 480, zoom = 4, workers = gfx::image::bands::hardware_threads();
    bool demo = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto value = [&](std::uint64_t& out) -> bool {
            if (i + 1 >= argc) return false;
            auto v = parse_u64(argv[++i]);
            if (!v) return false;
            out = *v;
            return true;
        };
        if (a == "--demo") demo = true;
        else if (a == "--width") { if (!value(width)) return usage("--width needs a number"); }
        else if (a == "--height") { if (!value(height)) return usage("--height needs a number"); }
        else if (a == "--zoom") { if (!value(zoom)) return usage("--zoom needs a number"); }
        else if (a == "--workers") { if (!value(workers)) return usage("--workers needs a number"); }
        else if (a.starts_with("--")) return usage("unknown option");
        else pos.push_back(a);
    }
    if (demo ? pos.size() != 1 : pos.size() != 2) return usage(nullptr);
    if (width < 1 || height < 1 || width > gfx::bitmap::MAX_DIM || height > gfx::bitmap::MAX_DIM)
        return usage("width and height must lie in 1..=16384");
    if (zoom < 1 || zoom > 64) return usage("zoom must lie in 1..=64");
    if (workers < 1 || workers > 1024) return usage("workers must lie in 1..=1024");

    gfx::scene::Scene scene;
    if (demo) {
        scene = gfx_tool::demo_scene();
    } else {
        const std::filesystem::path file(pos[0]);
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "gfx-render: cannot read %s\n", file.c_str());
            return 2;
        }
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto parsed = gfx_tool::scene_from_json(text, file.parent_path());
        if (!parsed) {
            std::fprintf(stderr, "gfx-render: %s: %s\n", file.c_str(), parsed.error().c_str());
            return 2;
        }
        scene = std::move(*parsed);
    }
    std::vector<std::uint32_t> px(width * height, gfx::scene::pack_clear(scene.clear_colour));
    gfx::scene::render_into_scaled(scene, px, width, height, static_cast<std::uint32_t>(zoom),
                                   static_cast<unsigned>(workers));
    const auto png = gfx::image::encode_png(px, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    const std::string out(demo ? pos[0] : pos[1]);
    std::ofstream o(out, std::ios::binary);
    o.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    if (!o) {
        std::fprintf(stderr, "gfx-render: cannot write %s\n", out.c_str());
        return 2;
    }
    return 0;
}
