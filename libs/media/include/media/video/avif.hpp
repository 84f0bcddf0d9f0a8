#pragma once
// AVIF stills: our own reader of the HEIF boxes that locate the primary item, decoded with dav1d.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "media/error.hpp"
#include "media/image.hpp"

namespace media::video::avif {

std::expected<image::RgbaImage, MediaError> decode_avif(std::span<const std::uint8_t> file);
// The largest picture decode_avif can make of the file, from the AV1 sequence headers its decoder
// reads (av1C's and the item's; the largest they allow), without decoding it: a container's ispe
// need not agree.
std::optional<std::pair<std::uint32_t, std::uint32_t>> coded_size(std::span<const std::uint8_t> file);
// Whether the file locates its primary item and holds all of its data: a file cut short (its
// writer ran out of disk) does not.
bool is_whole(std::span<const std::uint8_t> file);
// Whether some item's extents together claim more bytes than there are where they point (the file,
// or idat for construction method 1). Extents of one item never overlap in a real file: repeated
// ones would have a reader gather the same bytes over and over, into far more memory than the file.
bool extents_overclaim(std::span<const std::uint8_t> file);
// Whether the first bytes start an AVIF (or other mif1) file.
bool is_avif(std::span<const std::uint8_t> head);
// Whether the primary item of a HEIF-family file is rotated (irot) or mirrored (imir) by its container.
bool primary_item_transformed(std::span<const std::uint8_t> file);
// The configuration OBUs of the first av1C property in meta's child-box area.
std::optional<std::span<const std::uint8_t>> find_av1_config(std::span<const std::uint8_t> meta_children);

}  // namespace media::video::avif
