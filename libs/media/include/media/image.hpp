#pragma once
// Still-image decoding (PNG, JPEG, GIF, AVIF, HEIF) into RGBA8 pixels, and a box-filter downscale.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "media/duration.hpp"
#include "media/error.hpp"

namespace media::image {

// RGBA8 pixels, rows top to bottom, each exactly width * 4 bytes.
struct RgbaImage {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // A new image whose sides both fit within max_side (0 counts as 1), averaged over boxes.
    RgbaImage downscale_to_fit(std::uint32_t max_side) const;
};

enum class ImageFormat : std::uint8_t { Png = 0, Jpeg = 1, Gif = 2, Avif = 3, Heif = 4 };

struct AnimationFrame {
    RgbaImage image;  // the whole canvas
    Duration delay;
};

// Largest width and height of a decoded still.
inline constexpr std::uint32_t kMaxStillSide = 16384;
// Working-memory limit of the PNG and GIF codecs.
inline constexpr std::uint64_t kCodecMemoryLimit = 1073741824;

// AVIF is sniffed before the rest of the HEIF family (HEIC and the like).
std::optional<ImageFormat> sniff_format(std::span<const std::uint8_t> bytes);
// Whether the bytes start a file of the HEIF family (HEIC, HEIF, AVIF and their sequences).
bool is_heif(std::span<const std::uint8_t> head);
// Whether the file's own container rotates or mirrors its picture. decode_still applies that, and it
// supersedes an EXIF orientation (phones write both), which must then not be applied again.
bool orientation_in_container(std::span<const std::uint8_t> bytes);
// A picture that decode_still applies transformations to (rotation, mirroring, cropping) comes out
// as it is to be shown.
std::expected<RgbaImage, MediaError> decode_still(std::span<const std::uint8_t> bytes);
// The width and height of the picture decode_still makes of the bytes, read from their headers alone:
// no pixel is decoded. Nothing when the format is unknown, the header is damaged or decode_still
// would refuse the size.
std::optional<std::pair<std::uint32_t, std::uint32_t>> still_size(std::span<const std::uint8_t> bytes);
std::expected<std::vector<AnimationFrame>, MediaError> decode_frames(std::span<const std::uint8_t> bytes,
                                                                     std::size_t max_frames);
std::expected<std::vector<AnimationFrame>, MediaError> decode_gif_frames(std::span<const std::uint8_t> bytes,
                                                                         std::size_t max_frames);
std::vector<std::uint8_t> gray_alpha_to_rgba(std::span<const std::uint8_t> gray_alpha);

}  // namespace media::image

namespace media {
using image::RgbaImage;
}
