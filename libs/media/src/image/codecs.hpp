#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "media/error.hpp"
#include "media/image.hpp"

namespace media::image::detail {
std::expected<RgbaImage, MediaError> decode_png(std::span<const std::uint8_t> bytes);
std::expected<RgbaImage, MediaError> decode_jpeg(std::span<const std::uint8_t> bytes);
std::expected<RgbaImage, MediaError> decode_heif(std::span<const std::uint8_t> bytes);

// The sizes the decoders above give, from the headers alone; nothing where they would fail on them.
using Size = std::pair<std::uint32_t, std::uint32_t>;
std::optional<Size> png_size(std::span<const std::uint8_t> bytes);
std::optional<Size> jpeg_size(std::span<const std::uint8_t> bytes);
std::optional<Size> gif_size(std::span<const std::uint8_t> bytes);
// After the container's rotation and cropping.
std::optional<Size> heif_size(std::span<const std::uint8_t> bytes);
}  // namespace media::image::detail
