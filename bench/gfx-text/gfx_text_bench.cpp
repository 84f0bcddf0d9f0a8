// gfx_text_bench: run by hand. Each workload runs ours and a reference in the same run and
// prints both times (fastest of the runs) and their ratio (ours / reference).
//   1. Uncached glyphs: monospace boxes of ASCII + 200 CJK and symbol characters at q = 4 and 8
//      against FT_Load_Glyph + FT_Render_Glyph of the same glyphs at the same sizes.
//   2. Fallback raster (our outline accumulator) against FreeType's smooth raster, same face.
//   3. 2,000 lines of 40 characters drawn, warm and cold glyph caches (cold: a fresh thread, as
//      band threads start each frame), against cairo_show_glyphs on a FreeType face with
//      HarfBuzz-shaped glyphs.
//   4. text_width per character against hb_shape + summed advances.
//   5. How long 1,000 characters that no font covers hold the fallback store's lock.

#include <cairo/cairo-ft.h>
#include <cairo/cairo.h>
#include <hb-ft.h>
#include <hb.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <common/clock.hpp>
#include <encoding/utf8.hpp>

#include "font/primary.hpp"
#include "bench/timing.hpp"
#include "gfx/font/fallback.hpp"
#include "gfx/font/font.hpp"
#include "gfx/image/draw.hpp"

using Clock = std::chrono::steady_clock;

namespace {

const char* kWqy = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

using bench::pair_ms;

void report(const char* what, std::pair<double, double> r, const char* ref) {
    std::printf("%-44s ours %9.3f ms   %-28s %9.3f ms   ratio %.2f\n", what, r.first, ref, r.second,
                r.first / r.second);
}

std::vector<char32_t> glyph_set() {
    std::vector<char32_t> cs = gfx::font::printable_ascii();
    for (char32_t c = 0x4E00; c < 0x4E00 + 150; ++c) cs.push_back(c);
    for (char32_t c = 0x2190; c < 0x2190 + 50; ++c) cs.push_back(c);  // arrows
    return cs;
}

std::string utf8(const std::vector<char32_t>& cs) {
    std::string s;
    for (char32_t c : cs) encoding::utf8::append(s, c);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    // --no-lock skips workload 5 (about 100 ms per character where fc-match scans the fonts);
    // --only DIGITS runs the numbered workloads alone (for profiling one of them).
    std::string only = "12345";
    bool lock = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--no-lock") lock = false;
        else if (arg == "--only" && i + 1 < argc) only = argv[++i];
        else {
            std::fprintf(stderr, "usage: gfx_text_bench [--no-lock] [--only DIGITS]\n");
            return 2;
        }
    }
    auto runs = [&](char n) { return only.find(n) != std::string::npos; };
    lock = lock && runs('5');
    const auto [edata, esize] = gfx::font::embedded_font_bytes();
    FT_Library lib;
    FT_Init_FreeType(&lib);
    FT_Face mono, wqy;
    FT_New_Memory_Face(lib, edata, static_cast<FT_Long>(esize), 0, &mono);
    FT_New_Face(lib, kWqy, 0, &wqy);
    const auto cs = glyph_set();

    // 1. Uncached glyph boxes.
    for (std::uint32_t q : {4u, 8u}) {
        if (!runs('1')) break;
        const float m = gfx::font::mono_size(q);
        (void)gfx::font::mono_glyph(0x4E00, q);  // the fallback face is found once, outside the timing
        auto r = pair_ms(
            7,
            [&] {
                for (char32_t c : cs) (void)gfx::font::mono_glyph(c, q);
            },
            [&] {
                for (char32_t c : cs) {
                    FT_Face f = FT_Get_Char_Index(mono, c) ? mono : wqy;
                    FT_Set_Char_Size(f, 0, static_cast<FT_F26Dot6>(m * 64), 72, 72);
                    FT_Load_Glyph(f, FT_Get_Char_Index(f, c), FT_LOAD_NO_HINTING);
                    FT_Render_Glyph(f->glyph, FT_RENDER_MODE_NORMAL);
                }
            });
        char what[64];
        std::snprintf(what, sizeof what, "uncached glyphs (%zu), q = %u", cs.size(), q);
        report(what, r, "FT_Load+Render_Glyph");
    }

