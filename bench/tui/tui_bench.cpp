// tui-bench [frames]: bytes and time per frame of the console presenter against ncurses on a
// 200 x 60 terminal, for a change of every cell, an unchanged frame and a change of one cell.
//
// Ours per frame: render_cells of the frame's scene, compare with the previous grid, write the
// changed cells and flush. ncurses per frame: the same picture put into stdscr cell by cell
// (as an application that redraws its window every frame does), then doupdate. Both write to
// the slave of a pseudo-terminal whose master a thread drains and counts.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "gfx/cells/cells.hpp"
#include "gfx/tui/writer.hpp"

// After our headers: curses defines macros such as border.
#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>

namespace {

using namespace gfx;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kCols = 200, kRows = 60;

// A pseudo-terminal whose output is read and counted by a thread of its own.
class DrainedPty {
public:
    DrainedPty() {
        winsize ws{kRows, kCols, 0, 0};
        if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) {
            std::perror("openpty");
            std::exit(1);
        }
        reader_ = std::thread([this] {
            char buf[1 << 16];
            while (!stop_) {
                pollfd p{master_, POLLIN, 0};
                if (::poll(&p, 1, 10) <= 0) continue;
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n > 0) count_ += static_cast<std::uint64_t>(n);
            }
        });
    }
    ~DrainedPty() {
        stop_ = true;
        reader_.join();
        ::close(master_);
        ::close(slave_);
    }
    int slave() const { return slave_; }
    // Bytes received so far, once everything written has been read.
    std::uint64_t settled() {
        std::uint64_t last = ~0ull;
        while (true) {
            int pending = 0;
            ::ioctl(master_, FIONREAD, &pending);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const std::uint64_t now = count_;
            if (pending == 0 && now == last) return now;
            last = now;
        }
    }

private:
    int master_ = -1, slave_ = -1;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> count_{0};
};

// Every row its own background and text colour and 200 letters.
scene::Scene picture(int variant, int changed_row = -1, int changed_col = -1) {
    scene::Scene s;
    s.clear_colour = {0, 0, 0, 1};
    for (std::uint32_t r = 0; r < kRows; ++r) {
        const float t = static_cast<float>(r) / kRows;
        const scene::Rgba bg = variant == 0 ? scene::Rgba{t, 0.2f, 0.3f, 1} : scene::Rgba{0.3f, t, 0.2f, 1};
        const scene::Rgba fg = variant == 0 ? scene::Rgba{1, t, 0.5f, 1} : scene::Rgba{0.5f, 1, t, 1};
        s.fill_rect({0, static_cast<float>(r), kCols, 1}, bg);
        std::string line;
        for (std::uint32_t c = 0; c < kCols; ++c)
            line.push_back(variant == 0 ? static_cast<char>('a' + (r + c) % 26)
                                        : static_cast<char>('A' + (r + c + 7) % 26));
        if (static_cast<int>(r) == changed_row) line[static_cast<std::size_t>(changed_col)] = '#';
        s.commands.emplace_back(
            scene::cmd::Text{line, {0, static_cast<float>(r)}, fg, 1.0f, 0, false, false, false, false});
    }
    return s;
}

int rgb(scene::Rgba c) {
    const auto b = tui::console_rgb(c);
    return (b[0] << 16) | (b[1] << 8) | b[2];
}

// The grid as ncurses cells.
std::vector<cchar_t> curses_cells(const cells::CellGrid& g) {
    std::vector<cchar_t> out(g.cells.size());
    for (std::size_t i = 0; i < g.cells.size(); ++i) {
        const cells::Cell& c = g.cells[i];
        int pair = alloc_pair(rgb(c.fg), rgb(c.bg));
        wchar_t w[2] = {static_cast<wchar_t>(c.ch == 0 ? U' ' : c.ch), 0};
        setcchar(&out[i], w, c.bold ? A_BOLD : A_NORMAL, 0, &pair);
    }
    return out;
}

void curses_frame(const std::vector<cchar_t>& cells) {
    for (std::uint32_t r = 0; r < kRows; ++r)
        for (std::uint32_t c = 0; c < kCols; ++c)
            mvwadd_wch(stdscr, static_cast<int>(r), static_cast<int>(c), &cells[r * kCols + c]);
    wnoutrefresh(stdscr);
    doupdate();
}

