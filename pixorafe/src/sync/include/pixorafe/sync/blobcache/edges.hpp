#pragma once
// The longest side of the pictures the screens load, by class: what the import makes of a photo
// or video, and the most the blob cache decodes of one.

#include <cstdint>

namespace pixorafe::sync::blobcache {

inline constexpr std::uint32_t THUMB_MAX_EDGE = 512;
inline constexpr std::uint32_t PREVIEW_MAX_EDGE = 2048;

}  // namespace pixorafe::sync::blobcache