    // 2. Fallback raster against FreeType's smooth raster on the same face.
    if (runs('2')) {
        std::ifstream in(kWqy, std::ios::binary);
        auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(in),
                                                                       std::istreambuf_iterator<char>());
        auto face = gfx::font::PrimaryFont::parse(bytes);
        if (!face) return 1;
        const float span = (*face)->ascent() - (*face)->descent();
        for (float s : {16.0f, 32.0f}) {
            auto r = pair_ms(
                7,
                [&] {
                    for (char32_t c = 0x4E00; c < 0x4E00 + 300; ++c) (void)gfx::font::fallback::rasterize(**face, c, s);
                },
                [&] {
                    FT_Set_Char_Size(wqy, 0, static_cast<FT_F26Dot6>(s * (*face)->units_per_em() / span * 64), 72, 72);
                    for (char32_t c = 0x4E00; c < 0x4E00 + 300; ++c) {
                        FT_Load_Glyph(wqy, FT_Get_Char_Index(wqy, c), FT_LOAD_NO_HINTING);
                        FT_Render_Glyph(wqy->glyph, FT_RENDER_MODE_NORMAL);
                    }
                });
            char what[64];
            std::snprintf(what, sizeof what, "fallback raster (300 CJK), %g px", static_cast<double>(s));
            report(what, r, "FreeType smooth raster");
        }
    }

    // 3. 2,000 lines of 40 characters into a 1920 x 1080 frame (and 4, measurement, on its lines).
    if (runs('3') || runs('4')) {
        std::vector<std::string> lines;
        for (int i = 0; i < 2000; ++i) {
            std::vector<char32_t> l;
            for (int j = 0; j < 40; ++j) l.push_back(cs[static_cast<std::size_t>((i * 7 + j * 13) % 95)]);
            lines.push_back(utf8(l));
        }
        constexpr int W = 1920, H = 1080;
        std::vector<std::uint32_t> px(W * H, 0);
        gfx::image::draw::BandTarget target{px, W, 0, H};
        auto ours = [&] {
            for (std::size_t i = 0; i < lines.size(); ++i) {
                const float x = static_cast<float>((i / 67) % 6) * 320.0f, y = static_cast<float>(i % 67) * 16.0f;
                gfx::image::draw::draw_text(target, x, y, lines[i], {0, 0, W, H}, {1, 1, 1, 1}, 4,
                                            gfx::image::draw::TextStyle{}, nullptr);
            }
        };
        cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, H);
        cairo_t* cr = cairo_create(surf);
        const float m = gfx::font::mono_size(4);
        cairo_font_face_t* cface = cairo_ft_font_face_create_for_ft_face(mono, 0);
        cairo_set_font_face(cr, cface);
        cairo_set_font_size(cr, m);
        cairo_font_options_t* opts = cairo_font_options_create();
        cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_GRAY);
        cairo_set_font_options(cr, opts);
        cairo_set_source_rgb(cr, 1, 1, 1);
        FT_Face hb_ft;
        FT_New_Memory_Face(lib, edata, static_cast<FT_Long>(esize), 0, &hb_ft);
        FT_Set_Char_Size(hb_ft, 0, static_cast<FT_F26Dot6>(m * 64), 72, 72);
        hb_font_t* hbf = hb_ft_font_create_referenced(hb_ft);
        hb_buffer_t* buf = hb_buffer_create();
        std::vector<cairo_glyph_t> glyphs;
        auto reference = [&] {
            for (std::size_t i = 0; i < lines.size(); ++i) {
                const double x = static_cast<double>((i / 67) % 6) * 320.0, y = static_cast<double>(i % 67) * 16.0 + 12.0;
                hb_buffer_clear_contents(buf);
                hb_buffer_add_utf8(buf, lines[i].data(), static_cast<int>(lines[i].size()), 0, -1);
                hb_buffer_guess_segment_properties(buf);
                hb_shape(hbf, buf, nullptr, 0);
                unsigned n = 0;
                hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
                hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
                glyphs.resize(n);
                double pen = x;
                for (unsigned g = 0; g < n; ++g) {
                    glyphs[g] = {info[g].codepoint, pen + pos[g].x_offset / 64.0, y - pos[g].y_offset / 64.0};
                    pen += pos[g].x_advance / 64.0;
                }
                cairo_show_glyphs(cr, glyphs.data(), static_cast<int>(n));
            }
            cairo_surface_flush(surf);
        };
        // Warm: one band thread that keeps its caches between frames; cold: a fresh thread per
        // frame, as the band threads of each frame start empty.
        if (runs('3')) {
            std::thread([&] {
                ours();
                report("2,000 lines x 40, warm caches", pair_ms(7, ours, reference), "cairo_show_glyphs + hb_shape");
            }).join();
            auto cold = [&] { std::thread(ours).join(); };
            report("2,000 lines x 40, cold caches (new thread)", pair_ms(7, cold, reference),
                   "cairo_show_glyphs + hb_shape");
        }

        // 4. Measurement per character.
        if (runs('4')) {
            auto id = gfx::font::register_font(std::vector<std::uint8_t>(edata, edata + esize));
            if (!id) return 1;
            volatile float sink = 0;
            auto r = pair_ms(
                7,
                [&] {
                    for (const auto& l : lines) sink = sink + gfx::font::text_width(l, *id);
                },
                [&] {
                    for (const auto& l : lines) {
                        hb_buffer_clear_contents(buf);
                        hb_buffer_add_utf8(buf, l.data(), static_cast<int>(l.size()), 0, -1);
                        hb_buffer_guess_segment_properties(buf);
                        hb_shape(hbf, buf, nullptr, 0);
                        unsigned n = 0;
                        hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
                        hb_position_t w = 0;
                        for (unsigned g = 0; g < n; ++g) w += pos[g].x_advance;
                        sink = sink + static_cast<float>(w);
                    }
                });
            std::printf("%-44s ours %9.3f ns/char  %-26s %9.3f ns/char  ratio %.2f\n", "text_width (80,000 characters)",
                        r.first * 1e6 / 80000, "hb_shape + advances", r.second * 1e6 / 80000, r.first / r.second);
        }
        hb_buffer_destroy(buf);
        hb_font_destroy(hbf);
        cairo_font_options_destroy(opts);
        cairo_font_face_destroy(cface);
        cairo_destroy(cr);
        cairo_surface_destroy(surf);
    }

    // 5. Misses hold the store's lock through fc-match and the candidate files.
    if (lock) {
        gfx::font::fallback::Store store({}, common::system_clock());
        const auto t0 = Clock::now();
        for (char32_t c = 0xF0000; c < 0xF0000 + 1000; ++c) (void)store.font_for(c);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        std::printf("fallback lock held by 1,000 uncovered characters: %.0f ms (%.2f ms each, %zu fc-match runs)\n", ms,
                    ms / 1000, store.fc_runs());
    }
    FT_Done_Face(mono);
    FT_Done_Face(wqy);
    FT_Done_FreeType(lib);
    return 0;
}
