// gfx-render SCENE.json OUT.png [--width W] [--height H] [--zoom Q] [--workers N]
// gfx-render --demo OUT.png
// --font FILE registers a proportional font as id 1; --fallback FILE registers a fallback face; --atlas OUT.png writes the monospace atlas of
// printable ASCII at the zoom step (alone, or beside a rendered scene).
// Renders a scene file (or the built-in demo) through the banded software
// renderer and writes the frame as a PNG.

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "gfx/bitmap/bitmap.hpp"
#include "gfx/font/fallback.hpp"
#include "gfx/font/font.hpp"
#include "gfx/image/bands.hpp"
#include "gfx/scene/offscreen.hpp"
#include "scene_json.hpp"
#include "common/read_file.hpp"
#include "common/parse_number.hpp"

namespace {

int usage(const char* why) {
    if (why) std::fprintf(stderr, "gfx-render: %s\n", why);
    std::fprintf(stderr,
                 "usage: gfx-render SCENE.json OUT.png [--width W] [--height H] [--zoom Q] [--workers N]\n"
                 "                  [--font FILE] [--fallback FILE] [--atlas ATLAS.png]\n"
                 "       gfx-render --demo OUT.png\n"
                 "       gfx-render --atlas ATLAS.png [--zoom Q]\n");
    // Bad arguments exit with 1, while files that cannot be read, used or written exit with 2.
    return 1;
}

// A failed open leaves the stream in a failed state, in which the write does nothing, so the
// single check after it reports that case too.
bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream o(path, std::ios::binary);
    o.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!o) std::fprintf(stderr, "gfx-render: cannot write %s\n", path.c_str());
    return static_cast<bool>(o);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> pos;
    // The numbers stay 64 bits wide until their ranges are checked. Read straight into 32 bits,
    // 4294967297 would wrap to 1 and pass.
    std::uint64_t width = 640, height = 480, zoom = 4, workers = gfx::image::bands::hardware_threads();
    bool demo = false;
    std::string font_file, fallback_file, atlas_out;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Takes the argument after the option and moves i past it, so the loop does not see the
        // number again as a file name. On failure the target keeps its old value and the caller
        // ends with the usage text.
        auto value = [&](std::uint64_t& out) -> bool {
            if (i + 1 >= argc) return false;
            auto v = common::parse_whole_unsigned<std::uint64_t>(argv[++i]);
            if (!v) return false;
            out = *v;
            return true;
        };
        if (a == "--demo") demo = true;
        else if (a == "--width") { if (!value(width)) return usage("--width needs a number"); }
        else if (a == "--height") { if (!value(height)) return usage("--height needs a number"); }
        else if (a == "--zoom") { if (!value(zoom)) return usage("--zoom needs a number"); }
        else if (a == "--workers") { if (!value(workers)) return usage("--workers needs a number"); }
        else if (a == "--font") { if (i + 1 >= argc) return usage("--font needs a file"); font_file = argv[++i]; }
        else if (a == "--fallback") { if (i + 1 >= argc) return usage("--fallback needs a file"); fallback_file = argv[++i]; }
        else if (a == "--atlas") { if (i + 1 >= argc) return usage("--atlas needs a file"); atlas_out = argv[++i]; }
        else if (a.starts_with("--")) return usage("unknown option");
        else pos.push_back(a);
    }
    // True for a call such as "--atlas a.png --zoom 8". With --demo or any file name present the
    // atlas is an extra output and the usual count of names applies.
    const bool atlas_only = !atlas_out.empty() && !demo && pos.empty();
    // With --demo the one name is the output; otherwise the scene comes first and the output
    // second.
    if (!atlas_only && (demo ? pos.size() != 1 : pos.size() != 2)) return usage(nullptr);
    // Checked before the frame buffer is sized from width * height and before either is narrowed
    // to 32 bits.
    if (width < 1 || height < 1 || width > gfx::bitmap::MAX_DIM || height > gfx::bitmap::MAX_DIM)
        return usage("width and height must lie in 1..=16384");
    if (zoom < 1 || zoom > 64) return usage("zoom must lie in 1..=64");
    if (workers < 1 || workers > 1024) return usage("workers must lie in 1..=1024");

    // Fonts are registered before the atlas is built and the scene is read and rendered. The main
    // font goes first whatever the order of the options, and the address of the string tells which
    // registry the file is for.
    for (const std::string* f : {&font_file, &fallback_file}) {
        if (f->empty()) continue;
        const auto read = common::read_whole_file(*f);
        if (!read) {
            std::fprintf(stderr, "gfx-render: cannot read %s\n", f->c_str());
            return 2;
        }
        std::vector<std::uint8_t> bytes(read->begin(), read->end());
        std::string err;
        if (f == &font_file) {
            if (auto id = gfx::font::register_font(std::move(bytes)); !id) err = id.error();
        } else if (auto r = gfx::font::fallback::register_font(std::move(bytes)); !r) {
            err = r.error();
        }
        // Both registries report through err, and an empty err means success. The first font that
        // is refused ends the program before any output is written.
        if (!err.empty()) {
            std::fprintf(stderr, "gfx-render: %s: %s\n", f->c_str(), err.c_str());
            return 2;
        }
    }
    if (!atlas_out.empty()) {
        const auto atlas = gfx::font::build_mono_atlas(gfx::font::printable_ascii(), static_cast<std::uint32_t>(zoom));
        std::vector<std::uint32_t> grey(atlas.pixels.size());
        // Copies the one grey byte into three colour bytes: 0x80 becomes 0x808080.
        for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = atlas.pixels[i] * 0x010101u;
        if (!write_file(atlas_out, gfx::image::encode_png(grey, atlas.width, atlas.height))) return 2;
        // Must return here: in this mode pos is empty, and the code below reads pos[0].
        if (atlas_only) return 0;
    }

    gfx::scene::Scene scene;
    if (demo) {
        scene = gfx_tool::demo_scene();
    } else {
        const std::filesystem::path file(pos[0]);
        const auto read = common::read_whole_file(file);
        if (!read) {
            std::fprintf(stderr, "gfx-render: cannot read %s\n", file.c_str());
            return 2;
        }
        const std::string& text = *read;
        // The scene's own directory is the base for its images. For a bare "scene.json" the parent
        // path is empty, so image names are then taken from the working directory.
        auto parsed = gfx_tool::scene_from_json(text, file.parent_path());
        if (!parsed) {
            std::fprintf(stderr, "gfx-render: %s: %s\n", file.c_str(), parsed.error().c_str());
            return 2;
        }
        scene = std::move(*parsed);
    }
    // Every pixel starts as the packed clear colour, so the buffer already holds the background
    // when the renderer draws into it.
    std::vector<std::uint32_t> px(width * height, gfx::scene::pack_clear(scene.clear_colour));
    gfx::scene::render_into_scaled(scene, px, width, height, static_cast<std::uint32_t>(zoom),
                                   static_cast<unsigned>(workers));
    const auto png = gfx::image::encode_png(px, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    return write_file(std::string(demo ? pos[0] : pos[1]), png) ? 0 : 2;
}