struct Figure {
    double bytes = 0;
    double micros = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Ours: frames alternate between scenes a and b (each a fresh snapshot, as a runtime that rebuilt).
Figure ours(const scene::Scene& a, const scene::Scene& b, int frames, DrainedPty& pty) {
    tui::FdOutput out(pty.slave());
    std::vector<std::uint8_t> changed;
    std::string bytes;
    cells::CellGrid previous = cells::render_cells(a, kCols, kRows);
    auto frame = [&](const scene::Scene& s) {
        cells::CellGrid grid = cells::render_cells(s, kCols, kRows);
        tui::compare_grids(&previous, grid, changed);
        bytes.clear();
        if (std::find(changed.begin(), changed.end(), std::uint8_t{1}) != changed.end()) {
            tui::write_cells(grid, changed, true, bytes);
            (void)out.write(bytes);
            (void)out.flush();
        }
        previous = std::move(grid);
        return bytes.size();
    };
    Figure f;
    f.bytes = static_cast<double>(frame(b));  // a -> b
    frame(a);
    std::vector<double> times;
    for (int i = 0; i < frames; ++i) {
        const auto t0 = Clock::now();
        frame(i % 2 == 0 ? b : a);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    f.micros = median(times);
    pty.settled();
    return f;
}

Figure reference(const std::vector<cchar_t>& a, const std::vector<cchar_t>& b, int frames, DrainedPty& pty) {
    curses_frame(a);
    const std::uint64_t before = pty.settled();
    curses_frame(b);
    Figure f;
    f.bytes = static_cast<double>(pty.settled() - before);
    curses_frame(a);
    std::vector<double> times;
    for (int i = 0; i < frames; ++i) {
        const auto t0 = Clock::now();
        curses_frame(i % 2 == 0 ? b : a);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    f.micros = median(times);
    pty.settled();
    return f;
}

double ratio(double ours, double ref) { return ref > 0 ? ours / ref : (ours > 0 ? INFINITY : 1.0); }

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(2, std::atoi(argv[1])) : 200;
    std::setlocale(LC_ALL, "C.UTF-8");
    DrainedPty ours_pty, curses_pty;

    const scene::Scene a = picture(0), b = picture(1), a1 = picture(0, 30, 100);
    FILE* out = ::fdopen(::dup(curses_pty.slave()), "w");
    FILE* in = ::fdopen(::dup(curses_pty.slave()), "r");
    SCREEN* screen = newterm("xterm-direct", out, in);
    if (!screen) {
        std::fprintf(stderr, "tui-bench: ncurses has no xterm-direct terminal (install ncurses-term)\n");
        return 1;
    }
    set_term(screen);
    leaveok(stdscr, TRUE);
    curs_set(0);
    start_color();
    const auto ca = curses_cells(cells::render_cells(a, kCols, kRows));
    const auto cb = curses_cells(cells::render_cells(b, kCols, kRows));
    const auto ca1 = curses_cells(cells::render_cells(a1, kCols, kRows));

    struct Row {
        const char* name;
        Figure ours, ref;
    };
    std::vector<Row> rows;
    rows.push_back({"full change", ours(a, b, frames, ours_pty), reference(ca, cb, frames, curses_pty)});
    rows.push_back({"unchanged", ours(a, a, frames, ours_pty), reference(ca, ca, frames, curses_pty)});
    rows.push_back({"one cell", ours(a, a1, frames, ours_pty), reference(ca, ca1, frames, curses_pty)});
    endwin();
    delscreen(screen);

    std::printf("tui-bench: %ux%u cells, median of %d frames; ours = render_cells + compare + write, "
                "ncurses (xterm-direct) = whole window redrawn + doupdate\n",
                kCols, kRows, frames);
    std::printf("%-12s %12s %14s %8s %12s %14s %8s\n", "frame", "ours bytes", "ncurses bytes", "ratio", "ours us",
                "ncurses us", "ratio");
    for (const Row& r : rows)
        std::printf("%-12s %12.0f %14.0f %8.3f %12.1f %14.1f %8.3f\n", r.name, r.ours.bytes, r.ref.bytes,
                    ratio(r.ours.bytes, r.ref.bytes), r.ours.micros, r.ref.micros, ratio(r.ours.micros, r.ref.micros));
    return 0;
}
