/*
 * Sends a grid of cells to a terminal as escape sequences and UTF-8 text, limited to the cells
 * that changed. compare_grids flags those cells and widens the flags so that both halves of a wide
 * character are sent together; write_cells then turns each run of flags into a cursor move, style
 * and colour changes and characters. FdOutput gathers the bytes and hands them to write_all, which
 * keeps going until the descriptor has taken them or fails.
 */
#include "gfx/tui/writer.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include <encoding/utf8.hpp>
#include <fmt/format.h>

#include "gfx/numeric.hpp"

namespace gfx::tui {

namespace {

// Tested after appending, so one large write can carry the queue past this size before it is
// flushed.
constexpr std::size_t kQueueLimit = 1 << 16;

std::string errno_text(const char* what, int err) { return fmt::format("{}: {}", what, std::strerror(err)); }

// Digits are found lowest first and pushed in reverse: 120 fills the buffer with 0, 2, 1 and comes
// out as 120. Ten places hold the largest 32-bit value, and the do-while still yields one digit
// for zero.
void append_uint(std::string& out, std::uint32_t v) {
    char buf[10];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) out.push_back(buf[--n]);
}

// With which as '3' this sets the foreground and with '4' the background: pure red text becomes
// ESC[38;2;255;0;0m.
void append_colour(std::string& out, char which, scene::Rgba c) {
    const auto rgb = console_rgb(c);
    out.append("\x1b[");
    out.push_back(which);
    out.append("8;2;");
    append_uint(out, rgb[0]);
    out.push_back(';');
    append_uint(out, rgb[1]);
    out.push_back(';');
    append_uint(out, rgb[2]);
    out.push_back('m');
}

// The style the terminal was last put into. The defaults stand for its state right after a reset,
// which is why write_cells begins with one.
struct Style {
    float scale = 1.0f;
    std::uint16_t font = 0;
    std::uint8_t bold = 0, italic = 0, underline = 0, strike = 0;
    bool same(const cells::Cell& c) const noexcept {
        return bold == c.bold && italic == c.italic && underline == c.underline && strike == c.strike &&
               scale == c.scale && font == c.font;
    }
};

}  // namespace

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking descriptor with a full buffer is waited on without a time limit,
            // instead of retrying in a busy loop.
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return std::unexpected(errno_text("write", errno));
            continue;
        }
        // A write that returns zero sets no errno, so it is reported as an I/O error.
        return std::unexpected(errno_text("write", n < 0 ? errno : EIO));
    }
    return {};
}

// An error returned here may concern bytes queued by earlier calls.
std::expected<void, std::string> FdOutput::write(std::string_view bytes) {
    queue_.append(bytes);
    if (queue_.size() >= kQueueLimit) return flush();
    return {};
}

std::expected<void, std::string> FdOutput::flush() {
    if (queue_.empty()) return {};
    auto r = write_all(fd_, queue_);
    // The queue is emptied after a failure too, so a later flush does not send the same bytes
    // again from the start.
    queue_.clear();
    return r;
}

std::array<std::uint8_t, 3> console_rgb(scene::Rgba c) noexcept {
    auto one = [](float v) -> std::uint8_t {
        // Values above one, infinity included, return before the multiplication. Alpha plays no
        // part.
        if (v > 1.0f) return 255;
        return num::sat_cast<std::uint8_t>(num::clampf(v * 255.0f, 0.0f, 255.0f));
    };
    return {one(c.r), one(c.g), one(c.b)};
}

bool colour_from_env(const char* no_color) noexcept { return no_color == nullptr || no_color[0] == '\0'; }

bool colour_enabled() noexcept {
    // The environment is read once per process; later changes to NO_COLOR have no effect.
    static const bool enabled = colour_from_env(std::getenv("NO_COLOR"));
    return enabled;
}

