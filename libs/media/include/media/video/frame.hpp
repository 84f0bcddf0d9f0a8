#pragma once
// One decoded picture with its presentation time. Pixel buffers are immutable and shared.

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "media/duration.hpp"
#include "media/image.hpp"

namespace media::video {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct FramePixels {
    // width * height * 4 bytes, RGBA8, rows without gaps.
    struct Rgba {
        SharedBytes data;
    };
    // Luma of width * height bytes; interleaved U,V of width * (height / 2) bytes; stride = width.
    struct Nv12 {
        SharedBytes luma;
        SharedBytes chroma;
    };
    std::variant<Rgba, Nv12> form;

    bool is_rgba() const { return std::holds_alternative<Rgba>(form); }
    bool is_nv12() const { return std::holds_alternative<Nv12>(form); }
};

struct Frame {
    Duration pts;
    FramePixels pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // RGBA bytes: the frame's own buffer for an RGBA frame, a new conversion for NV12.
    SharedBytes to_rgba() const;
    // The pixels as an owned image, taken over without a copy when nobody else holds them.
    image::RgbaImage into_image() &&;
};

// Takes the bytes of a shared buffer without copying when this is its only holder.
std::vector<std::uint8_t> take_or_copy(SharedBytes bytes);

}  // namespace media::video
