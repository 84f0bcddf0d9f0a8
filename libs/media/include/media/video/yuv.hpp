#pragma once
// Conversions between YUV and RGBA8: BT.709 matrix, limited range, whatever a file signals.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace media::video::yuv {

enum class ChromaLayout : std::uint8_t { I400 = 0, I420 = 1, I422 = 2, I444 = 3 };

struct LayoutShifts {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
};
LayoutShifts layout_shifts(ChromaLayout layout);

// A borrowed view of one planar picture. Samples of 10 and 12 bits are 16-bit little-endian words.
struct YuvPlanes {
    std::span<const std::uint8_t> y;
    std::span<const std::uint8_t> u;
    std::span<const std::uint8_t> v;
    std::int64_t y_stride = 0;
    std::int64_t uv_stride = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bit_depth = 8;
    ChromaLayout layout = ChromaLayout::I420;
};

// R in the low byte, then G, B, and A = 255 in the high byte.
std::uint32_t yuv_pixel_to_rgba(std::uint8_t y, std::uint8_t u, std::uint8_t v);

std::vector<std::uint8_t> yuv_to_rgba(const YuvPlanes& planes);
// Converts luma rows [first_row, end_row) into out, which holds exactly (end_row - first_row) * width * 4 bytes.
void yuv_rows_to_rgba(const YuvPlanes& planes, std::uint32_t first_row, std::uint32_t end_row, std::uint32_t x_shift,
                      std::uint32_t y_shift, std::uint32_t width, std::span<std::uint8_t> out);

// 8-bit NV12 (interleaved U,V) to RGBA; width and height at least 1.
std::vector<std::uint8_t> nv12_to_rgba(std::span<const std::uint8_t> y, std::size_t y_stride,
                                       std::span<const std::uint8_t> uv, std::size_t uv_stride, std::uint32_t width,
                                       std::uint32_t height);

struct I420Image {
    std::vector<std::uint8_t> y;  // width * height
    std::vector<std::uint8_t> u;  // (width / 2) * (height / 2)
    std::vector<std::uint8_t> v;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
// RGBA8 (stride width * 4) to 8-bit 4:2:0; alpha ignored.
I420Image convert_yuv(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// Threads one picture conversion uses: 1 below 500000 pixels or when the parallelism is unknown,
// else the available parallelism capped at 8.
unsigned conversion_threads(std::uint64_t pixels, std::optional<unsigned> available_parallelism);
// The row bands [first, end) for n threads: ceil(height / n) rows each; empty bands are left out.
std::vector<std::pair<std::uint32_t, std::uint32_t>> row_bands(std::uint32_t height, unsigned threads);

}  // namespace media::video::yuv

namespace media::video {
using yuv::convert_yuv;
using yuv::I420Image;
}