// Leaves one flag per cell of next. Without a previous grid, or with one of another shape, every
// flag stays 1.
void compare_grids(const cells::CellGrid* previous, const cells::CellGrid& next, std::vector<std::uint8_t>& changed) {
    const std::size_t n = next.cells.size();
    changed.assign(n, 1);
    if (!previous || previous->columns != next.columns || previous->cells.size() != n) return;
    for (std::size_t i = 0; i < n; ++i) changed[i] = previous->cells[i] == next.cells[i] ? 0 : 1;
    if (n == 0) return;
    // The loop below starts at 1, so the first cell hands its flag to its right half here.
    if (changed[0] && cells::char_width(next.cells[0].ch) == 2 && n > 1) changed[1] = 1;
    // If a wide character sits in cells 4 and 5 and only 5 differs, 4 is flagged as well; if only
    // 4 differs, 5 is. Going upwards means a flag set at k + 1 is itself visited next.
    for (std::size_t k = 1; k < n; ++k) {
        if (!changed[k]) continue;
        const std::uint32_t ch = next.cells[k].ch;
        if (ch == 0) {
            // Back to the character this right half belongs to, past any other right halves
            // (left when a wide character was drawn over the left half of another); a flag
            // already set there was followed back when its index came.
            for (std::size_t j = k; j > 0;) {
                --j;
                if (changed[j]) break;
                changed[j] = 1;
                if (next.cells[j].ch != 0) break;
            }
        }
        else if (cells::char_width(ch) == 2 && k + 1 < n) changed[k + 1] = 1;
    }
}

void write_cells(const cells::CellGrid& grid, std::span<const std::uint8_t> changed, bool colour, std::string& out) {
    const std::size_t n = std::min(grid.cells.size(), changed.size());
    const std::uint32_t columns = grid.columns;
    out.append("\x1b[0m");
    Style style;
    scene::Rgba fg, bg;
    bool fg_valid = false, bg_valid = false;
    std::size_t i = 0;
    while (true) {
        while (i < n && !changed[i]) ++i;
        if (i >= n) break;
        // Terminal positions count from one: with 80 columns, index 85 is column 5 of row 1 and
        // gives ESC[2;6H.
        const auto col = static_cast<std::uint32_t>(i % columns), row = static_cast<std::uint32_t>(i / columns);
        out.append("\x1b[");
        append_uint(out, row + 1);
        out.push_back(';');
        append_uint(out, col + 1);
        out.push_back('H');
        bool wide = false;
        // A run ends with its row, so the next row gets its own cursor move and nothing depends on
        // how the terminal wraps.
        const std::size_t row_end = (static_cast<std::size_t>(row) + 1) * columns;
        for (; i < n && i < row_end && changed[i]; ++i) {
            const cells::Cell& c = grid.cells[i];
            if (!style.same(c)) {
                out.append("\x1b[0m");
                if (c.bold) out.append("\x1b[1m");
                if (c.italic) out.append("\x1b[3m");
                if (c.underline) out.append("\x1b[4m");
                style = {c.scale, c.font, c.bold, c.italic, c.underline, c.strike};
                // The reset above also cleared the terminal's colours, so both must be sent again
                // even if the cell's colours are the same.
                fg_valid = bg_valid = false;
            }
            if (!fg_valid || !(fg == c.fg)) {
                if (colour) append_colour(out, '3', c.fg);
                fg = c.fg;
                fg_valid = true;
            }
            if (!bg_valid || !(bg == c.bg)) {
                if (colour) append_colour(out, '4', c.bg);
                bg = c.bg;
                bg_valid = true;
            }
            if (c.ch == 0) {
                // After a wide character the terminal has already drawn this column. A right half
                // with no wide character sent before it becomes a space, which keeps the cursor in
                // step with the grid.
                if (!wide) out.push_back(' ');
                wide = false;
                continue;
            }
            char32_t ch = cells::printable(c.ch);
            // Surrogates and values beyond Unicode have no valid UTF-8 form, so the replacement
            // character is sent.
            if (ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) ch = 0xFFFD;
            // Half of a wide character cannot be shown: in the last column the terminal would
            // wrap it onto the next row (scrolling on the bottom one), before another cell it
            // would push the rest of the run one column off the grid.
            const bool right_half_follows = i + 1 < std::min(row_end, grid.cells.size()) && grid.cells[i + 1].ch == 0;
            if (cells::char_width(ch) == 2 && !right_half_follows) ch = U' ';
            if (ch < 0x80) out.push_back(static_cast<char>(ch));
            else encoding::utf8::append(out, ch);
            wide = cells::char_width(ch) == 2;
        }
    }
}

}  // namespace gfx::tui
