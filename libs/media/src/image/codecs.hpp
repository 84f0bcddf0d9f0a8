#pragma once
#include <expected>
#include <span>

#include "media/error.hpp"
#include "media/image.hpp"

namespace media::image::detail {
std::expected<RgbaImage, MediaError> decode_png(std::span<const std::uint8_t> bytes);
std::expected<RgbaImage, MediaError> decode_jpeg(std::span<const std::uint8_t> bytes);
std::expected<RgbaImage, MediaError> decode_heif(std::span<const std::uint8_t> bytes);
}  // namespace media::image::detail
