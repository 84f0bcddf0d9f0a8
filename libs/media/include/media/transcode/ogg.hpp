#pragma once
// Ogg pages and the Opus comment packet: the blocks a writer of Ogg Opus streams puts together.

#include <cstdint>
#include <span>
#include <vector>

namespace media::transcode {

// Header type flags of a page.
inline constexpr std::uint8_t kOggContinued = 0x01;
inline constexpr std::uint8_t kOggFirstPage = 0x02;
inline constexpr std::uint8_t kOggLastPage = 0x04;

// The Ogg CRC-32 (polynomial 0x04C11DB7, initial 0, unreflected, no final inversion).
std::uint32_t ogg_crc(std::span<const std::uint8_t> bytes);

// One complete page holding every given packet whole. The packets together must need at most
// 255 lacing values (a packet of L bytes needs L / 255 + 1).
std::vector<std::uint8_t> write_ogg_page(std::uint32_t serial, std::uint32_t sequence, std::uint8_t header_type,
                                         std::uint64_t granule, std::span<const std::span<const std::uint8_t>> packets);

// The 21-byte OpusTags packet: vendor "media", no comments.
std::vector<std::uint8_t> opus_tags_packet();

}  // namespace media::transcode
