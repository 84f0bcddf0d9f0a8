/*
 * Builds single Ogg pages in memory and supplies a fixed Opus tags packet to put in one.
 * write_ogg_page lays out header, lacing values and packets, then seals the page with ogg_crc,
 * whose table is computed at compile time.
 */
#include "media/transcode/ogg.hpp"

#include <array>

namespace media::transcode {

namespace {

constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        for (int b = 0; b < 8; ++b) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        t[i] = r;
    }
    return t;
}
constexpr auto kCrcTable = make_crc_table();

void put_le(std::uint8_t* out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i, v >>= 8) out[i] = std::uint8_t(v & 0xFF);
}

}  // namespace

std::uint32_t ogg_crc(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0;
    for (std::uint8_t b : bytes) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFF];
    return crc;
}

std::vector<std::uint8_t> write_ogg_page(std::uint32_t serial, std::uint32_t sequence, std::uint8_t header_type,
                                         std::uint64_t granule, std::span<const std::span<const std::uint8_t>> packets) {
    std::vector<std::uint8_t> lacing;
    std::size_t body = 0;
    for (const auto& p : packets) {
        // A value below 255 ends each packet: 600 bytes give 255, 255, 90, while 510 give 255,
        // 255, 0 and an empty packet a single 0.
        lacing.insert(lacing.end(), p.size() / 255, 255);
        lacing.push_back(std::uint8_t(p.size() % 255));
        body += p.size();
    }
    std::vector<std::uint8_t> page(27 + lacing.size() + body);
    const char* magic = "OggS";
    for (int i = 0; i < 4; ++i) page[std::size_t(i)] = std::uint8_t(magic[i]);
    page[5] = header_type;
    put_le(page.data() + 6, granule, 8);
    put_le(page.data() + 14, serial, 4);
    put_le(page.data() + 18, sequence, 4);
    // The count has one byte, so the packets may need at most 255 lacing values together.
    page[26] = std::uint8_t(lacing.size());
    std::size_t at = 27;
    for (std::uint8_t v : lacing) page[at++] = v;
    for (const auto& p : packets) {
        for (std::uint8_t v : p) page[at++] = v;
    }
    // The checksum covers the whole page with its own field still zero, so it must be computed
    // last and stored afterwards.
    const std::uint32_t crc = ogg_crc(page);
    for (int i = 0; i < 4; ++i) page[22 + std::size_t(i)] = std::uint8_t(crc >> (8 * i));
    return page;
}

std::vector<std::uint8_t> opus_tags_packet() {
    const char text[] = "OpusTags\x05\0\0\0media\0\0\0";
    // 8 + 4 + 5 + 4 bytes: the last zero of the four-byte comment count is the literal's own
    // terminator.
    return std::vector<std::uint8_t>(text, text + 21);
}

}  // namespace media::transcode
