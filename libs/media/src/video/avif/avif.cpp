/*
 * Reads AVIF still images: it finds the primary item through the boxes inside meta, joins the
 * item's extents into one run of AV1 data, and decodes the first picture to RGBA. One parse serves
 * the completeness check, the size query and the decode, so all three accept the same files. The
 * size query takes a bound from the sequence headers without decoding, and the decode holds its
 * picture to that same bound. The checks for transforms and for overlapping extents walk the boxes
 * on their own and answer false when they meet something they cannot read.
 */
#include "media/video/avif.hpp"

#include <dav1d/dav1d.h>
#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "media/video/av1.hpp"
#include "media/video/yuv.hpp"
#include "video/avif/boxes.hpp"

namespace media::video::avif {

namespace {

using boxes::be32;
using boxes::Bytes;
using boxes::find_box;
using boxes::type_is;

MediaError bad(const char* what) { return MediaError::malformed(what); }

// Reads the iloc payload field by field.
class Cursor {
public:
    explicit Cursor(Bytes b, std::size_t pos) : b_(b), pos_(pos) {}

    std::expected<std::uint64_t, MediaError> read(std::size_t n) {
        // Tested first so that the sum in the next check cannot wrap round to a small number.
        if (pos_ > std::numeric_limits<std::size_t>::max() - n) return std::unexpected(bad("avif: iloc overflow"));
        if (pos_ + n > b_.size()) return std::unexpected(bad("avif: short iloc"));
        std::uint64_t v = 0;
        // Fields are big-endian: the bytes 0x12 0x34 give 0x1234. A failed read leaves the
        // position where it was.
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b_[pos_ + i];
        pos_ += n;
        return v;
    }
    // A field of 0, 4 or 8 bytes.
    std::expected<std::uint64_t, MediaError> sized(std::uint32_t n) {
        if (n != 0 && n != 4 && n != 8) return std::unexpected(bad("avif: bad iloc field size"));
        // A width of 0 means the field is absent from the file: it reads as 0 and the position
        // does not move.
        if (n == 0) return 0;
        return read(n);
    }

private:
    Bytes b_;
    std::size_t pos_;
};

struct Extent {
    std::uint64_t offset;
    std::uint64_t length;
};

struct Item {
    std::uint32_t construction_method = 0;
    std::vector<Extent> extents;
};

// Declares var as the value read, or returns the error from the enclosing function. It expands to
// several statements, so it cannot be the unbraced body of an if or a loop.
#define TRY_READ(var, expr)                               \
    auto var##_r = (expr);                                \
    if (!var##_r) return std::unexpected(var##_r.error()); \
    const std::uint64_t var = *var##_r

// Walks the item list from the start, since entries vary in length and the primary one can only be
// reached by reading those before it. The box passed in still has its 8-byte header.
std::expected<Item, MediaError> find_primary_item(Bytes iloc, std::uint32_t primary) {
    const std::uint8_t version = iloc.size() > 8 ? iloc[8] : 0;
    // The least a box can hold is 12 bytes of header, version and flags, 2 of field sizes, and a
    // count of 2 bytes, or 4 from version 2 on: 16 or 18.
    if (iloc.size() < 9 || iloc.size() < (version >= 2 ? 18u : 16u)) return std::unexpected(bad("avif: short iloc"));
    Cursor c(iloc, 12);
    TRY_READ(sizes, c.read(2));
    // Four widths are packed into 16 bits: 0x4400 means 4-byte offsets, 4-byte lengths, and no
    // base or index field.
    const auto offset_size = std::uint32_t((sizes >> 12) & 0xF);
    const auto length_size = std::uint32_t((sizes >> 8) & 0xF);
    const auto base_offset_size = std::uint32_t((sizes >> 4) & 0xF);
    // In version 0 the lowest four bits are reserved, so they must not be taken for a width.
    const auto index_size = version >= 1 ? std::uint32_t(sizes & 0xF) : 0u;
    TRY_READ(count, c.read(version < 2 ? 2 : 4));
    if (count > 4096) return std::unexpected(bad("avif: too many iloc items"));
    for (std::uint64_t i = 0; i < count; ++i) {
        TRY_READ(id, c.read(version < 2 ? 2 : 4));
        Item item;
        if (version >= 1) {
            TRY_READ(method, c.read(2));
            item.construction_method = std::uint32_t(method & 0xF);
        }
        // Read only to step over it; the data is taken to lie in this file.
        TRY_READ(data_ref, c.read(2));
        (void)data_ref;
        TRY_READ(base, c.sized(base_offset_size));
        TRY_READ(extent_count, c.read(2));
        if (extent_count > 256) return std::unexpected(bad("avif: too many extents"));
        item.extents.reserve(extent_count);
        for (std::uint64_t e = 0; e < extent_count; ++e) {
            TRY_READ(index, c.sized(index_size));
            (void)index;
            TRY_READ(off, c.sized(offset_size));
            TRY_READ(len, c.sized(length_size));
            // Saturates instead of wrapping to a small, valid-looking offset. The range checks in
            // primary_coded then refuse the extent, because the maximum lies beyond any file.
            const std::uint64_t abs =
                base > std::numeric_limits<std::uint64_t>::max() - off ? std::numeric_limits<std::uint64_t>::max()
                                                                       : base + off;
            item.extents.push_back({abs, len});
        }
        if (id == primary) return item;
    }
    return std::unexpected(bad("avif: primary item not in iloc"));
}
#undef TRY_READ

}  // namespace

bool is_avif(std::span<const std::uint8_t> head) {
    if (head.size() < 12 || !type_is(head.data() + 4, "ftyp")) return false;
    // The head may be just the first bytes of a file, and the box may end before the head does;
    // the scan stays within both.
    const std::size_t n = std::min<std::size_t>(head.size(), be32(head.data()));
    if (n <= 8) return false;
    // Offset 8 is the major brand, 12 the minor version and 16 onwards the compatible brands. All
    // are four bytes long, so one loop covers them.
    for (std::size_t off = 8; off + 4 <= n; off += 4) {
        const std::uint8_t* w = head.data() + off;
        // mif1 is the general brand for HEIF images, so a match tells of the container and not yet
        // of AV1 data inside.
        if (type_is(w, "mif1") || type_is(w, "avif") || type_is(w, "avis")) return true;
    }
    return false;
}

// Takes the children of meta, without its version and flags, and returns a view into them, valid
// as long as the file's bytes are.
std::optional<std::span<const std::uint8_t>> find_av1_config(std::span<const std::uint8_t> meta_children) {
    auto iprp = find_box(meta_children, "iprp");
    if (!iprp) return std::nullopt;
    auto ipco = find_box(iprp->subspan(8), "ipco");
    if (!ipco) return std::nullopt;
    auto av1c = find_box(ipco->subspan(8), "av1C");
    // The box header takes 8 bytes and the fixed part of the record 4; the OBUs follow. A record
    // without any counts as no configuration.
    if (!av1c || av1c->size() <= 12) return std::nullopt;
    return av1c->subspan(12);
}

// Tells whether the primary item is to be mirrored or turned for display. pitm gives the item's
// id, ipma lists the property numbers for each id, and ipco holds the properties those numbers
// refer to.
bool primary_item_transformed(std::span<const std::uint8_t> file) {
    auto meta = find_box(file, "meta");
    if (!meta || meta->size() < 12) return false;
    const Bytes children = meta->subspan(12);
    auto pitm = find_box(children, "pitm");
    if (!pitm || pitm->size() < 14) return false;
    // Version 0 stores the id in 16 bits, later versions in 32, which is why the longer form needs
    // two more bytes.
    const bool long_pitm = (*pitm)[8] != 0;
    if (long_pitm && pitm->size() < 16) return false;
    const std::uint32_t primary = long_pitm ? be32(pitm->data() + 12) : (std::uint32_t((*pitm)[12]) << 8) | (*pitm)[13];
    auto iprp = find_box(children, "iprp");
    if (!iprp) return false;
    auto ipco = find_box(iprp->subspan(8), "ipco");
    auto ipma = find_box(iprp->subspan(8), "ipma");
    if (!ipco || !ipma || ipma->size() < 16) return false;
    // The properties in order: association indices count from 1.
    std::vector<Bytes> properties;
    for (Bytes list = ipco->subspan(8); list.size() >= 8;) {
        const std::uint32_t size = be32(list.data());
        // A size below 8 cannot cover its own header and would stall the loop at 0. The list ends
        // there, and numbers beyond it are ignored below.
        if (size < 8 || size > list.size() || properties.size() >= 4096) break;
        properties.push_back(list.subspan(0, size));
        list = list.subspan(size);
    }
    const std::uint8_t version = (*ipma)[8];
    // The lowest flag bit selects two-byte associations, with 15 bits for the number instead of 7.
    const bool wide_index = ((*ipma)[11] & 1) != 0;
    const std::uint32_t entries = be32(ipma->data() + 12);
    std::size_t at = 16;
    for (std::uint32_t e = 0; e < entries; ++e) {
        const std::size_t id_size = version < 1 ? 2 : 4;
        // The extra byte is the association count that follows the id.
        if (at + id_size + 1 > ipma->size()) return false;
        const std::uint32_t id = id_size == 2 ? (std::uint32_t((*ipma)[at]) << 8) | (*ipma)[at + 1] : be32(ipma->data() + at);
        at += id_size;
        const std::uint8_t count = (*ipma)[at++];
        for (std::uint8_t k = 0; k < count; ++k) {
            std::uint32_t index = 0;
            if (wide_index) {
                if (at + 2 > ipma->size()) return false;
                // The top bit marks a property as essential and is not part of the number: 0x8003
                // here, like 0x83 in the short form, means property 3.
                index = ((std::uint32_t((*ipma)[at]) << 8) | (*ipma)[at + 1]) & 0x7FFF;
                at += 2;
            } else {
                if (at + 1 > ipma->size()) return false;
                index = (*ipma)[at++] & 0x7F;
            }
            // Entries of other items are still read through, because the next one starts where
            // they end. Number 0 stands for no property.
            if (id != primary || index == 0 || index > properties.size()) continue;
            const Bytes prop = properties[index - 1];
            if (type_is(prop.data() + 4, "imir")) return true;
            // The low two bits count quarter turns, so a rotation of 0 changes nothing and is not
            // reported.
            if (type_is(prop.data() + 4, "irot") && prop.size() >= 9 && (prop[8] & 3) != 0) return true;
        }
    }
    return false;
}

namespace {

// The primary item's AV1 data, and the configuration OBUs that go before it.
struct Coded {
    // A view into the file's bytes, which must outlive it; the payload is a copy, as its extents
    // may lie apart.
    std::optional<Bytes> config;
    std::vector<std::uint8_t> payload;
};

// Finds and checks everything needed before decoding, and copies the item's data only once all its
// extents have passed.
std::expected<Coded, MediaError> primary_coded(std::span<const std::uint8_t> file) {
    auto meta = find_box(file, "meta");
    if (!meta) return std::unexpected(bad("avif: no meta box"));
    if (meta->size() < 12) return std::unexpected(bad("avif: truncated meta"));
    const Bytes children = meta->subspan(12);

    auto pitm = find_box(children, "pitm");
    if (!pitm) return std::unexpected(bad("avif: no pitm box"));
    // A box that is only a header has no version byte for the next line to read.
    if (pitm->size() == 8) return std::unexpected(bad("avif: empty pitm"));
    const std::uint8_t pitm_version = (*pitm)[8];
    if (pitm->size() < (pitm_version == 0 ? 14u : 16u)) return std::unexpected(bad("avif: short pitm"));
    const std::uint32_t primary = pitm_version == 0
                                      ? (std::uint32_t((*pitm)[12]) << 8) | (*pitm)[13]
                                      : be32(pitm->data() + 12);

    auto iloc = find_box(children, "iloc");
    if (!iloc) return std::unexpected(bad("avif: no iloc box"));
    auto item = find_primary_item(*iloc, primary);
    if (!item) return std::unexpected(item.error());
    // Method 0 means that offsets count from the start of the file, the only case the copy below
    // handles.
    if (item->construction_method != 0) return std::unexpected(bad("avif: unsupported iloc construction method"));

    Coded coded;
    coded.config = find_av1_config(children);

    std::uint64_t total = 0;
    for (const auto& e : item->extents) {
        // Checked first so that the sum in the next test cannot wrap.
        if (e.offset > std::numeric_limits<std::uint64_t>::max() - e.length) {
            return std::unexpected(bad("avif: extent range"));
        }
        if (e.offset + e.length > file.size()) return std::unexpected(bad("avif: extent out of range"));
        // Cannot overflow: the total so far and this length are each at most the file size.
        total += e.length;
        // Extents of one item never overlap in a real file, so together they fit in it; a hostile
        // list of 256 whole-file extents must not make us copy the file 256 times.
        if (total > file.size()) return std::unexpected(bad("avif: extent out of range"));
    }
    coded.payload.reserve(total);
    // The extents are joined in the order listed, since the AV1 data may be split at any byte
    // between them.
    for (const auto& e : item->extents) {
        coded.payload.insert(coded.payload.end(), file.begin() + std::ptrdiff_t(e.offset),
                             file.begin() + std::ptrdiff_t(e.offset + e.length));
    }
    if (coded.payload.empty()) return std::unexpected(bad("avif: empty item data"));
    return coded;
}

// The largest frame any sequence header among these OBUs allows, if one is there. Every one counts:
// a later header replaces an earlier one for the frames after it.
std::optional<std::pair<std::uint32_t, std::uint32_t>> sequence_bound(Bytes obus) {
    constexpr int kSequenceHeader = 1;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> bound;
    // Multiplied in 64 bits, because two large sides can exceed 32.
    auto area = [](const auto& s) { return std::uint64_t(s.first) * s.second; };
    while (!obus.empty()) {
        const std::uint8_t header = obus[0];
        // The header byte 0x0A, for example, gives type 1, no extension byte, and a size field.
        const int type = (header >> 3) & 15;
        std::size_t at = (header & 4) != 0 ? 2 : 1;  // the extension byte
        if (at > obus.size()) break;
        std::uint64_t size = obus.size() - at;         // without a size field, the rest
        if ((header & 2) != 0) {
            size = 0;
            int i = 0;
            for (; i < 8 && at < obus.size(); ++i) {
                const std::uint8_t b = obus[at++];
                // The size is stored seven bits a byte, lowest first, with the top bit set while
                // more follow: 0xE5 0x01 gives 101 + 128 = 229.
                size |= std::uint64_t(b & 0x7f) << (7 * i);
                if ((b & 0x80) == 0) break;
            }
            // Eight bytes without an end, or a size beyond the data left, stop the walk; the bound
            // found so far still stands.
            if (i == 8 || size > obus.size() - at) break;
        }
        const Bytes obu = obus.subspan(0, at + std::size_t(size));
        // Each OBU takes at least its header byte, so the rest shrinks every round and the loop
        // ends.
        obus = obus.subspan(obu.size());
        if (type != kSequenceHeader) continue;
        Dav1dSequenceHeader seq{};
        if (dav1d_parse_sequence_header(&seq, obu.data(), obu.size()) != 0) continue;
        if (seq.max_width <= 0 || seq.max_height <= 0) continue;
        const std::pair<std::uint32_t, std::uint32_t> got{std::uint32_t(seq.max_width), std::uint32_t(seq.max_height)};
        if (!bound || area(got) > area(*bound)) bound = got;
    }
    return bound;
}

// The largest picture the sequence headers of the configuration and the item allow.
std::optional<std::pair<std::uint32_t, std::uint32_t>> coded_bound(const Coded& coded) {
    auto bound = coded.config ? sequence_bound(*coded.config) : std::nullopt;
    if (auto own = sequence_bound(coded.payload);
        own && (!bound || std::uint64_t(own->first) * own->second > std::uint64_t(bound->first) * bound->second)) {
        bound = own;
    }
    return bound;
}

}  // namespace

// True when the primary item was found, all its extents lie inside the file and it has data.
// Nothing is decoded.
bool is_whole(std::span<const std::uint8_t> file) { return primary_coded(file).has_value(); }

// Tells whether the extents of any one item add up to more than the region they point into. In a
// file of 1000 bytes, two extents of 600 from offset 0 make 1200, so the answer is true.
bool extents_overclaim(std::span<const std::uint8_t> file) {
    std::optional<Bytes> meta;
    boxes::BoxWalker top(file);
    while (auto b = top.next()) {
        if (type_is(b->type, "meta")) {
            meta = b->content;
            break;
        }
    }
    if (!meta || meta->size() < 4) return false;
    std::optional<Bytes> iloc, idat;
    boxes::BoxWalker children(meta->subspan(4));
    while (auto b = children.next()) {
        if (!iloc && type_is(b->type, "iloc")) iloc = b->content;
        if (!idat && type_is(b->type, "idat")) idat = b->content;
    }
    // What cannot be read here is left to the reader that decodes the file.
    if (!iloc || iloc->size() < 4) return false;
    // The walker gives a box's content without its header, so the version is at 0 and the field
    // sizes at 4, not at 8 and 12 as in find_primary_item.
    const std::uint8_t version = (*iloc)[0];
    Cursor c(*iloc, 4);
    auto sizes = c.read(2);
    if (!sizes) return false;
    const auto offset_size = std::uint32_t((*sizes >> 12) & 0xF);
    const auto length_size = std::uint32_t((*sizes >> 8) & 0xF);
    const auto base_offset_size = std::uint32_t((*sizes >> 4) & 0xF);
    const auto index_size = version >= 1 ? std::uint32_t(*sizes & 0xF) : 0u;
    auto count = c.read(version < 2 ? 2 : 4);
    if (!count) return false;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // The count needs no cap: each entry takes at least six bytes, so an inflated one runs out of
    // box and ends the loop.
    for (std::uint64_t i = 0; i < *count; ++i) {
        std::uint64_t method = 0;
        if (!c.read(version < 2 ? 2 : 4)) return false;
        if (version >= 1) {
            auto m = c.read(2);
            if (!m) return false;
            method = *m & 0xF;
        }
        if (!c.read(2)) return false;
        auto base = c.sized(base_offset_size);
        auto extents = c.read(2);
        if (!base || !extents) return false;
        // Construction method 2 points into other items, which are counted as items of their own.
        const std::uint64_t region = method == 0 ? file.size() : method == 1 && idat ? idat->size() : 0;
        auto rest = [&](std::uint64_t start) { return start < region ? region - start : 0; };
        if (index_size + offset_size + length_size == 0) {
            // Fields of no bytes: every extent is the same one, from the base to the end, and a
            // count of them is taken at once rather than one by one.
            if (method <= 1 && *extents > 1 && rest(*base) > region / *extents) return true;
            continue;
        }
        std::uint64_t total = 0;
        for (std::uint64_t e = 0; e < *extents; ++e) {
            if (!c.sized(index_size)) return false;
            auto off = c.sized(offset_size);
            auto len = c.sized(length_size);
            if (!off || !len) return false;
            // Skipped only after its fields were read, so the cursor still reaches the next entry.
            if (method > 1) continue;
            const std::uint64_t start = *base > kMax - *off ? kMax : *base + *off;
            // A length of 0 reaches to the end. Only what lies within counts: a file cut short is
            // the decoder's to refuse, and only if it needs the missing part.
            total += *len == 0 ? rest(start) : std::min(*len, rest(start));
            // Returning as soon as the region is exceeded also keeps the sum from overflowing,
            // since each addend is at most the region.
            if (total > region) return true;
        }
    }
    return false;
}

// Gives an upper bound rather than the exact size. There is none when the file does not parse,
// when no sequence header is readable, or when a side is over the limit.
std::optional<std::pair<std::uint32_t, std::uint32_t>> coded_size(std::span<const std::uint8_t> file) {
    auto coded = primary_coded(file);
    if (!coded) return std::nullopt;
    auto bound = coded_bound(*coded);
    if (!bound || bound->first > av1::kMaxPictureSide || bound->second > av1::kMaxPictureSide) return std::nullopt;
    return bound;
}

std::expected<image::RgbaImage, MediaError> decode_avif(std::span<const std::uint8_t> file) {
    auto coded = primary_coded(file);
    if (!coded) return std::unexpected(coded.error());
    const auto& config = coded->config;
    const auto& payload = coded->payload;

    auto decoder = av1::Av1Decoder::new_single_threaded();
    if (!decoder) return std::unexpected(decoder.error());
    // Only the first picture is the still: the decode stops there, so that an item of many pictures
    // (each as large as the first) never has them all decoded and held at once.
    std::vector<Frame> frames;
    if (config) {
        // The configuration goes first because it can carry the sequence header the item's data
        // relies on. If it already yields a picture, the payload is not sent.
        auto got = decoder->send_packet(*config, Duration{}, 1);
        if (!got) return std::unexpected(got.error());
        frames = std::move(*got);
    }
    if (frames.empty()) {
        auto got = decoder->send_packet(payload, Duration{}, 1);
        if (!got) return std::unexpected(got.error());
        frames = std::move(*got);
    }
    if (frames.empty()) {
        // The decoder may have taken all the data and still hold the picture, so it is asked once
        // more before giving up.
        auto rest = decoder->drain(1);
        if (!rest) return std::unexpected(rest.error());
        frames = std::move(*rest);
    }
    if (frames.empty()) return std::unexpected(bad("avif: decoder produced no frame"));

    Frame frame = std::move(frames.front());
    frames.clear();
    if (frame.width == 0 || frame.height == 0) return std::unexpected(bad("zero-sized image"));
    if (frame.width > av1::kMaxPictureSide || frame.height > av1::kMaxPictureSide) {
        return std::unexpected(MediaError::dimensions(frame.width, frame.height, av1::kMaxPictureSide));
    }
    // A frame may not outgrow its sequence header; dav1d still decodes a crafted one that does, and
    // the size read before decoding (what memory is sized by) must stay a bound.
    if (auto bound = coded_bound(*coded);
        bound && std::uint64_t(frame.width) * frame.height > std::uint64_t(bound->first) * bound->second) {
        return std::unexpected(MediaError::malformed(
            fmt::format("avif: the picture decodes at {}x{}, larger than the {}x{} its sequence header allows",
                        frame.width, frame.height, bound->first, bound->second)));
    }
    image::RgbaImage img = std::move(frame).into_image();
    decoder->close();
    return img;
}

}  // namespace media::video::avif
