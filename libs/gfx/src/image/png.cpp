/*
 * Turns packed 0xRRGGBB pixels into a complete PNG held in memory. The encoder lays out raw
 * scanlines, deflates them as one block, then appends the signature and the three chunks in the
 * order the format demands. Each chunk goes through one writer, which frames the bytes with a
 * big-endian length and a checksum.
 */
#include <zlib.h>

#include <stdexcept>

#include "gfx/image/bands.hpp"

namespace gfx::image {

namespace {
void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
}  // namespace

void write_png_chunk(std::vector<std::uint8_t>& out, const char type[4], std::span<const std::uint8_t> data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    const auto* t = reinterpret_cast<const std::uint8_t*>(type);
    out.insert(out.end(), t, t + 4);
    out.insert(out.end(), data.begin(), data.end());
    // The CRC covers the type and the data but not the length, so it starts only here.
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, t, 4);
    // zlib takes lengths as uInt; feed large chunks in pieces.
    std::size_t off = 0;
    while (off < data.size()) {
        const std::size_t n = std::min<std::size_t>(data.size() - off, 1u << 30);
        crc = crc32(crc, data.data() + off, static_cast<uInt>(n));
        off += n;
    }
    put_be32(out, static_cast<std::uint32_t>(crc));
}

// Needs at least width * height pixels, row by row without padding; the count is not checked.
std::vector<std::uint8_t> encode_png(std::span<const std::uint32_t> pixels, std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> raw;
    raw.reserve((static_cast<std::size_t>(width) * 3 + 1) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        // Each scanline starts with its filter type, 0 for none, hence the + 1 above: 3 by 2
        // pixels take (9 + 1) * 2 = 20 bytes.
        raw.push_back(0);
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t p = pixels[static_cast<std::size_t>(y) * width + x];
            raw.push_back(static_cast<std::uint8_t>(p >> 16));
            raw.push_back(static_cast<std::uint8_t>(p >> 8));
            raw.push_back(static_cast<std::uint8_t>(p));
        }
    }
    uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> z(zlen);
    // zlen goes in as the buffer's capacity and comes back as the compressed length, which the
    // resize then trims to.
    if (compress2(z.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK)
        throw std::runtime_error("png: deflate failed");
    z.resize(zlen);

    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    // 8 bits per channel, colour type 2 (RGB without alpha), deflate, standard filtering, no
    // interlace.
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    write_png_chunk(out, "IHDR", ihdr);
    write_png_chunk(out, "IDAT", z);
    write_png_chunk(out, "IEND", {});
    return out;
}

}  // namespace gfx::image
