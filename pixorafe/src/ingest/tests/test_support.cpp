/*
 * Builds binary test inputs in memory: TIFF/EXIF blocks, the JPEG, PNG, WebP and HEIF/AVIF
 * containers that carry them, and ZIP archives. Data moves as byte vectors: the endian helpers
 * append to one, TiffBuilder::build turns collected fields into a TIFF block, and the container
 * functions wrap that block or splice it into an existing picture. ZIP archives take two steps,
 * where zip_stored, zip_deflated or zip_zstd prepares an entry and build_zip lays the entries out.
 * The remaining helpers touch the system: file access, a temporary directory tied to an object's
 * lifetime, and a process runner through which make_picture gets real images from ffmpeg.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include <zlib.h>
#include <zstd.h>

#include "common/private_dir.hpp"

// g++ 12 at -O3 reports vector appends in the byte builders below as writing past their buffer
// (-Wstringop-overflow), a known false positive of its inlined allocation tracking.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif

// Handed to posix_spawnp in run, so the child sees the same variables as the test process.
extern char** environ;

namespace ingest_test {
namespace {

void be32(Bytes& b, std::uint32_t v) {
    // Shifts of 24, 16, 8 and 0 put the highest byte first whatever the host's byte order:
    // 0x01020304 becomes 01 02 03 04.
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void be16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void le32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
void append(Bytes& b, const Bytes& s) { b.insert(b.end(), s.begin(), s.end()); }

// The size field counts its own 8 header bytes, so a 4-byte body gives size 12. The type must be
// four characters, since it is appended unchecked. Inner boxes are built first and passed in as
// part of the body.
Bytes box(std::string_view type, const Bytes& body) {
    Bytes b;
    be32(b, static_cast<std::uint32_t>(body.size() + 8));
    append(b, type);
    append(b, body);
    return b;
}

}  // namespace

void TiffBuilder::put16(Bytes& b, std::uint16_t v) const {
    // Values are encoded when a field is added, so Field::data already has its final byte order
    // and build copies it as it is.
    if (le_) {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    } else {
        be16(b, v);
    }
}
void TiffBuilder::put32(Bytes& b, std::uint32_t v) const {
    if (le_) le32(b, v);
    else be32(b, v);
}

TiffBuilder& TiffBuilder::ascii(Dir d, std::uint16_t tag, std::string_view text) {
    std::string s(text);
    // The terminator is part of the TIFF count: "Acme" is stored as 5 bytes with count 5.
    s.push_back('\0');
    return raw_ascii(d, tag, s);
}
TiffBuilder& TiffBuilder::raw_ascii(Dir d, std::uint16_t tag, std::string_view bytes) {
    // Type 2 is ASCII, whose count is in bytes. The bytes are not checked, so text without a
    // terminator or with inner NULs can be stored.
    dirs_[d].push_back({tag, 2, static_cast<std::uint32_t>(bytes.size()), Bytes(bytes.begin(), bytes.end())});
    return *this;
}
TiffBuilder& TiffBuilder::shorts(Dir d, std::uint16_t tag, std::vector<std::uint16_t> values) {
    Bytes data;
    for (auto v : values) put16(data, v);
    // The count is the number of values, not bytes: two shorts give count 2 and 4 bytes of data.
    dirs_[d].push_back({tag, 3, static_cast<std::uint32_t>(values.size()), data});
    return *this;
}
TiffBuilder& TiffBuilder::longs(Dir d, std::uint16_t tag, std::vector<std::uint32_t> values) {
    Bytes data;
    for (auto v : values) put32(data, v);
    dirs_[d].push_back({tag, 4, static_cast<std::uint32_t>(values.size()), data});
    return *this;
}
TiffBuilder& TiffBuilder::rationals(Dir d, std::uint16_t tag,
                                    std::vector<std::pair<std::uint32_t, std::uint32_t>> values) {
    Bytes data;
    for (auto [n, den] : values) {
        put32(data, n);
        put32(data, den);
    }
    // One rational is a numerator and a denominator of 4 bytes, so three pairs give count 3 and 24
    // bytes.
    dirs_[d].push_back({tag, 5, static_cast<std::uint32_t>(values.size()), data});
    return *this;
}
TiffBuilder& TiffBuilder::srationals(Dir d, std::uint16_t tag,
                                     std::vector<std::pair<std::int32_t, std::int32_t>> values) {
    Bytes data;
    for (auto [n, den] : values) {
        // The cast keeps the two's complement bits, so -1 is written as 0xFFFFFFFF.
        put32(data, static_cast<std::uint32_t>(n));
        put32(data, static_cast<std::uint32_t>(den));
    }
    dirs_[d].push_back({tag, 10, static_cast<std::uint32_t>(values.size()), data});
    return *this;
}

// Sizes are worked out first, because IFD0 comes first in the output yet must hold the offsets of
// the directories behind it. Fields keep the order in which they were added, so callers add tags
// in the ascending order TIFF expects. The work is done on copies, which leaves the builder
// reusable.
Bytes TiffBuilder::build() const {
    // Directories in order IFD0, Exif, GPS; each followed by its data area.
    std::vector<Field> dirs[3] = {dirs_[0], dirs_[1], dirs_[2]};
    auto block_size = [](const std::vector<Field>& fields) {
        // A directory is a 2-byte count, 12 bytes per field and a 4-byte link; values over 4 bytes
        // add their size rounded up to even. This must match what the writing loop below emits, or
        // the pointers miss their directories. For sample_exif, IFD0 has five fields with the
        // pointers: 2 + 60 + 4, plus 6 and 8 for the two strings, makes 80.
        std::size_t n = 2 + fields.size() * 12 + 4;
        for (const auto& f : fields)
            if (f.data.size() > 4) n += f.data.size() + (f.data.size() & 1);
        return n;
    };
    // Pointer fields in IFD0 for non-empty sub-directories (offsets filled below).
    bool has_exif = !dirs[1].empty(), has_gps = !dirs[2].empty();
    // The pointers go in before block_size measures IFD0, since each adds 12 bytes. The 4-byte
    // placeholder is stored inline, as the real offset will be, so filling it in later changes no
    // size.
    if (has_exif) dirs[0].push_back({0x8769, 4, 1, Bytes(4)});
    if (has_gps) dirs[0].push_back({0x8825, 4, 1, Bytes(4)});
    // The header takes 8 bytes: byte order mark, magic number and the offset of IFD0. In
    // sample_exif, Exif then starts at 8 + 80 = 88 and GPS at 88 + 82 = 170.
    std::uint32_t off0 = 8;
    std::uint32_t off1 = off0 + static_cast<std::uint32_t>(block_size(dirs[0]));
    std::uint32_t off2 = off1 + static_cast<std::uint32_t>(has_exif ? block_size(dirs[1]) : 0);
    for (auto& f : dirs[0]) {
        if (f.tag == 0x8769) {
            f.data.clear();
            put32(f.data, off1);
        } else if (f.tag == 0x8825) {
            f.data.clear();
            put32(f.data, off2);
        }
    }
    Bytes out;
    // The explicit length is needed because the literal holds a NUL, at which a plain string_view
    // would stop.
    if (le_) append(out, std::string_view("II*\0", 4));
    else append(out, std::string_view("MM\0*", 4));
    put32(out, off0);
    std::uint32_t offsets[3] = {off0, off1, off2};
    for (int d = 0; d < 3; ++d) {
        // An empty sub-directory takes no space, in line with the offsets above. IFD0 is written
        // even when empty, because the header points to it.
        if (d > 0 && dirs[d].empty()) continue;
        std::uint32_t start = offsets[d];
        // Long values start right behind the link field. Offsets count from the start of the TIFF
        // block, not of the file that will carry it.
        std::uint32_t data_at = start + 2 + static_cast<std::uint32_t>(dirs[d].size()) * 12 + 4;
        Bytes head, data;
        put16(head, static_cast<std::uint16_t>(dirs[d].size()));
        for (const auto& f : dirs[d]) {
            put16(head, f.tag);
            put16(head, f.type);
            put32(head, f.count);
            if (f.data.size() <= 4) {
                // A value of up to 4 bytes sits in the field itself, left-justified and
                // zero-filled: the short 6 becomes 06 00 00 00 in little-endian and 00 06 00 00 in
                // big-endian.
                Bytes v = f.data;
                v.resize(4, 0);
                append(head, v);
            } else {
                put32(head, data_at + static_cast<std::uint32_t>(data.size()));
                append(data, f.data);
                // Keeps the next value on an even offset. "+02:00" with its NUL is 7 bytes and
                // takes 8, while its count stays 7.
                if (f.data.size() & 1) data.push_back(0);
            }
        }
        // A zero link ends the chain; Exif and GPS are reached through their pointer fields
        // instead.
        put32(head, 0);
        append(out, head);
        append(out, data);
    }
    return out;
}

Bytes sample_exif(bool little_endian) {
    TiffBuilder t(little_endian);
    // Tags rise within each directory because build does not sort them. The GPS rationals are
    // unsigned, so the hemisphere is in the letters; 8 degrees, 30 minutes and 36 seconds is 8 +
    // 0.5 + 0.01 = 8.51.
    t.ascii(TiffBuilder::Ifd0, 0x010F, "Acme")
        .ascii(TiffBuilder::Ifd0, 0x0110, "Acme X1")
        .shorts(TiffBuilder::Ifd0, 0x0112, {6})
        .ascii(TiffBuilder::Exif, 0x9003, "2021:06:01 10:00:00")
        .ascii(TiffBuilder::Exif, 0x9011, "+02:00")
        .longs(TiffBuilder::Exif, 0xA002, {4000})
        .shorts(TiffBuilder::Exif, 0xA003, {3000})
        .ascii(TiffBuilder::Gps, 1, "S")
        .rationals(TiffBuilder::Gps, 2, {{48, 1}, {30, 1}, {0, 1}})
        .ascii(TiffBuilder::Gps, 3, "E")
        .rationals(TiffBuilder::Gps, 4, {{8, 1}, {30, 1}, {36, 1}});
    return t.build();
}

Bytes jpeg_with_exif(const Bytes& jpeg, const Bytes& tiff) {
    std::size_t at = 2;
    // The APP0 length sits at offset 4 and counts its own two bytes, so the segment ends at 4 +
    // length: a length of 16 puts the insertion point at 20.
    if (jpeg.size() > 4 && jpeg[2] == 0xFF && jpeg[3] == 0xE0) at = 4 + ((jpeg[4] << 8) | jpeg[5]);
    Bytes seg = {0xFF, 0xE1};
    // The length covers itself, the 6-byte prefix and the TIFF block, but not the FF E1 marker.
    // Its 16 bits leave room for a TIFF block of at most 65527 bytes.
    be16(seg, static_cast<std::uint16_t>(2 + 6 + tiff.size()));
    append(seg, std::string_view("Exif\0\0", 6));
    append(seg, tiff);
    Bytes out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(at));
    append(out, seg);
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
    return out;
}

Bytes png_with_exif(const Bytes& png, const Bytes& tiff) {
    std::size_t pos = 8;
    // Starts behind the 8-byte signature and stops with pos on the length field of the first IDAT,
    // so the splice falls between two whole chunks.
    while (pos + 8 <= png.size()) {
        std::uint32_t len = (png[pos] << 24) | (png[pos + 1] << 16) | (png[pos + 2] << 8) | png[pos + 3];
        if (std::memcmp(&png[pos + 4], "IDAT", 4) == 0) break;
        // The 12 bytes are length, type and checksum. IHDR with its 13 data bytes takes 25, which
        // puts the next chunk at 33.
        pos += 12 + len;
    }
    Bytes chunk;
    be32(chunk, static_cast<std::uint32_t>(tiff.size()));
    append(chunk, "eXIf");
    append(chunk, tiff);
    uLong crc = crc32(0, Z_NULL, 0);
    // A PNG checksum covers type and data but not the length, hence the skip of 4 bytes.
    crc = crc32(crc, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4));
    be32(chunk, static_cast<std::uint32_t>(crc));
    Bytes out(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(pos));
    append(out, chunk);
    out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(pos), png.end());
    return out;
}

Bytes png_inflating(const Bytes& png, std::size_t texts) {
    std::size_t pos = 8;
    while (pos + 8 <= png.size()) {
        std::uint32_t len = (png[pos] << 24) | (png[pos + 1] << 16) | (png[pos + 2] << 8) | png[pos + 3];
        if (std::memcmp(&png[pos + 4], "IDAT", 4) == 0) break;
        pos += 12 + len;
    }
    const Bytes zeros(1u << 20, 0);
    // zlen goes into compress2 as the buffer's capacity and comes back as the size used, so z is
    // cut to it afterwards. The one compressed stream is reused for every chunk below.
    uLongf zlen = compressBound(static_cast<uLong>(zeros.size()));
    Bytes z(zlen);
    compress2(z.data(), &zlen, zeros.data(), static_cast<uLong>(zeros.size()), 9);
    z.resize(zlen);
    Bytes out(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(pos));
    // 8 signature bytes, 8 of length and type and 13 of data give index 29, where the IHDR
    // checksum field starts. The picture's dimensions stay intact.
    out[8 + 8 + 13] ^= 1;  // the IHDR checksum's last byte
    for (std::size_t i = 0; i < texts; ++i) {
        Bytes chunk;
        // The first NUL ends the key and the second is the compression method byte, 0 for deflate.
        const std::string key = "k" + std::to_string(i) + std::string(2, '\0');  // a key each, then deflate
        be32(chunk, static_cast<std::uint32_t>(key.size() + z.size()));
        append(chunk, "zTXt");
        append(chunk, key);
        append(chunk, z);
        be32(chunk, static_cast<std::uint32_t>(crc32(crc32(0, Z_NULL, 0), chunk.data() + 4,
                                                     static_cast<uInt>(chunk.size() - 4))));
        append(out, chunk);
    }
    out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(pos), png.end());
    return out;
}

Bytes webp_with_exif(const Bytes& tiff) {
    Bytes body;
    append(body, "WEBP");
    append(body, "VP8X");
    // The 10 payload bytes are zero, flags included, so the header does not announce the EXIF
    // chunk that follows.
    le32(body, 10);
    append(body, Bytes(10, 0));
    append(body, "EXIF");
    le32(body, static_cast<std::uint32_t>(tiff.size()));
    append(body, tiff);
    // Chunks are padded to even length. The pad byte is left out of the EXIF chunk's size but
    // counted in the RIFF size.
    if (tiff.size() & 1) body.push_back(0);
    Bytes out;
    append(out, "RIFF");
    // The RIFF size starts counting at "WEBP" and leaves out the 8 bytes of "RIFF" and the size
    // itself.
    le32(out, static_cast<std::uint32_t>(body.size()));
    append(out, body);
    return out;
}

Bytes heif_with_exif(const Bytes& tiff, bool in_idat, std::uint32_t empty_items_before) {
    Bytes payload;
    be32(payload, 0);  // the TIFF header follows at once
    append(payload, tiff);

    Bytes ftyp;
    append(ftyp, "heic");
    be32(ftyp, 0);
    append(ftyp, "mif1heic");
    Bytes ftyp_box = box("ftyp", ftyp);

    Bytes infe;
    be32(infe, 0x02000000);  // version 2
    be16(infe, 1);           // item id
    be16(infe, 0);           // protection index
    append(infe, "Exif");
    infe.push_back(0);  // empty name
    Bytes iinf;
    be32(iinf, 0);
    be16(iinf, 1);
    append(iinf, box("infe", infe));

    // Builds ftyp and meta for a given payload offset. The offset is written with a fixed width,
    // so the result has the same size for any value.
    auto build = [&](std::uint32_t offset) {
        Bytes iloc;
        if (empty_items_before > 0) {
            be32(iloc, 0x02000000);  // version 2: 32-bit item count and ids
            iloc.push_back(0x00);    // offsets and lengths of no bytes
            iloc.push_back(0x00);    // no base offset, no index
            be32(iloc, empty_items_before + 1);
            // With fields of no bytes, an item costs 4 + 2 + 2 + 2 = 10 bytes however many extents
            // it declares. The ids start at 1000 to stay clear of the Exif item's id 1.
            for (std::uint32_t i = 0; i < empty_items_before; ++i) {
                be32(iloc, 1000 + i);
                be16(iloc, 0);       // construction method 0
                be16(iloc, 0);
                be16(iloc, 0xFFFF);  // extents, each taking no bytes
            }
            be32(iloc, 1);  // the Exif item: one extent, all of idat (length 0 reads to its end)
            be16(iloc, 1);
            be16(iloc, 0);
            be16(iloc, 1);
        } else if (in_idat) {
            be32(iloc, 0x01000000);  // version 1
            iloc.push_back(0x44);    // offset and length 4 bytes
            iloc.push_back(0x00);    // no base offset, no index
            be16(iloc, 1);
            be16(iloc, 1);  // item id
            be16(iloc, 1);  // construction method 1: idat
            be16(iloc, 0);
            be16(iloc, 1);
            be32(iloc, 0);
            be32(iloc, static_cast<std::uint32_t>(payload.size()));
        } else {
            // Version 0 has no construction method field, and its offsets count from the start of
            // the file.
            be32(iloc, 0);
            iloc.push_back(0x44);
            iloc.push_back(0x00);
            be16(iloc, 1);
            be16(iloc, 1);
            be16(iloc, 0);
            be16(iloc, 1);
            be32(iloc, offset);
            be32(iloc, static_cast<std::uint32_t>(payload.size()));
        }
        Bytes meta;
        be32(meta, 0);
        Bytes hdlr;
        be32(hdlr, 0);
        be32(hdlr, 0);
        append(hdlr, "pict");
        append(hdlr, Bytes(13, 0));
        append(meta, box("hdlr", hdlr));
        append(meta, box("iinf", iinf));
        append(meta, box("iloc", iloc));
        // idat lies inside meta and is addressed from its own start, so this form does not depend
        // on file positions.
        if (in_idat || empty_items_before > 0) append(meta, box("idat", payload));
        Bytes file = ftyp_box;
        append(file, box("meta", meta));
        return file;
    };
    // The first pass measures the part in front of mdat. The second then writes the real offset,
    // with 8 more bytes for the mdat header.
    Bytes head = build(0);
    if (in_idat || empty_items_before > 0) return head;
    Bytes file = build(static_cast<std::uint32_t>(head.size() + 8));
    append(file, box("mdat", payload));
    return file;
}

Bytes avif_add_exif(const Bytes& avif, const Bytes& tiff) {
    // Rewrites the meta box with one more item, stored in a new mdat at the end of the file. The items
    // already present keep their absolute offsets as long as everything in front of the old mdat keeps
    // its size, so the new meta box is placed after all other boxes and the old meta box becomes "free".
    auto rd32 = [&](std::size_t at) {
        return (std::uint32_t{avif[at]} << 24) | (avif[at + 1] << 16) | (avif[at + 2] << 8) | avif[at + 3];
    };
    std::size_t pos = 0, meta_at = 0, meta_size = 0;
    while (pos + 8 <= avif.size()) {
        std::uint32_t size = rd32(pos);
        if (std::memcmp(&avif[pos + 4], "meta", 4) == 0) {
            meta_at = pos;
            meta_size = size;
        }
        // Sizes below 8 cannot be stepped over: in this format 0 means up to the end of the file
        // and 1 announces a 64-bit size.
        if (size < 8) break;
        pos += size;
    }
    if (meta_size == 0) throw std::runtime_error("no meta box");
    Bytes out = avif;
    std::memcpy(&out[meta_at + 4], "free", 4);
    // Parse the children of the old meta box and add the item to iinf and iloc.
    Bytes children;
    // Skips the 8-byte box header and the 4 bytes of version and flags, which meta_body supplies
    // anew.
    std::size_t p = meta_at + 12;
    std::uint32_t new_id = 0xFFFF;
    Bytes payload;
    be32(payload, 0);
    append(payload, tiff);
    std::size_t exif_offset_field = 0;
    Bytes meta_body;
    be32(meta_body, 0);
    while (p + 8 <= meta_at + meta_size) {
        std::uint32_t size = rd32(p);
        std::string type(reinterpret_cast<const char*>(&avif[p + 4]), 4);
        Bytes child(avif.begin() + static_cast<std::ptrdiff_t>(p), avif.begin() + static_cast<std::ptrdiff_t>(p + size));
        if (type == "iinf") {
            std::uint8_t version = child[8];
            std::size_t count_at = 12;
            if (version == 0) {
                // Version 0 keeps a 16-bit count behind the header and version bytes. Other
                // versions have a wider count and are refused.
                std::uint16_t n = static_cast<std::uint16_t>((child[count_at] << 8) | child[count_at + 1]);
                ++n;
                child[count_at] = static_cast<std::uint8_t>(n >> 8);
                child[count_at + 1] = static_cast<std::uint8_t>(n);
            } else {
                throw std::runtime_error("iinf version");
            }
            Bytes infe;
            be32(infe, 0x02000000);
            be16(infe, static_cast<std::uint16_t>(new_id));
            be16(infe, 0);
            append(infe, "Exif");
            infe.push_back(0);
            append(child, box("infe", infe));
            // The added infe box makes the child 21 bytes longer, so its size field is rewritten
            // to match.
            std::uint32_t ns = static_cast<std::uint32_t>(child.size());
            child[0] = static_cast<std::uint8_t>(ns >> 24);
            child[1] = static_cast<std::uint8_t>(ns >> 16);
            child[2] = static_cast<std::uint8_t>(ns >> 8);
            child[3] = static_cast<std::uint8_t>(ns);
        } else if (type == "iloc") {
            std::uint8_t version = child[8];
            if (version > 1) throw std::runtime_error("iloc version");
            std::uint8_t sizes = child[12], sizes2 = child[13];
            unsigned off_size = sizes >> 4, len_size = sizes & 15, base_size = sizes2 >> 4;
            // With 4-byte offsets and lengths and no base offset, the new entry has a fixed
            // layout: 14 bytes in version 0, 16 in version 1 with its construction method.
            if (off_size != 4 || len_size != 4 || base_size != 0) throw std::runtime_error("iloc field sizes");
            std::uint16_t n = static_cast<std::uint16_t>((child[14] << 8) | child[15]);
            ++n;
            child[14] = static_cast<std::uint8_t>(n >> 8);
            child[15] = static_cast<std::uint8_t>(n);
            be16(child, static_cast<std::uint16_t>(new_id));
            if (version == 1) be16(child, 0);
            be16(child, 0);
            be16(child, 1);
            // The child will start at meta_body.size() in the body, and 8 more bytes for the box
            // header give its place in the finished box. This must be taken before the offset is
            // pushed and before the child is appended.
            exif_offset_field = meta_body.size() + 8 + child.size();  // within the new meta box's body
            be32(child, 0);
            be32(child, static_cast<std::uint32_t>(payload.size()));
            std::uint32_t ns = static_cast<std::uint32_t>(child.size());
            child[0] = static_cast<std::uint8_t>(ns >> 24);
            child[1] = static_cast<std::uint8_t>(ns >> 16);
            child[2] = static_cast<std::uint8_t>(ns >> 8);
            child[3] = static_cast<std::uint8_t>(ns);
        }
        // Children other than iinf and iloc pass through byte for byte, in their old order.
        append(meta_body, child);
        p += size;
    }
    Bytes meta = box("meta", meta_body);
    std::size_t meta_pos = out.size();
    // The payload follows the old file, the new meta box and the 8-byte mdat header. Patching it
    // in afterwards is possible because the offset's width, and so the box size, is fixed.
    std::uint32_t payload_at = static_cast<std::uint32_t>(meta_pos + meta.size() + 8);
    std::size_t f = exif_offset_field;
    meta[f] = static_cast<std::uint8_t>(payload_at >> 24);
    meta[f + 1] = static_cast<std::uint8_t>(payload_at >> 16);
    meta[f + 2] = static_cast<std::uint8_t>(payload_at >> 8);
    meta[f + 3] = static_cast<std::uint8_t>(payload_at);
    append(out, meta);
    append(out, box("mdat", payload));
    return out;
}

std::uint32_t crc32_of(const Bytes& b) {
    return static_cast<std::uint32_t>(crc32(crc32(0, Z_NULL, 0), b.data(), static_cast<uInt>(b.size())));
}

// The method keeps its default of 0. The other two makers start from this entry, so their crc and
// usize also describe the uncompressed content.
RawZipEntry zip_stored(std::string name, const Bytes& content) {
    RawZipEntry e;
    e.name = std::move(name);
    e.data = content;
    e.crc = crc32_of(content);
    e.usize = content.size();
    return e;
}

RawZipEntry zip_deflated(std::string name, const Bytes& content) {
    RawZipEntry e = zip_stored(std::move(name), content);
    e.method = 8;
    z_stream z{};
    // Negative window bits select a raw deflate stream without zlib header and trailer, which is
    // what ZIP method 8 holds.
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // With room for the worst case, a single deflate call with Z_FINISH can complete the stream.
    Bytes out(deflateBound(&z, static_cast<uLong>(content.size())) + 16);
    z.next_in = const_cast<Bytef*>(content.data());
    z.avail_in = static_cast<uInt>(content.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    e.data = std::move(out);
    return e;
}

RawZipEntry zip_zstd(std::string name, const Bytes& content) {
    RawZipEntry e = zip_stored(std::move(name), content);
    e.method = 93;
    Bytes out(ZSTD_compressBound(content.size()));
    std::size_t n = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3);
    out.resize(n);
    e.data = std::move(out);
    return e;
}

// Local headers with data grow in out while the directory grows in cd, which is appended at the
// end. Checksum, uncompressed size, flags and method are written as the entry declares them, so
// they may differ from the data; the compressed size comes from the data itself.
Bytes build_zip(const std::vector<RawZipEntry>& entries, bool force_zip64) {
    auto le16 = [](Bytes& b, std::uint16_t v) {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    auto le64 = [](Bytes& b, std::uint64_t v) {
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    Bytes out, cd;
    for (const auto& e : entries) {
        // Must be read before the local header is appended, since the directory has to point at
        // that header.
        const std::uint64_t offset = out.size();
        // A 32-bit size of all ones is the marker for "see the ZIP64 field", so that value itself
        // already needs ZIP64.
        const bool z64 = force_zip64 || e.usize >= 0xFFFFFFFFull || e.data.size() >= 0xFFFFFFFFull;
        le32(out, 0x04034b50);
        le16(out, z64 ? 45 : 20);
        le16(out, e.flags);
        le16(out, e.method);
        le16(out, 0);
        // A DOS date of year 0, month 1, day 1, meaning 1 January 1980: 1 << 5 | 1 = 0x21.
        le16(out, 0x21);
        le32(out, e.crc);
        le32(out, z64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(e.data.size()));
        le32(out, z64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(e.usize));
        le16(out, static_cast<std::uint16_t>(e.name.size()));
        Bytes extra;
        if (z64) {
            le16(extra, 1);
            le16(extra, 16);
            // The ZIP64 field puts the uncompressed size first, the reverse of the order in the
            // plain header.
            le64(extra, e.usize);
            le64(extra, e.data.size());
        }
        le16(out, static_cast<std::uint16_t>(extra.size()));
        append(out, e.name);
        append(out, extra);
        append(out, e.data);

        le32(cd, 0x02014b50);
        le16(cd, e.made_by);
        le16(cd, z64 ? 45 : 20);
        le16(cd, e.flags);
        le16(cd, e.method);
        le16(cd, 0);
        le16(cd, 0x21);
        le32(cd, e.crc);
        le32(cd, z64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(e.data.size()));
        le32(cd, z64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(e.usize));
        le16(cd, static_cast<std::uint16_t>(e.name.size()));
        Bytes cextra;
        if (z64) {
            le16(cextra, 1);
            // Three 8-byte values here against two in the local header, because the directory
            // entry also carries the offset.
            le16(cextra, 24);
            le64(cextra, e.usize);
            le64(cextra, e.data.size());
            le64(cextra, offset);
        }
        le16(cd, static_cast<std::uint16_t>(cextra.size()));
        le16(cd, 0);
        le16(cd, 0);
        le16(cd, 0);
        le32(cd, e.external);
        le32(cd, z64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset));
        append(cd, e.name);
        append(cd, cextra);
    }
    const std::uint64_t cd_offset = out.size();
    append(out, cd);
    if (force_zip64) {
        const std::uint64_t eocd64 = out.size();
        le32(out, 0x06064b50);
        // This size leaves out the record's first 12 bytes: 2 + 2 for versions, 4 + 4 for disks
        // and 4 * 8 for counts, size and offset make 44.
        le64(out, 44);
        le16(out, 45);
        le16(out, 45);
        le32(out, 0);
        le32(out, 0);
        le64(out, entries.size());
        le64(out, entries.size());
        le64(out, cd.size());
        le64(out, cd_offset);
        le32(out, 0x07064b50);
        le32(out, 0);
        // The locator gives the place of the ZIP64 end record, which a reader finds by looking
        // just in front of the plain end record.
        le64(out, eocd64);
        le32(out, 1);
    }
    le32(out, 0x06054b50);
    le16(out, 0);
    le16(out, 0);
    // The all-ones values send a reader to the ZIP64 records for the real numbers.
    le16(out, force_zip64 ? 0xFFFF : static_cast<std::uint16_t>(entries.size()));
    le16(out, force_zip64 ? 0xFFFF : static_cast<std::uint16_t>(entries.size()));
    le32(out, force_zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(cd.size()));
    le32(out, force_zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(cd_offset));
    le16(out, 0);
    return out;
}

Bytes read_file(const std::filesystem::path& p) {
    // A file that cannot be opened gives an empty vector, not an error.
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& p, const Bytes& b) {
    // Missing parent directories are made first, so tests can write into nested paths directly. An
    // existing file is overwritten.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void write_text(const std::filesystem::path& p, std::string_view s) { write_file(p, Bytes(s.begin(), s.end())); }

TempDir::TempDir() {
    auto base = common::private_temp_dir();
    if (!base) throw std::runtime_error(base.error());
    std::random_device rd;
    path_ = *base / ("ingest-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}
TempDir::~TempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// argv must hold at least the program name, which is looked up on PATH. The result is -1 when the
// pipe or the spawn fails or a signal ends the child; `out` is filled even when the exit status is
// not zero.
int run(const std::vector<std::string>& argv, std::string* out) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end before reading, or read would wait forever for an end of
    // file.
    close(pipefd[1]);
    std::string collected;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) collected.append(buf, static_cast<std::size_t>(n));
    close(pipefd[0]);
    if (rc != 0) return -1;
    int status = 0;
    // Waiting comes after the output is drained, since a child blocked on a full pipe would not
    // exit.
    waitpid(pid, &status, 0);
    if (out) *out = collected;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes make_picture(const std::string& ext, int width, int height, const std::string& color) {
    TempDir dir;
    auto out = dir / ("picture." + ext);
    // Draws a box of a quarter of the width and height in the top left corner, filled with
    // `color`: 100 x 75 in a 400 x 300 picture.
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                                         ":rate=1,drawbox=x=0:y=0:w=" + std::to_string(width / 4) +
                                         ":h=" + std::to_string(height / 4) + ":color=" + color + ":t=fill",
                                     "-frames:v", "1", out.string()};
    if (run(argv) != 0) throw std::runtime_error("ffmpeg could not write a test picture");
    // The bytes are read before `dir` goes out of scope and deletes the file.
    return read_file(out);
}

}  // namespace ingest_test
