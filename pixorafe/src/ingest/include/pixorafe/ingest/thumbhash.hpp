#pragma once
// ThumbHash: a tiny DCT-based description of a picture from which a blurred placeholder is drawn.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace pixorafe::ingest::thumbhash {

// Largest side the encoder accepts.
inline constexpr std::uint32_t kMaxSide = 100;

// The hash of an RGBA8 picture (not premultiplied) of at most 100 by 100 pixels. Fails with a text
// when the picture is larger or its buffer does not match its size.
std::expected<std::vector<std::uint8_t>, std::string> rgba_to_thumbhash(std::uint32_t width, std::uint32_t height,
                                                                        std::span<const std::uint8_t> rgba);

// The average colour that a hash encodes (r, g, b, a in 0..1), for checks and previews.
struct Rgba {
    double r, g, b, a;
};
Rgba thumbhash_average(std::span<const std::uint8_t> hash);

// The placeholder a hash describes: at most 32 by 32 pixels in the hash's aspect ratio, RGBA8.
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// Decodes a hash into its placeholder. Fails with a text when the bytes are too few for what
// their header announces or the header gives no size.
std::expected<Picture, std::string> thumbhash_to_rgba(std::span<const std::uint8_t> hash);

}  // namespace pixorafe::ingest::thumbhash
