#pragma once
// Output of the console presenter: the byte sink the console loop writes to, the buffered
// writer over a file descriptor, and the writing of the cells that changed between two grids
// (cursor moves, SGR attributes and 24-bit colours, UTF-8 characters).

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gfx/cells/cells.hpp"

namespace gfx::tui {

// Where the console loop's bytes go. Errors are display texts.
class Output {
public:
    virtual ~Output() = default;
    virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
    // Sends everything queued.
    virtual std::expected<void, std::string> flush() = 0;
};

// Queues bytes in memory and sends them on flush (or when the queue grows large) with
// write(2); a full non-blocking descriptor is waited for with poll.
class FdOutput final : public Output {
public:
    explicit FdOutput(int fd) : fd_(fd) {}
    std::expected<void, std::string> write(std::string_view bytes) override;
    std::expected<void, std::string> flush() override;
    int fd() const noexcept { return fd_; }

private:
    int fd_;
    std::string queue_;
};

// Writes all of bytes to fd, retrying after EINTR and waiting out EAGAIN.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// A cell colour as console bytes: a component above 1 gives 255, otherwise component x 255
// clamped to [0, 255] and truncated (NaN gives 0). Alpha is not used.
std::array<std::uint8_t, 3> console_rgb(scene::Rgba c) noexcept;

// Whether colours are written: false when NO_COLOR holds a non-empty value.
bool colour_from_env(const char* no_color) noexcept;
// The process's setting, read once.
bool colour_enabled() noexcept;

// changed[i] = 1 where next differs from previous; wide characters pull in their other half.
// Without a comparable previous grid (none, other columns or another cell count) every cell
// is changed.
void compare_grids(const cells::CellGrid* previous, const cells::CellGrid& next, std::vector<std::uint8_t>& changed);

// Appends the bytes that draw the changed cells of grid: an attribute reset, then per run of
// changed cells in one row a cursor move, attributes and colours where they change, and the
// characters. Control characters are never written, nor a wide character whose right half is
// not the next cell of its row (it is written as a space).
void write_cells(const cells::CellGrid& grid, std::span<const std::uint8_t> changed, bool colour, std::string& out);

}  // namespace gfx::tui
