// window_bench: run by hand. Prints ours, the reference measured in the same run
// and their ratio (ours / reference); the fastest of the runs each.
//   1. frame_damage on scenes of 10,000 commands: two equal but separately built
//      lists, one changed command, and a list one command longer. Reference: one
//      plain equality pass over the same two lists (std::ranges::equal), the least
//      any comparison can cost. Budget: 1 ms each.
//   2. A caret moved by one cell and presented by the software presenter on a
//      1920x1080 surface, against cairo drawing the whole frame of the same
//      scene (rectangles, borders, text). Target: ratio <= 0.05.

#include <cairo/cairo.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gfx/image/bands.hpp"
#include "gfx/testing/fake_platform.hpp"
#include "gfx/window/cpu.hpp"
#include "gfx/window/damage.hpp"

using Clock = std::chrono::steady_clock;
using namespace gfx::scene;
using gfx::window::damage::frame_damage;
using gfx::window::damage::PreviousFrame;

namespace {

// Builds scenes of list rows in memory and times two pieces of work on them, each beside a
// reference run in the same loop. list_scene makes the input for both parts, pair_ms does the
// timing, and cairo_frame is the reference of the second part. Scenes are measured in cells and
// surfaces in pixels: with kQ = 4 a cell is 2 * 4 = 8 pixels wide and 4 * 4 = 16 high. A missed
// budget or target is only printed; the exit code stays 0.
constexpr std::uint32_t kW = 1920, kH = 1080, kQ = 4;

// Runs a and b in turn, so a slow spell of the machine tends to hit both, and keeps the smallest
// time of each on its own. The order a, then b is fixed, and caret_bench relies on it. With runs
// below 1 both results stay at 1e300.
std::pair<double, double> pair_ms(int runs, const std::function<void()>& a, const std::function<void()>& b) {
    double ba = 1e300, bb = 1e300;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        a();
        auto t1 = Clock::now();
        b();
        auto t2 = Clock::now();
        ba = std::min(ba, std::chrono::duration<double, std::milli>(t1 - t0).count());
        bb = std::min(bb, std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    return {ba, bb};
}

// A list view: rows of a background, a border and a label, in nested transforms,
// about n commands.
Scene list_scene(std::size_t n) {
    Scene s;
    s.clear_colour = {0.1f, 0.1f, 0.12f, 1};
    std::size_t row = 0;
    // A row takes six commands, so it is added only if all six fit. For n = 10,000 that gives
    // 1,666 rows or 9,996 commands, and four transparent rectangles fill the rest.
    while (s.commands.size() + 6 <= n) {
        // Rows fill columns of 64, 60 cells apart, four across; row 256 lands on row 0 again, so
        // longer lists draw over themselves.
        const float y = static_cast<float>(row % 64);
        const float x = static_cast<float>((row / 64) % 4) * 60;
        s.push_transform({1, 0, 0, 1, x, 0});
        s.fill_rect({0, y, 58, 1}, {0.2f, 0.2f, row % 2 ? 0.25f : 0.3f, 1});
        s.border({0, y, 58, 1}, {0.4f, 0.4f, 0.5f, 1}, 0);
        cmd::Text t{"row " + std::to_string(row) + " photo_" + std::to_string(row * 7) + ".jpg", {1, y}, {0.9f, 0.9f, 0.9f, 1}};
        s.commands.push_back(t);
        s.fill_rect({50, y, 6, 1}, {0.3f, 0.6f, 0.3f, 1});
        s.pop_transform();
        ++row;
    }
    while (s.commands.size() < n) s.fill_rect({0, 0, 1, 1}, {0, 0, 0, 0});
    return s;
}


void damage_bench() {
    std::printf("1. frame_damage, 10,000 commands (budget 1 ms)\n");
    // The viewport in cells: 1920 / 8 = 240 by 1080 / 16 = 67.5.
    const Bounds vp{0, 0, kW / 8.0f, kH / 16.0f};
    auto prev = std::make_shared<const Scene>(list_scene(10'000));
    struct Case {
        const char* name;
        std::shared_ptr<const Scene> next;
    };
    auto changed = std::make_shared<Scene>(list_scene(10'000));
    // Index 5001 is 833 * 6 + 3, the label of row 833. Replacing it leaves the push and pop around
    // it paired.
    changed->commands[5001] = cmd::Rect{{3, 3, 2, 1}, {1, 0, 0, 1}, 0};
    auto longer = std::make_shared<Scene>(list_scene(10'000));
    // Every command from index 5000 on moves up by one, so the lists agree again only when
    // compared from the back.
    longer->commands.insert(longer->commands.begin() + 5000, cmd::Rect{{3, 3, 2, 1}, {1, 0, 0, 1}, 0});
    const Case cases[] = {{"equal lists", std::make_shared<const Scene>(list_scene(10'000))},
                          {"one change", changed},
                          {"one longer", longer}};
    for (const auto& c : cases) {
        PreviousFrame pf{prev, kW, kH, kQ};
        // Both lambdas add their result to a volatile, so the compiler cannot drop the work being
        // timed.
        volatile int sink = 0;
        auto [ours, ref] = pair_ms(
            30, [&] { sink = sink + static_cast<int>(frame_damage(&pf, c.next, kW, kH, kQ, vp).kind); },
            [&] {
                // Scans from the front and from the back to the first difference. Equal lists cost
                // two full passes, 20,000 comparisons; with the change at 5001 the scans stop
                // after 5,001 and 4,998 equal commands, about one pass together.
                const auto& a = prev->commands;
                const auto& b = c.next->commands;
                auto f = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
                auto r = std::mismatch(a.rbegin(), a.rend(), b.rbegin(), b.rend());
                sink = sink + static_cast<int>((f.first - a.begin()) + (r.first - a.rbegin()));
            });
        // One more call outside the timing, to print which kind of damage was found.
        const auto d = frame_damage(&pf, c.next, kW, kH, kQ, vp);
        std::printf("   %-12s ours %.3f ms  reference (mismatch both ways) %.3f ms  ratio %.2f  %s  [damage %d]\n",
                    c.name, ours, ref, ours / ref, ours <= 1.0 ? "within budget" : "OVER BUDGET",
                    static_cast<int>(d.kind));
    }
}

// The whole frame through cairo: rectangles, 1-pixel borders and the toy text API.
void cairo_frame(cairo_t* cr, const Scene& s) {
    const double cw = 2.0 * kQ, ch = 4.0 * kQ;
    cairo_set_source_rgb(cr, s.clear_colour.r, s.clear_colour.g, s.clear_colour.b);
    cairo_paint(cr);
    cairo_select_font_face(cr, "monospace", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 13);
    // The bottom entry is the origin, so back() is valid outside any transform. Each pop needs an
    // earlier push, or the vector runs empty.
    std::vector<std::pair<double, double>> offsets{{0, 0}};
    for (const auto& c : s.commands) {
        if (auto* p = c.get<cmd::PushTransform>()) {
            offsets.push_back({offsets.back().first + p->transform.e, offsets.back().second + p->transform.f});
        } else if (c.kind() == CommandKind::PopTransform) {
            offsets.pop_back();
        } else if (auto* r = c.get<cmd::Rect>()) {
            cairo_set_source_rgba(cr, r->colour.r, r->colour.g, r->colour.b, r->colour.a);
            cairo_rectangle(cr, (r->rect.x + offsets.back().first) * cw, (r->rect.y + offsets.back().second) * ch,
                            r->rect.w * cw, r->rect.h * ch);
            cairo_fill(cr);
        } else if (auto* b = c.get<cmd::Border>()) {
            cairo_set_source_rgba(cr, b->colour.r, b->colour.g, b->colour.b, b->colour.a);
            cairo_set_line_width(cr, 1);
            // A 1-pixel stroke is centred on its path, so the path is moved half a pixel inwards
            // to cover whole pixels. A border 58 cells wide runs from 0.5 to 463.5 and fills
            // pixels 0 to 463.
            cairo_rectangle(cr, (b->rect.x + offsets.back().first) * cw + 0.5,
                            (b->rect.y + offsets.back().second) * ch + 0.5, b->rect.w * cw - 1, b->rect.h * ch - 1);
            cairo_stroke(cr);
        } else if (auto* t = c.get<cmd::Text>()) {
            cairo_set_source_rgba(cr, t->colour.r, t->colour.g, t->colour.b, t->colour.a);
            // cairo places text by its baseline, put here at 0.8 of the cell: 12.8 of 16 pixels
            // down.
            cairo_move_to(cr, (t->pos.x + offsets.back().first) * cw, (t->pos.y + offsets.back().second + 0.8) * ch);
            cairo_show_text(cr, t->text.c_str());
        }
    }
    // Completes pending drawing inside the timed call.
    cairo_surface_flush(cairo_get_target(cr));
}

void caret_bench() {
    std::printf("2. caret change presented at 1920x1080 vs the whole frame by cairo (target ratio <= 0.05)\n");
    Scene base = list_scene(2'000);
    std::shared_ptr<const Scene> frames[2];
    for (int i = 0; i < 2; ++i) {
        auto s = std::make_shared<Scene>(base);
        // The two frames differ only in the x of this last rectangle, 20 or 21; it is 0.25 cells,
        // or 2 pixels, wide.
        s->fill_rect({20.0f + static_cast<float>(i), 30, 0.25f, 1}, {1, 1, 1, 1});
        frames[i] = s;
    }
    auto surface = std::make_unique<gfx::testing::FakeSurface>();
    gfx::window::cpu::CpuRenderer presenter(std::move(surface));
    (void)presenter.render(frames[0], kW, kH, kQ);
    // Frame 0 has just been presented untimed, so timing starts with frame 1. The flip after each
    // render makes the next one differ from the frame before; without it later runs would present
    // an unchanged scene.
    int k = 1;
    cairo_surface_t* cs = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kW, kH);
    cairo_t* cr = cairo_create(cs);
    const char* runs_env = std::getenv("WINDOW_BENCH_RUNS");
    // Text that is not a number gives 0 from atoi and so one run, which keeps pair_ms from
    // returning its start values.
    const int runs = runs_env ? std::max(1, std::atoi(runs_env)) : 20;
    auto [ours, ref] = pair_ms(
        runs,
        [&] {
            (void)presenter.render(frames[k], kW, kH, kQ);
            k ^= 1;
        },
        [&] { cairo_frame(cr, *frames[k]); });
    std::printf("   ours (damaged rectangle only) %.3f ms  cairo whole frame %.3f ms  ratio %.4f  %s\n", ours, ref,
                ours / ref, ours / ref <= 0.05 ? "within target" : "OVER TARGET");
    // Where our time goes: the damage comparison, and the banded renderer on the damaged rectangle.
    const Bounds vp{0, 0, kW / 8.0f, kH / 16.0f};
    PreviousFrame pf{frames[0], kW, kH, kQ};
    std::vector<std::uint32_t> px(static_cast<std::size_t>(kW) * kH);
    // Computed ahead of the timing because the second lambda below needs the rectangle.
    const auto d = frame_damage(&pf, frames[1], kW, kH, kQ, vp);
    auto [dmg, band] = pair_ms(
        runs, [&] { (void)frame_damage(&pf, frames[1], kW, kH, kQ, vp); },
        [&] { gfx::image::bands::render_scene(*frames[1], px, kW, kH, kQ, d.rect, 1); });
    std::printf("   of which: frame_damage %.3f ms, banded renderer on (%.2f, %.2f, %.2f, %.2f) %.3f ms\n", dmg, d.rect.x,
                d.rect.y, d.rect.w, d.rect.h, band);
    cairo_destroy(cr);
    cairo_surface_destroy(cs);
}

}  // namespace

int main() {
    // Only the presence of the variable counts: even an empty value skips the first part.
    if (!std::getenv("WINDOW_BENCH_CARET_ONLY")) damage_bench();
    caret_bench();
    return 0;
}
