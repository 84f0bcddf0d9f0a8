#pragma once
// Resampling of RGBA8 pictures: a separable convolution with the Lanczos3 filter, colour multiplied by
// alpha while filtering and divided again afterwards.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace pixorafe::ingest::resize {

struct ResizeError {
    enum class Kind { Source, Resize };
    Kind kind;
    std::string text;
};

// Resamples `src` (sw by sh pixels, rows of sw * 4 bytes) to dw by dh pixels. With `threads` above 1 the
// rows are shared out in bands over that many threads (the caller's among them); every row is worked out
// as on one thread, so the result is the same.
std::expected<std::vector<std::uint8_t>, ResizeError> lanczos3_rgba(std::span<const std::uint8_t> src,
                                                                    std::uint32_t sw, std::uint32_t sh,
                                                                    std::uint32_t dw, std::uint32_t dh,
                                                                    unsigned threads = 1);

// The filter itself: sinc(x) * sinc(x / 3) within |x| < 3, else 0.
double lanczos3(double x);

}  // namespace pixorafe::ingest::resize
