/*
 * Finds the EXIF block inside an image held in memory and combines it with an optional sidecar
 * into import metadata. read_exif drives the work: find_tiff_block picks a container walker by the
 * leading bytes, parse_tiff decodes the directories into maps of fields, and the values are then
 * read from those maps. The walkers return views into the caller's bytes, which must stay alive
 * until parsing ends. Damaged input leads to nullopt or a left-out field rather than an error, so
 * an import can go on with the sidecar or the fallback time.
 */
#include "pixorafe/ingest/exif.hpp"

#include "encoding/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <tuple>

namespace pixorafe::ingest::exif {
namespace {

using Bytes = std::span<const std::uint8_t>;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// Requires 8 bytes because the byte-order mark and the number 42 are followed by the 4-byte offset
// of the first directory, which parse_tiff reads next.
bool is_tiff_header(Bytes b) {
    if (b.size() < 8) return false;
    return (b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
           (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42);
}

bool starts_with(Bytes b, std::string_view prefix) {
    return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}

// A TIFF block that may carry the "Exif\0\0" prefix of JPEG's APP1 segment.
std::optional<Bytes> tiff_after_optional_prefix(Bytes b) {
    // The length 6 is given explicitly because the literal contains NULs; without it the view
    // would end after "Exif".
    if (starts_with(b, std::string_view("Exif\0\0", 6))) b = b.subspan(6);
    if (is_tiff_header(b)) return b;
    return std::nullopt;
}

// Walks the marker segments from the start and stops at the image data, so the compressed scan is
// never searched.
std::optional<Bytes> from_jpeg(Bytes b) {
    std::size_t pos = 2;  // after SOI
    while (pos + 1 < b.size()) {
        // A segment must be followed directly by a marker; any other byte means the walk has lost
        // its place.
        if (b[pos] != 0xFF) return std::nullopt;
        while (pos < b.size() && b[pos] == 0xFF) ++pos;  // fill bytes
        if (pos >= b.size()) return std::nullopt;
        std::uint8_t marker = b[pos++];
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // EOI, start of scan
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
        if (pos + 2 > b.size()) return std::nullopt;
        // The length counts its own two bytes. A value of 16 means 14 bytes of data and a next
        // marker 16 bytes on; a value below 2 is impossible.
        std::size_t len = be16(&b[pos]);
        if (len < 2 || pos + len > b.size()) return std::nullopt;
        Bytes data = b.subspan(pos + 2, len - 2);
        // APP1 is also used for other data such as XMP, so the prefix decides. A segment that does
        // not match is stepped over and the search goes on.
        if (marker == 0xE1 && starts_with(data, std::string_view("Exif\0\0", 6))) {
            Bytes tiff = data.subspan(6);
            if (is_tiff_header(tiff)) return tiff;
        }
        pos += len;
    }
    return std::nullopt;
}

std::optional<Bytes> from_png(Bytes b) {
    std::size_t pos = 8;
    // 12 bytes is the smallest chunk: length, type and checksum with no data. The checksum is
    // stepped over, not verified.
    while (pos + 12 <= b.size()) {
        std::uint32_t len = be32(&b[pos]);
        // The loop condition keeps the subtraction from wrapping, and comparing this way avoids
        // adding an untrusted length to pos.
        if (len > b.size() - pos - 12) return std::nullopt;
        Bytes type = b.subspan(pos + 4, 4);
        Bytes data = b.subspan(pos + 8, len);
        if (starts_with(type, "eXIf")) return tiff_after_optional_prefix(data);
        if (starts_with(type, "IEND")) return std::nullopt;
        // A 13-byte IHDR at position 8 moves the walk 25 bytes on, to 33.
        pos += 12 + std::size_t{len};
    }
    return std::nullopt;
}

std::optional<Bytes> from_webp(Bytes b) {
    // The first 12 bytes are "RIFF", the file size and "WEBP"; the chunks follow.
    std::size_t pos = 12;
    while (pos + 8 <= b.size()) {
        std::uint32_t len = le32(&b[pos + 4]);
        if (len > b.size() - pos - 8) return std::nullopt;
        Bytes data = b.subspan(pos + 8, len);
        if (starts_with(b.subspan(pos, 4), "EXIF")) return tiff_after_optional_prefix(data);
        // RIFF pads chunks to an even length that the size field leaves out: a length of 5
        // advances 8 + 5 + 1 = 14 bytes.
        pos += 8 + std::size_t{len} + (len & 1);
    }
    return std::nullopt;
}

// ---- ISO base media file format (HEIF, AVIF, HEIC) ----

struct Box {
    // Not NUL-terminated, so it is compared by exactly four bytes in type_is.
    char type[4];
    std::size_t body;  // offset of the body (after the header)
    std::size_t end;   // offset just past the box
};

// The next box within [pos, limit).
std::optional<Box> next_box(Bytes b, std::size_t pos, std::size_t limit) {
    // Callers treat nullopt as the end of the list, whether the space ran out or the header is
    // broken.
    if (limit > b.size() || pos + 8 > limit) return std::nullopt;
    std::uint64_t size = be32(&b[pos]);
    Box box{};
    std::memcpy(box.type, &b[pos + 4], 4);
    std::size_t header = 8;
    // A size of 1 says that the real size follows as a 64-bit number, which makes the header 16
    // bytes long.
    if (size == 1) {
        if (pos + 16 > limit) return std::nullopt;
        size = (std::uint64_t{be32(&b[pos + 8])} << 32) | be32(&b[pos + 12]);
        header = 16;
    } else if (size == 0) {
        // A size of 0 means the box runs to the end of the enclosing space.
        size = limit - pos;
    }
    // Requiring at least the header's size guarantees that box.end lies past pos, so the loops
    // that continue from box.end make progress. The upper check keeps a child box inside its
    // parent.
    if (size < header || size > limit - pos) return std::nullopt;
    box.body = pos + header;
    box.end = pos + static_cast<std::size_t>(size);
    return box;
}

bool type_is(const Box& box, std::string_view t) { return std::memcmp(box.type, t.data(), 4) == 0; }

bool sized_ok(unsigned size) { return size == 0 || size == 4 || size == 8; }

// Reads a big-endian unsigned number of 0, 4 or 8 bytes.
bool read_sized(Bytes b, std::size_t& pos, std::size_t end, unsigned size, std::uint64_t& out) {
    // A width of 0 means the field is absent: it reads as 0 and pos stays where it is.
    if (size == 0) {
        out = 0;
        return true;
    }
    if (size != 4 && size != 8) return false;
    if (pos + size > end) return false;
    out = 0;
    for (unsigned i = 0; i < size; ++i) out = (out << 8) | b[pos + i];
    pos += size;
    return true;
}

// Works in two steps. The boxes inside "meta" give the id of the EXIF item and the places of the
// "iloc" and "idat" boxes; then the "iloc" table is read up to that id to find where the item's
// bytes lie.
std::optional<Bytes> from_heif(Bytes b) {
    // The top-level "meta" box.
    std::optional<Box> meta;
    for (std::size_t pos = 0;;) {
        auto box = next_box(b, pos, b.size());
        if (!box) break;
        if (type_is(*box, "meta")) {
            meta = box;
            break;
        }
        pos = box->end;
    }
    // "meta" starts with 4 bytes of version and flags before its child boxes, hence the + 4 here
    // and in the loop below.
    if (!meta || meta->body + 4 > meta->end) return std::nullopt;

    std::optional<std::uint32_t> exif_item;
    std::optional<Box> iloc, idat;
    for (std::size_t pos = meta->body + 4;;) {
        auto box = next_box(b, pos, meta->end);
        if (!box) break;
        if (type_is(*box, "iinf") && box->body + 4 <= box->end) {
            std::uint8_t version = b[box->body];
            // The entry count takes 2 bytes in version 0 and 4 in later ones. It is skipped, since
            // next_box already stops at the end of the box.
            std::size_t p = box->body + 4 + (version == 0 ? 2 : 4);
            for (;;) {
                auto infe = next_box(b, p, box->end);
                if (!infe) break;
                if (type_is(*infe, "infe") && infe->body + 4 <= infe->end) {
                    std::uint8_t v = b[infe->body];
                    std::size_t q = infe->body + 4;
                    // Entries before version 2 carry no four-character item type, so they cannot
                    // be matched against "Exif".
                    if (v >= 2) {
                        std::uint32_t id = 0;
                        if (v == 2 && q + 2 <= infe->end) {
                            id = be16(&b[q]);
                            q += 2;
                        } else if (v >= 3 && q + 4 <= infe->end) {
                            id = be32(&b[q]);
                            q += 4;
                        } else {
                            // With no room for an id, moving q to the end makes the type test
                            // below fail, so the entry is ignored.
                            q = infe->end;
                        }
                        q += 2;  // item_protection_index
                        // The first EXIF item wins; later ones do not replace its id.
                        if (q + 4 <= infe->end && std::memcmp(&b[q], "Exif", 4) == 0 && !exif_item) exif_item = id;
                    }
                }
                p = infe->end;
            }
        } else if (type_is(*box, "iloc")) {
            // Just remembered here and read after the loop, because "iloc" may come before the
            // "iinf" that names the item.
            iloc = box;
        } else if (type_is(*box, "idat")) {
            idat = box;
        }
        pos = box->end;
    }
    if (!exif_item || !iloc) return std::nullopt;

    const std::size_t end = iloc->end;
    std::size_t p = iloc->body;
    // Covers the 4 bytes of version and flags and the 2 bytes of packed field widths read below.
    if (p + 6 > end) return std::nullopt;
    std::uint8_t version = b[p];
    p += 4;
    // Each width is half a byte: 0x44 gives 4-byte offsets and 4-byte lengths. Index widths exist
    // in versions 1 and 2 only.
    unsigned offset_size = b[p] >> 4, length_size = b[p] & 15;
    unsigned base_offset_size = b[p + 1] >> 4, index_size = (version == 1 || version == 2) ? (b[p + 1] & 15) : 0;
    p += 2;
    std::uint32_t item_count = 0;
    if (version < 2) {
        if (p + 2 > end) return std::nullopt;
        item_count = be16(&b[p]);
        p += 2;
    } else {
        if (p + 4 > end) return std::nullopt;
        item_count = be32(&b[p]);
        p += 4;
    }
    for (std::uint32_t i = 0; i < item_count; ++i) {
        std::uint32_t id = 0;
        if (version < 2) {
            if (p + 2 > end) return std::nullopt;
            id = be16(&b[p]);
            p += 2;
        } else {
            if (p + 4 > end) return std::nullopt;
            id = be32(&b[p]);
            p += 4;
        }
        unsigned method = 0;
        if (version == 1 || version == 2) {
            if (p + 2 > end) return std::nullopt;
            // The low four bits say what offsets are relative to: 0 is the file, 1 is the body of
            // "idat".
            method = be16(&b[p]) & 15;
            p += 2;
        }
        // This step needs no check of its own: p is compared with end again before another byte is
        // read.
        p += 2;  // data_reference_index
        std::uint64_t base = 0;
        if (!read_sized(b, p, end, base_offset_size, base)) return std::nullopt;
        if (p + 2 > end) return std::nullopt;
        std::uint16_t extents = be16(&b[p]);
        p += 2;
        // Widths are checked only when there are extents to read. This also keeps the skip below
        // small: at most 65535 * 24 = 1572840 bytes.
        if (extents > 0 && !(sized_ok(index_size) && sized_ok(offset_size) && sized_ok(length_size)))
            return std::nullopt;
        if (id != *exif_item) {
            // Stepped over whole: with fields of no bytes, an item's 65535 extents take no room, and
            // reading each of every item's would cost billions of steps for a small box.
            const std::uint64_t skip = std::uint64_t{extents} * (index_size + offset_size + length_size);
            // p is not past end after the check on the extent count, so the subtraction cannot
            // wrap.
            if (skip > end - p) return std::nullopt;
            p += static_cast<std::size_t>(skip);
            continue;
        }
        // Only a single extent in the file or in "idat" is read; that is how writers store EXIF.
        if (extents != 1 || method > 1) return std::nullopt;
        std::uint64_t index = 0, off = 0, len = 0;
        if (!read_sized(b, p, end, index_size, index)) return std::nullopt;
        if (!read_sized(b, p, end, offset_size, off)) return std::nullopt;
        if (!read_sized(b, p, end, length_size, len)) return std::nullopt;
        std::uint64_t start = base + off;
        std::uint64_t region_begin = 0, region_end = b.size();
        if (method == 1) {
            if (!idat) return std::nullopt;
            region_begin = idat->body;
            region_end = idat->end;
        }
        // start is relative to the region, so it is compared with the region's length. The checks
        // on len below rely on this one to keep their subtractions from wrapping.
        if (start > region_end - region_begin) return std::nullopt;
        // A length of 0 means everything from start to the end of the region.
        if (len == 0) len = region_end - region_begin - start;
        if (len > region_end - region_begin - start) return std::nullopt;
        Bytes item = b.subspan(static_cast<std::size_t>(region_begin + start), static_cast<std::size_t>(len));
        if (item.size() < 4) return std::nullopt;
        // The item opens with a 4-byte offset counted from just after itself. An offset of 6 skips
        // an "Exif\0\0" prefix and puts the TIFF header at byte 10 of the item.
        std::uint32_t header_offset = be32(item.data());
        if (header_offset > item.size() - 4) return std::nullopt;
        Bytes tiff = item.subspan(4 + header_offset);
        if (is_tiff_header(tiff)) return tiff;
        // If the offset does not lead to a TIFF header, the bytes right after the offset field are
        // tried instead.
        return tiff_after_optional_prefix(item.subspan(4));
    }
    return std::nullopt;
}

// ---- TIFF directories ----

class Tiff {
public:
    // The block must already have passed is_tiff_header, as b[0] is read unchecked.
    explicit Tiff(Bytes b) : b_(b), le_(b[0] == 'I'), budget_(decoded_budget(b.size())) {}

    std::optional<std::uint16_t> u16(std::size_t at) const {
        // Testing at first keeps the subtraction from wrapping; at + 2 could overflow for a huge
        // offset.
        if (at > b_.size() || b_.size() - at < 2) return std::nullopt;
        return le_ ? static_cast<std::uint16_t>(b_[at] | (b_[at + 1] << 8)) : be16(&b_[at]);
    }
    std::optional<std::uint32_t> u32(std::size_t at) const {
        if (at > b_.size() || b_.size() - at < 4) return std::nullopt;
        return le_ ? le32(&b_[at]) : be32(&b_[at]);
    }

    // The fields of the directory at `offset`, and the offset of the pointer tags it holds.
    std::optional<std::map<std::uint16_t, Field>> directory(std::uint32_t offset) {
        // A directory is a 2-byte count followed by 12-byte entries: tag, type, number of values,
        // then the values or their offset. Only the one directory is read, without following a
        // link to another, so offsets that form a circle cannot cause an endless loop.
        auto count = u16(offset);
        if (!count) return std::nullopt;
        // Once the whole table is known to fit, the u16 and u32 reads of its entries can be
        // dereferenced without a test. Three entries at offset 8 need 8 + 2 + 36 = 46 bytes.
        if (std::size_t{offset} + 2 + std::size_t{*count} * 12 > b_.size()) return std::nullopt;
        std::map<std::uint16_t, Field> fields;
        for (std::uint16_t i = 0; i < *count; ++i) {
            std::size_t e = std::size_t{offset} + 2 + std::size_t{i} * 12;
            std::uint16_t tag = *u16(e);
            std::uint16_t type = *u16(e + 2);
            std::uint32_t n = *u32(e + 4);
            unsigned unit = type_size(type);
            if (unit == 0) continue;
            // Computed in 64 bits because the count alone can fill 32: 8 bytes times 4294967295
            // would wrap.
            std::uint64_t total = std::uint64_t{unit} * n;
            std::size_t data = e + 8;
            // Up to 4 bytes of values sit in the entry itself. Two SHORTs are stored inline; three
            // take 6 bytes and are reached through an offset.
            if (total > 4) {
                std::uint32_t at = *u32(e + 8);
                if (at > b_.size() || total > b_.size() - at) continue;  // a broken field is left out
                data = at;
            }
            // Past the budget a field is left out like a broken one. An ASCII field pays for the scan
            // of its strings first, kept or not: fields left out for their strings would otherwise
            // each scan the same bytes again, a directory of them hundreds of gigabytes.
            if (type == 2) {
                if (!spend(n)) continue;
                const auto bytes = b_.subspan(data, n);
                // An upper bound on what decode will produce. "AB\0CD" has one NUL and gives two
                // strings; "AB\0" is also counted as two but decodes to one.
                const auto strings = std::uint64_t(std::count(bytes.begin(), bytes.end(), 0)) + 1;
                if (!spend(strings * sizeof(std::string))) continue;
            } else if (!spend(decoded_cost(type, n))) {
                continue;
            }
            Field f;
            f.tag = tag;
            f.type = static_cast<FieldType>(type == 13 ? 4 : type);  // an IFD pointer reads as LONG
            decode(f, data, n);
            // emplace keeps the first field when a tag is repeated, though the later one has been
            // paid for as well.
            fields.emplace(tag, std::move(f));
        }
        return fields;
    }

private:
    // Fields may all point at the same bytes, and an ASCII field of NULs is one string a byte: what the
    // directories decode to is bounded by the block's size, which no real block comes near.
    static std::uint64_t decoded_budget(std::size_t block) { return 8 * std::uint64_t{block} + 65536; }

    // The bytes of values a field other than ASCII decodes to.
    static std::uint64_t decoded_cost(std::uint16_t type, std::uint32_t n) {
        // Charges the decoded size, not the stored one: ten SHORTs take 20 bytes in the block but
        // cost 40, as numbers are held in 32 bits.
        switch (type) {
            case 1: case 3: case 4: case 13: return std::uint64_t{n} * sizeof(std::uint32_t);
            case 5: case 10: return std::uint64_t{n} * sizeof(Rational);
            default: return 0;  // not decoded
        }
    }

    bool spend(std::uint64_t cost) {
        // A refused cost takes nothing, so a smaller field later in the directory can still be
        // decoded.
        if (cost > budget_) return false;
        budget_ -= cost;
        return true;
    }

    // Returns the bytes per value as stored in the block, with 0 for types that directory() should
    // pass over.
    static unsigned type_size(std::uint16_t type) {
        switch (type) {
            case 1: case 2: case 6: case 7: return 1;
            case 3: case 8: return 2;
            case 4: case 9: case 11: case 13: return 4;
            case 5: case 10: case 12: return 8;
            default: return 0;
        }
    }

    // Relies on directory() having checked that all n values lie within the block, which is why
    // the reads are dereferenced untested. Types without a case keep their entry in the map but
    // hold no values.
    void decode(Field& f, std::size_t data, std::uint32_t n) const {
        switch (f.type) {
            case FieldType::Byte:
                for (std::uint32_t i = 0; i < n; ++i) f.numbers.push_back(b_[data + i]);
                break;
            case FieldType::Short:
                for (std::uint32_t i = 0; i < n; ++i) f.numbers.push_back(*u16(data + 2 * std::size_t{i}));
                break;
            case FieldType::Long:
                for (std::uint32_t i = 0; i < n; ++i) f.numbers.push_back(*u32(data + 4 * std::size_t{i}));
                break;
            case FieldType::Rational:
                for (std::uint32_t i = 0; i < n; ++i)
                    f.rationals.push_back({*u32(data + 8 * std::size_t{i}), *u32(data + 8 * std::size_t{i} + 4)});
                break;
            case FieldType::SRational:
                for (std::uint32_t i = 0; i < n; ++i)
                    f.srationals.push_back({static_cast<std::int32_t>(*u32(data + 8 * std::size_t{i})),
                                            static_cast<std::int32_t>(*u32(data + 8 * std::size_t{i} + 4))});
                break;
            case FieldType::Ascii: {
                std::string cur;
                bool open = false;
                for (std::uint32_t i = 0; i < n; ++i) {
                    char c = static_cast<char>(b_[data + i]);
                    if (c == '\0') {
                        f.strings.push_back(std::move(cur));
                        // A moved-from string has no guaranteed content, so it is cleared before
                        // the next one is gathered.
                        cur.clear();
                        open = false;
                    } else {
                        cur.push_back(c);
                        open = true;
                    }
                }
                // Keeps a last string that lacks its NUL, while a field that ends in a NUL does
                // not gain an empty string.
                if (open) f.strings.push_back(std::move(cur));
                break;
            }
            default:
                break;
        }
    }

    // A view, not a copy: the Tiff must not outlive the bytes it was made from.
    Bytes b_;
    bool le_;
    std::uint64_t budget_;  // bytes of decoded values still allowed
};

// Spelled out instead of using std::isspace, which depends on the locale and is undefined for
// negative char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads exactly n digits with no sign or blank allowed. The caller must make sure that at + n lies
// within s.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[at + i];
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March so that a leap day falls at the end. For 1970-01-01 the year
    // becomes 1969, giving era 4, year 369 of it and day 306; 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// m must be 1 to 12, since it indexes the table. 1900 has 28 days in February, 2000 has 29.
unsigned days_in_month(int y, int m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

const Field* find(const std::map<std::uint16_t, Field>& dir, std::uint16_t t) {
    auto it = dir.find(t);
    return it == dir.end() ? nullptr : &it->second;
}

// Degrees, minutes and seconds. Some phones write them as SRATIONAL: read like RATIONAL while no
// number is negative (the hemisphere lies in the reference field, never in the sign).
std::optional<double> gps_coordinate(const Field& f) {
    std::vector<Rational> parts;
    if (f.type == FieldType::Rational) {
        parts = f.rationals;
    } else if (f.type == FieldType::SRational) {
        for (const auto& r : f.srationals) {
            if (r.num < 0 || r.denom < 0) return std::nullopt;
            parts.push_back({static_cast<std::uint32_t>(r.num), static_cast<std::uint32_t>(r.denom)});
        }
    } else {
        return std::nullopt;
    }
    // Values past the third are ignored.
    if (parts.size() < 3) return std::nullopt;
    double v[3];
    for (int i = 0; i < 3; ++i) {
        if (parts[i].denom == 0) return std::nullopt;
        v[i] = static_cast<double>(parts[i].num) / static_cast<double>(parts[i].denom);
    }
    // 40/1, 26/1 and 4650/100 give 40 + 26/60 + 46.5/3600 = 40.44625 degrees.
    return v[0] + v[1] / 60.0 + v[2] / 3600.0;
}

// A coordinate within its range on the globe; anything past a pole or the antimeridian is no place.
std::optional<double> on_globe(std::optional<double> degrees, double limit) {
    // Written as a negated <= so that NaN, for which each such comparison is false, is refused
    // too.
    if (!degrees || !(std::fabs(*degrees) <= limit)) return std::nullopt;
    return degrees;
}

constexpr double kMaxLatitude = 90.0, kMaxLongitude = 180.0;

}  // namespace

// Tells formats apart by content, not by file name. The length tests come before the direct reads
// at offsets 4 and 8, so short input falls through to nullopt.
std::optional<std::span<const std::uint8_t>> find_tiff_block(std::span<const std::uint8_t> b) {
    if (is_tiff_header(b)) return b;
    if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return from_jpeg(b);
    if (starts_with(b, "\x89PNG\r\n\x1a\n")) return from_png(b);
    if (b.size() >= 12 && starts_with(b, "RIFF") && std::memcmp(&b[8], "WEBP", 4) == 0) return from_webp(b);
    // The brand after "ftyp" is not looked at. Other files of this box format are walked too and
    // give nothing unless they list an EXIF item.
    if (b.size() >= 12 && std::memcmp(&b[4], "ftyp", 4) == 0) return from_heif(b);
    return std::nullopt;
}

std::optional<ExifData> parse_tiff(std::span<const std::uint8_t> tiff) {
    if (!is_tiff_header(tiff)) return std::nullopt;
    Tiff t(tiff);
    auto ifd0_offset = t.u32(4);
    if (!ifd0_offset) return std::nullopt;
    auto ifd0 = t.directory(*ifd0_offset);
    if (!ifd0) return std::nullopt;
    ExifData data;
    data.ifd0 = std::move(*ifd0);
    // A missing or unreadable sub-directory becomes an empty map, so later lookups simply find
    // nothing and the first directory's fields are still used.
    auto sub = [&](std::uint16_t pointer_tag) -> std::map<std::uint16_t, Field> {
        const Field* f = find(data.ifd0, pointer_tag);
        if (!f) return {};
        auto offset = field_number(*f);
        if (!offset) return {};
        auto dir = t.directory(*offset);
        return dir ? std::move(*dir) : std::map<std::uint16_t, Field>{};
    };
    // The pointers lie in ifd0, so it must be decoded and stored first. All three directories draw
    // on t's budget in this order, and a costly one leaves less for the next.
    data.exif = sub(tag::ExifIfdPointer);
    data.gps = sub(tag::GpsIfdPointer);
    return data;
}

std::optional<ExifData> read_exif_data(std::span<const std::uint8_t> bytes) {
    auto tiff = find_tiff_block(bytes);
    if (!tiff) return std::nullopt;
    return parse_tiff(*tiff);
}

// Uses the first string only. "  Acme " becomes "Acme"; blank text and invalid UTF-8 count as
// absent.
std::optional<std::string> ascii_text(const Field& field) {
    if (field.type != FieldType::Ascii || field.strings.empty()) return std::nullopt;
    std::string_view s = field.strings.front();
    if (!encoding::utf8::is_valid(s)) return std::nullopt;
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

// Returns the first value of an unsigned integer field of any width, because the same tag may be
// written as SHORT or LONG.
std::optional<std::uint32_t> field_number(const Field& field) {
    switch (field.type) {
        case FieldType::Byte:
        case FieldType::Short:
        case FieldType::Long:
            if (field.numbers.empty()) return std::nullopt;
            return field.numbers.front();
        default:
            return std::nullopt;
    }
}

// Gives minutes east of UTC: "+05:30" is 330 and "-08:00" is -480. Characters after the sixth are
// ignored.
std::optional<std::int32_t> parse_offset(std::string_view s) {
    if (s.size() < 6) return std::nullopt;
    if (s[3] != ':') return std::nullopt;
    int sign;
    if (s[0] == '+') sign = 1;
    else if (s[0] == '-') sign = -1;
    else return std::nullopt;
    auto h = digits(s, 1, 2), m = digits(s, 4, 2);
    if (!h || !m) return std::nullopt;
    return sign * (*h * 60 + *m);
}

// Expects "YYYY:MM:DD HH:MM:SS" and treats it as UTC; the caller applies the offset. "1970:01:02
// 00:00:10" gives 86410.
std::optional<std::int64_t> parse_datetime(std::string_view s) {
    if (s.size() < 19) return std::nullopt;
    if (s[4] != ':' || s[7] != ':' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return std::nullopt;
    auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
    auto h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
    if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
    // The month is tested first because days_in_month would otherwise index outside its table.
    if (*mo < 1 || *mo > 12 || *d < 1 || static_cast<unsigned>(*d) > days_in_month(*y, *mo)) return std::nullopt;
    if (*h > 23 || *mi > 59 || *se > 59) return std::nullopt;
    return days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 + *h * 3600 +
           *mi * 60 + *se;
}

ImportMetadata read_exif(std::span<const std::uint8_t> bytes, const std::optional<TakeoutSidecar>& sidecar,
                         std::int64_t fallback_time) {
    ImportMetadata md;
    auto data = read_exif_data(bytes);

    std::optional<std::int32_t> offset;
    std::optional<std::int64_t> exif_time;
    if (data) {
        if (const Field* f = find(data->exif, tag::OffsetTimeOriginal);
            f && f->type == FieldType::Ascii && !f->strings.empty())
            offset = parse_offset(f->strings.front());
        if (const Field* f = find(data->exif, tag::DateTimeOriginal);
            f && f->type == FieldType::Ascii && !f->strings.empty()) {
            exif_time = parse_datetime(f->strings.front());
            // Local time minus its offset is UTC: 12:00 at +02:00 loses 120 * 60 = 7200 seconds
            // and becomes 10:00. Without an offset, the camera's clock is taken as UTC.
            if (exif_time && offset) *exif_time -= std::int64_t{*offset} * 60;
        }
    }

    // The camera's time comes before the sidecar's, and the caller's fallback is used last.
    if (exif_time) md.taken_at = *exif_time;
    else if (auto t = sidecar ? sidecar_timestamp(*sidecar) : std::nullopt) md.taken_at = *t;
    else md.taken_at = fallback_time;

    // Set before the EXIF position, which replaces it further down when it is usable. A 0 counts
    // as no value.
    if (sidecar && sidecar->geoData) {
        const auto& g = *sidecar->geoData;
        if (g.latitude && *g.latitude != 0.0) md.lat = on_globe(g.latitude, kMaxLatitude);
        if (g.longitude && *g.longitude != 0.0) md.lon = on_globe(g.longitude, kMaxLongitude);
    }

    // The time and any sidecar position are already set; the remaining members keep their
    // defaults.
    if (!data) return md;

    // 1 is the upright orientation, used when the tag is missing or outside 1 to 8.
    std::uint32_t orientation = 1;
    if (const Field* f = find(data->ifd0, tag::Orientation))
        if (auto v = field_number(*f); v && *v >= 1 && *v <= 8) orientation = *v;
    md.orientation = static_cast<std::uint8_t>(orientation);
    std::tie(md.mirror, md.quarter_turns) = orientation_transform(orientation);

    const Field* lat = find(data->gps, tag::GpsLatitude);
    const Field* lat_ref = find(data->gps, tag::GpsLatitudeRef);
    const Field* lon = find(data->gps, tag::GpsLongitude);
    const Field* lon_ref = find(data->gps, tag::GpsLongitudeRef);
    // The EXIF position is considered only when both values and both references exist; otherwise
    // the sidecar's stays.
    if (lat && lat_ref && lon && lon_ref) {
        auto signed_coordinate = [](const Field& value, const Field& ref) -> std::optional<double> {
            auto c = gps_coordinate(value);
            if (!c) return std::nullopt;
            auto r = ascii_text(ref);
            // South and west become negative. A reference that is missing its text or says
            // something else leaves the value positive.
            if (r && (*r == "S" || *r == "W")) return -*c;
            return c;
        };
        auto exif_lat = on_globe(signed_coordinate(*lat, *lat_ref), kMaxLatitude);
        auto exif_lon = on_globe(signed_coordinate(*lon, *lon_ref), kMaxLongitude);
        // Exactly 0/0 is what cameras write without a fix: no position, like a sidecar's 0.
        if (!(exif_lat == 0.0 && exif_lon == 0.0)) {
            md.lat = exif_lat;
            md.lon = exif_lon;
        }
    }

    auto number_of = [](const std::map<std::uint16_t, Field>& dir, std::uint16_t t) -> std::optional<std::uint32_t> {
        const Field* f = find(dir, t);
        return f ? field_number(*f) : std::nullopt;
    };
    // Width and height each fall back to the first directory on their own.
    md.width = number_of(data->exif, tag::PixelXDimension);
    if (!md.width) md.width = number_of(data->ifd0, tag::ImageWidth);
    md.height = number_of(data->exif, tag::PixelYDimension);
    if (!md.height) md.height = number_of(data->ifd0, tag::ImageLength);

    std::optional<std::string> make, model;
    if (const Field* f = find(data->ifd0, tag::Make)) make = ascii_text(*f);
    if (const Field* f = find(data->ifd0, tag::Model)) model = ascii_text(*f);
    // Avoids repeating the maker: "Acme" with "Acme X1" stays "Acme X1", while "Acme" with "X1" is
    // joined to the same text.
    if (make && model) md.camera = model->starts_with(*make) ? *model : *make + " " + *model;
    else if (make) md.camera = make;
    else if (model) md.camera = model;

    md.tz_offset_min = offset;
    return md;
}

}  // namespace pixorafe::ingest::exif
