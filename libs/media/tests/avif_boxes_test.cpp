// AVIF reading on crafted files: every box error, and the layouts that must still decode.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "av1_fixture.hpp"
#include "media/image.hpp"
#include "media/video/avif.hpp"

using media::MediaError;
using media::video::avif::decode_avif;
using media::video::avif::find_av1_config;
using media::video::avif::is_avif;

namespace {

using B = std::vector<std::uint8_t>;

// Writes the low n bytes of v, most significant first, filling from the back as v is shifted down.
// Higher bits that do not fit are dropped without notice: be(0x1234, 1) gives {0x34}. assemble()
// leans on this, since the length of the result depends on n alone and not on the value.
B be(std::uint64_t v, int n) {
    B out(static_cast<std::size_t>(n));
    for (int i = n - 1; i >= 0; --i, v >>= 8) out[std::size_t(i)] = std::uint8_t(v & 255);
    return out;
}
B cat(std::initializer_list<B> parts) {
    B out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// strlen stops before the terminating zero, so a four-letter type or brand adds exactly four
// bytes.
B str(const char* s) { return B(s, s + std::strlen(s)); }
// The size field counts its own 8-byte header, so box("free", {}) starts with a size of 8. Rows
// that need a false size spell the header out with be() and str() instead of calling this.
B box(const char* type, const B& payload) { return cat({be(8 + payload.size(), 4), str(type), payload}); }
// A box whose payload opens with a version byte and three zero flag bytes, so 12 bytes stand
// before the fields proper.
B full(const char* type, std::uint8_t version, const B& payload) {
    return box(type, cat({B{version, 0, 0, 0}, payload}));
}

// One stretch of an item's data. The index reaches the file only when iloc() writes version 1 or
// later with a nonzero index_size; otherwise its value is dropped.
struct Extent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t index = 0;
};
// The tests fill this by position, as in ItemLoc{1, 0, 0, {{off, len}}}, so the order of the
// fields matters: id, method, base, extents. Swapping two integer fields would still compile and
// would quietly build other files.
struct ItemLoc {
    std::uint32_t id = 1;
    std::uint16_t method = 0;
    std::uint64_t base = 0;
    std::vector<Extent> extents;
};
// Describes an iloc box, including ones that contradict themselves. The sizes are byte widths of
// the fields that follow, and 0 leaves a field out. count lets the box announce more items than it
// carries. This too is filled by position in the overclaim test, so keep the order.
struct IlocSpec {
    std::uint8_t version = 0;
    int offset_size = 4, length_size = 4, base_size = 0, index_size = 0;
    std::vector<ItemLoc> items;
    std::optional<std::uint32_t> count;  // overrides items.size()
};

B iloc(const IlocSpec& s) {
    // The four widths share one 16-bit word, four bits apiece: the defaults 4, 4, 0, 0 give
    // 0x4400. They are written even when the version does not use them, which the "v0 index bits"
    // layout depends on.
    B p = be(std::uint64_t((s.offset_size << 12) | (s.length_size << 8) | (s.base_size << 4) | s.index_size), 2);
    // Versions 0 and 1 hold the item count and the item ids in 16 bits, version 2 in 32. pitm()
    // makes its own choice of width, so a test with large ids has to raise both versions.
    const int id_bytes = s.version < 2 ? 2 : 4;
    p = cat({p, be(s.count.value_or(std::uint32_t(s.items.size())), id_bytes)});
    auto sized = [](std::uint64_t v, int n) { return n == 0 ? B{} : be(v, n); };
    for (const auto& it : s.items) {
        p = cat({p, be(it.id, id_bytes)});
        if (s.version >= 1) p = cat({p, be(it.method, 2)});
        // The two zero bytes are the data reference index, where 0 means the data is in this same
        // file. The extent count after it is 16 bits in every version, so 65535 extents is the
        // most an item can list.
        p = cat({p, be(0, 2), sized(it.base, s.base_size), be(it.extents.size(), 2)});
        for (const auto& e : it.extents) {
            if (s.version >= 1) p = cat({p, sized(e.index, s.index_size)});
            p = cat({p, sized(e.offset, s.offset_size), sized(e.length, s.length_size)});
        }
    }
    return full("iloc", s.version, p);
}

B pitm(std::uint8_t version, std::uint32_t id) { return full("pitm", version, be(id, version == 0 ? 2 : 4)); }
// Four fixed bytes come before the configuration, and find_av1_config must leave them out of what
// it returns. With an empty config the box is 8 + 4 = 12 bytes.
B av1c(const B& config) { return box("av1C", cat({B{0x81, 0x00, 0x0c, 0x00}, config})); }
B iprp(const B& props) { return box("iprp", box("ipco", props)); }
B ftyp() { return box("ftyp", cat({str("avif"), be(0, 4), str("avif"), str("mif1")})); }

const B kPayload = media_test::kRed16Av1;
// Splits the payload in two at the end of its sequence header, so kSeqHeader followed by
// kFrameOnly is kPayload again. Both are built from kPayload and must stay below it, as constants
// in one source file are initialised from top to bottom.
const B kSeqHeader(kPayload.begin(), kPayload.begin() + std::ptrdiff_t(media_test::kRed16SeqHeaderLen));
const B kFrameOnly(kPayload.begin() + std::ptrdiff_t(media_test::kRed16SeqHeaderLen), kPayload.end());
// The same sequence header with a largest frame of 1 by 1.
const B kTinySeqHeader = {0x0a, 0x06, 0x18, 0x0c, 0xc0, 0x1a, 0x00, 0x80};

// ftyp, meta, mdat (or ftyp, mdat, meta). children() gets the file offset of the mdat data.
B assemble(const std::function<B(std::uint64_t)>& children, const B& mdat_data, bool mdat_first = false) {
    // The iloc inside meta needs the position of the mdat data, which in the usual order depends
    // on the size of meta itself. children() is therefore run twice there: once with 0 to measure,
    // once with the real offset. That works only if its output has the same length for both values
    // and the call has no side effects.
    const B f = ftyp();
    if (mdat_first) {
        // With mdat ahead of meta the offset does not depend on meta, so one call is enough: 24
        // bytes of ftyp and 8 of mdat header put the data at 32.
        const std::uint64_t off = f.size() + 8;
        return cat({f, box("mdat", mdat_data), full("meta", 0, children(off))});
    }
    const std::uint64_t meta_size = full("meta", 0, children(0)).size();
    // The last 8 bytes are the mdat header. With a pitm of 14 bytes and a version 0 iloc of 30
    // (one item, one extent), meta takes 12 + 44 = 56, so the data starts at 24 + 56 + 8 = 88.
    const std::uint64_t off = f.size() + meta_size + 8;
    return cat({f, full("meta", 0, children(off)), box("mdat", mdat_data)});
}

// The plain well-formed file: item 1 in one extent, av1C with the sequence header.
B good_file(const B& data = kPayload) {
    return assemble(
        [&](std::uint64_t off) {
            IlocSpec s;
            // The extent takes its length from data, so whatever a test passes in is located
            // whole, and an empty vector gives an extent of length 0. The av1C keeps the full
            // sequence header whatever data holds.
            s.items = {ItemLoc{1, 0, 0, {{off, data.size()}}}};
            return cat({pitm(0, 1), iloc(s), iprp(av1c(kSeqHeader))});
        },
        data);
}

void expect_red16(const std::expected<media::image::RgbaImage, MediaError>& img, const char* what) {
    // ASSERT leaves only this helper, not the test that called it. It protects the reads of img
    // below, while the caller goes on to its next layout; `what` then tells which one failed.
    ASSERT_TRUE(img) << what << ": " << img.error().message();
    EXPECT_EQ(img->width, 16u) << what;
    EXPECT_EQ(img->height, 16u) << what;
    // Must come before the pixel checks, which index into the vector. Only the first pixel is
    // compared, and 255, 24, 0 is the exact colour expected from the decoder, not a rounded pure
    // red.
    ASSERT_EQ(img->pixels.size(), 16u * 16u * 4u);
    EXPECT_EQ(img->pixels[0], 255) << what;
    EXPECT_EQ(img->pixels[1], 24) << what;
    EXPECT_EQ(img->pixels[2], 0) << what;
    EXPECT_EQ(img->pixels[3], 255) << what;
}

void expect_red16(const B& file, const char* what) { expect_red16(decode_avif(file), what); }

}  // namespace

TEST(AvifBoxes, TheWellFormedFileDecodes) { expect_red16(decode_avif(good_file()), "plain"); }

TEST(AvifBoxes, EveryBoxError) {
    const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    auto with_children = [](std::function<B(std::uint64_t)> children, const B& data = kPayload) {
        return assemble(std::move(children), data);
    };
    // Item 1 in a single extent, the base that many rows then alter in one respect. Where a row
    // passes a length of 29, the error it expects concerns some other part of the boxes, not the
    // extent's range.
    auto one_item = [](std::uint64_t off, std::uint64_t len) {
        IlocSpec s;
        s.items = {ItemLoc{1, 0, 0, {{off, len}}}};
        return s;
    };
    struct Case {
        const char* name;
        B file;
        const char* text;
    };
    // The messages are specific, so the table also fixes which check speaks first. In the rows
    // that put a box of size 0 or 1 before meta, a complete good file follows, yet the search must
    // not reach its meta. "Truncated meta" has two payload bytes where the version and flags need
    // four, and the short pitm rows give half of the id their version calls for.
    const Case cases[] = {
        {"no meta", cat({ftyp(), box("mdat", kPayload)}), "avif: no meta box"},
        {"size 0 before meta", cat({ftyp(), be(0, 4), str("free"), good_file()}), "avif: no meta box"},
        {"size 1 before meta", cat({ftyp(), be(1, 4), str("mdat"), be(0, 8), good_file()}), "avif: no meta box"},
        {"box past the end", cat({ftyp(), be(4096, 4), str("meta"), B(16, 0)}), "avif: no meta box"},
        {"truncated meta", cat({ftyp(), box("meta", B{0, 0})}), "avif: truncated meta"},
        {"no pitm", with_children([&](std::uint64_t o) { return iloc(one_item(o, kPayload.size())); }),
         "avif: no pitm box"},
        {"empty pitm", with_children([&](std::uint64_t o) { return cat({box("pitm", {}), iloc(one_item(o, 29))}); }),
         "avif: empty pitm"},
        {"short pitm v0", with_children([&](std::uint64_t o) { return cat({full("pitm", 0, {0}), iloc(one_item(o, 29))}); }),
         "avif: short pitm"},
        {"short pitm v1", with_children([&](std::uint64_t o) { return cat({full("pitm", 1, {0, 1}), iloc(one_item(o, 29))}); }),
         "avif: short pitm"},
        {"no iloc", with_children([](std::uint64_t) { return pitm(0, 1); }), "avif: no iloc box"},
        {"short iloc v0", with_children([](std::uint64_t) { return cat({pitm(0, 1), full("iloc", 0, {0x44})}); }),
         "avif: short iloc"},
        {"short iloc v2", with_children([](std::uint64_t) { return cat({pitm(0, 1), full("iloc", 2, {0x44, 0, 0, 1})}); }),
         "avif: short iloc"},
        {"iloc items run past its end",
         with_children([](std::uint64_t) {
             IlocSpec s;
             // The box announces one item and then ends, so reading the first id already runs out
             // of bytes.
             s.count = 1;
             return cat({pitm(0, 1), iloc(s)});
         }),
         "avif: short iloc"},
        {"offset size 2",
         with_children([&](std::uint64_t o) {
             IlocSpec s = one_item(o, 29);
             // iloc() writes the offsets in two bytes as well, so the box agrees with itself and
             // only the width is refused. The widths that decode elsewhere in these tests are 0, 4
             // and 8 bytes or a subset of them, depending on the field.
             s.offset_size = 2;
             return cat({pitm(0, 1), iloc(s)});
         }),
         "avif: bad iloc field size"},
        {"too many items",
         with_children([](std::uint64_t) {
             IlocSpec s;
             // No items follow the count, yet the expected message is about the number and not a
             // short box. The limit must therefore be tested before the first item is read.
             s.count = 4097;
             return cat({pitm(0, 1), iloc(s)});
         }),
         "avif: too many iloc items"},
        {"257 extents before the primary",
         with_children([&](std::uint64_t o) {
             IlocSpec s = one_item(o, 29);
             s.items[0].id = 1;
             // The long list belongs to item 2, which is not the primary, and still has to be
             // refused: the limit holds while passing over other items. 257 extents are too many,
             // whereas the row with 256 further down gets past this check and fails on its range.
             ItemLoc other{2, 0, 0, std::vector<Extent>(257, Extent{o, 1})};
             s.items.insert(s.items.begin(), other);
             return cat({pitm(0, 1), iloc(s)});
         }),
         "avif: too many extents"},
        {"no items", with_children([](std::uint64_t) { return cat({pitm(0, 1), iloc(IlocSpec{})}); }),
         "avif: primary item not in iloc"},
        {"other items only",
         with_children([&](std::uint64_t o) {
             IlocSpec s = one_item(o, 29);
             s.items[0].id = 2;
             return cat({pitm(0, 1), iloc(s)});
         }),
         "avif: primary item not in iloc"},
        {"construction method 1",
         with_children([&](std::uint64_t o) {
             IlocSpec s = one_item(o, 29);
             // iloc() writes the construction method only from version 1 on, so without this line
             // the method set next would not reach the file.
             s.version = 1;
             s.items[0].method = 1;
             return cat({pitm(0, 1), iloc(s)});
         }),
         "avif: unsupported iloc construction method"},
        {"extent range",
         with_children([](std::uint64_t) {
             IlocSpec s;
             s.base_size = 8;
             // Starts at kMax - 5 and runs for 10 bytes, so a plain 64-bit sum wraps round to an
             // end of 4, which would look well inside the file. The overflow has to be caught
             // before the end is compared with the file size. The base needs 8 bytes to hold this
             // value.
             s.items = {ItemLoc{1, 0, kMax - 5, {{0, 10}}}};
             return cat({pitm(0, 1), iloc(s)});
         }),
         "avif: extent range"},
        {"base plus offset saturates",
         with_children([](std::uint64_t) {
             IlocSpec s;
             s.base_size = 8;
             s.offset_size = 8;
             // Added plainly, base and offset wrap to kMax - 1, and one more byte gives kMax
             // without a second wrap, which would read as "extent out of range". Held at kMax
             // instead, the start overflows when the length is added, and that is the "extent
             // range" expected here.
             s.items = {ItemLoc{1, 0, kMax, {{kMax, 1}}}};
             return cat({pitm(0, 1), iloc(s)});
         }),
         "avif: extent range"},
        {"one byte past the end",
         with_children([&](std::uint64_t o) { return cat({pitm(0, 1), iloc(one_item(o, kPayload.size() + 1))}); }),
         "avif: extent out of range"},
        {"extents adding up past the file",
         with_children([&](std::uint64_t o) {
             IlocSpec s;
             // Every extent by itself lies inside the file, and 256 of them are allowed, so what
             // is refused is the running total growing past the size of the file.
             s.items = {ItemLoc{1, 0, 0, std::vector<Extent>(256, Extent{o, kPayload.size()})}};
             return cat({pitm(0, 1), iloc(s)});
         }),
         "avif: extent out of range"},
        {"empty item data",
         with_children([&](std::uint64_t o) { return cat({pitm(0, 1), iloc(one_item(o, 0))}); }),
         "avif: empty item data"},
        {"no extents", with_children([](std::uint64_t) {
             IlocSpec s;
             s.items = {ItemLoc{1, 0, 0, {}}};
             return cat({pitm(0, 1), iloc(s)});
         }),
         "avif: empty item data"},
        {"sequence header only",
         with_children([&](std::uint64_t o) { return cat({pitm(0, 1), iloc(one_item(o, kSeqHeader.size()))}); },
                       kSeqHeader),
         "avif: decoder produced no frame"},
    };
    for (const auto& c : cases) {
        auto r = decode_avif(c.file);
        // A file that decodes against expectation ends the whole test here, because r.error()
        // below may be read only when there is an error. The checks after it let the loop
        // continue. "malformed " is put before the text by the error's own message().
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), MediaError::Kind::Malformed) << c.name;
        EXPECT_EQ(r.error().message(), std::string("malformed ") + c.text) << c.name;
    }
}

// Damaged AV1 data that libdav1d 1.0's AVX-512 code read far past its buffers on (the decode
// crashed the program): refused like any other broken picture.
TEST(AvifBoxes, DamagedAv1DataThatCrashedTheDecoderIsRefused) {
    const B crafted = {
        0x00, 0x00, 0x00, 0x20, 0x66, 0x74, 0x79, 0x70, 0x70, 0x69, 0x78, 0x69, 0x00, 0x00, 0x00, 0x00,
        0x61, 0x76, 0x69, 0x66, 0x6d, 0x69, 0x66, 0x31, 0x6d, 0x69, 0x61, 0xf4, 0xff, 0xff, 0xff, 0x41,
        0x00, 0x00, 0x00, 0xf9, 0x6d, 0x65, 0x74, 0x61, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2f,
        0x69, 0x70, 0x52, 0x70, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x74,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x50, 0x69, 0x63, 0x74,
        0x75, 0x72, 0x65, 0x48, 0x61, 0x6e, 0x64, 0x6c, 0x65, 0x72, 0x00, 0x00, 0x00, 0x00, 0x0e, 0x70,
        0x69, 0x74, 0x6d, 0x00, 0x00, 0x00, 0x4e, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1e, 0x69, 0x6c, 0x6f,
        0x63, 0x00, 0x00, 0x00, 0x00, 0x44, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00,
        0x00, 0x01, 0x21, 0x00, 0x00, 0x01, 0x75, 0x00, 0x00, 0x00, 0x28, 0x69, 0x69, 0x6e, 0x66, 0x00,
        0x00, 0x57, 0x00, 0x00, 0x01, 0x2e, 0x00, 0x00, 0x69, 0x6e, 0x66, 0x02, 0x65, 0x1a, 0x00, 0x00,
        0x00, 0x1b, 0x01, 0x00, 0x00, 0x61, 0x76, 0x31, 0x35, 0x43, 0x6f, 0x6c, 0x6f, 0x72, 0x00, 0x00,
        0x10, 0x70, 0x69, 0x78, 0x69, 0x00, 0x00, 0x00, 0x00, 0x03, 0x08, 0x08, 0x08, 0x00, 0x00, 0x00,
        0x0c, 0x69, 0x6d, 0x85, 0x69, 0x72, 0x81, 0x17, 0x05, 0x2a, 0xe5, 0xbf, 0x90, 0xb1, 0xb1, 0xb1,
        0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xf1, 0xb1, 0xb1,
        0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0x6c, 0x72, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x13, 0x63, 0x6f, 0x6c, 0x72, 0x6e, 0x63, 0x6c, 0x78, 0x00, 0x00, 0x00, 0x00, 0xff,
        0x00, 0xa0, 0x00, 0x00, 0x00, 0x17, 0x69, 0x70, 0x6d, 0x61, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x01, 0x04, 0x01, 0x04, 0x00, 0x83, 0x02, 0x00, 0x01, 0x7d, 0x6d, 0x64, 0x61,
        0x74, 0x0a, 0x08, 0x18, 0x36, 0x04, 0x00, 0xff, 0x32, 0x2f, 0x00, 0x2b, 0x41, 0x5b, 0xe8, 0xf7,
        0x02, 0x18, 0xf0, 0x6b, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0,
        0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0xf0, 0x7e, 0xf0, 0xf0, 0xf0, 0xf0,
        0xf0, 0xf0, 0xf0, 0x00, 0x0c, 0x31, 0x0b, 0xc3, 0x05, 0xec, 0x5d, 0x00, 0xc4, 0xbf, 0x96, 0xa9,
        0x05, 0x2a, 0xe5, 0xbf, 0x90, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1,
        0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0x46, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0x4f, 0x4e,
        0x4e, 0x4e, 0x4e, 0x4e, 0x83, 0x04, 0x00, 0x01, 0x75, 0x00, 0x00, 0x00, 0x28, 0x69, 0x69, 0x6e,
        0x66, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x2e, 0x00, 0x00, 0x1a, 0x69, 0x6e, 0x66, 0x65, 0x02,
        0x00, 0x00, 0x00, 0x1b, 0x01, 0x02, 0x14, 0xec, 0xcd, 0x00, 0x00, 0x61, 0x76, 0x30, 0x30, 0x43,
        0x6f, 0x6c, 0x6f, 0x72, 0x00, 0x00, 0x00, 0x00, 0x6a, 0x69, 0x70, 0x72, 0x70, 0x00, 0x00, 0x4b,
        0x00, 0x69, 0x8a, 0x9c, 0x90, 0xff, 0x00, 0x73, 0xf6, 0xff, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10,
        0x00, 0x32, 0x5b, 0xe8, 0xf7, 0x02, 0x18, 0xf0, 0xf0, 0xf0, 0x00, 0x00, 0x32, 0x10, 0x00, 0x00,
        0x00, 0x10, 0x70, 0x69, 0x78, 0x69, 0x00, 0x00, 0x00, 0x00, 0x03, 0x08, 0x01, 0xac, 0x08, 0x9b,
        0x08, 0x08, 0x90, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1,
        0xb1, 0xb1, 0xb1, 0xf1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1,
        0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1,
        0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0x4f,
        0x60, 0x50, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1,
        0xf1, 0xb1, 0xb1, 0x7e, 0xf0, 0xf0, 0xf0, 0x00, 0x00, 0x10, 0x70, 0x69, 0x78, 0x69, 0x00, 0xc4,
        0xaf, 0x96, 0xa9, 0x05, 0xbf, 0xb1, 0xb1, 0xe5, 0x90, 0x2a, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1,
        0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1,
        0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0xb1, 0x00, 0x65,
        0x01, 0x33, 0x33, 0xf8, 0x7f, 0x00, 0x00,
    };
    auto img = decode_avif(crafted);
    // Neither the kind nor the message is checked, so the test holds at whichever stage the data
    // is turned down. What counts is that decode_avif returns at all.
    EXPECT_FALSE(img);
}

TEST(AvifBoxes, DecoderFailuresKeepTheirKind) {
    // The boxes around these bytes are in order, so the failure arises in the AV1 decoder and must
    // surface as Av1Decode. A stream that merely yields no picture is a different case: the
    // sequence header row above expects Malformed for it.
    B junk(40, 0xff);
    auto r = decode_avif(good_file(junk));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), MediaError::Kind::Av1Decode) << r.error().message();
}

// Most of these files have no iprp: the payload brings its own sequence header, so av1C is not
// needed. The layout that drops the header from the item has to add it.
TEST(AvifBoxes, LayoutsThatDecode) {
    // an item that holds its picture many times over: the first is the still
    B repeated;
    for (int i = 0; i < 200; ++i) repeated.insert(repeated.end(), kPayload.begin(), kPayload.end());
    expect_red16(good_file(repeated), "the picture many times over");

    // meta after a large mdat
    B big_mdat = kPayload;
    // Only zeros are appended and the extent still covers just the payload, so the padding is not
    // handed over as picture data. It merely pushes meta far back in the file.
    big_mdat.resize(200000, 0);
    expect_red16(assemble(
                     [&](std::uint64_t off) {
                         IlocSpec s;
                         s.items = {ItemLoc{1, 0, 0, {{off, kPayload.size()}}}};
                         return cat({pitm(0, 1), iloc(s)});
                     },
                     big_mdat, true),
                 "meta after mdat");

    // pitm version 1 with a 32-bit id matching an iloc version 2 item
    expect_red16(assemble(
                     [&](std::uint64_t off) {
                         IlocSpec s;
                         s.version = 2;
                         // 70000 does not fit in 16 bits and would shrink to 4464 there. Item 5
                         // comes first with an extent of one byte, so a reader that took the first
                         // item instead of matching the id would not get the picture.
                         s.items = {ItemLoc{5, 0, 0, {{off, 1}}}, ItemLoc{70000, 0, 0, {{off, kPayload.size()}}}};
                         return cat({pitm(1, 70000), iloc(s)});
                     },
                     kPayload),
                 "32-bit ids");

    // iloc version 0 ignores the low 4 bits (no index field, no construction method)
    expect_red16(assemble(
                     [&](std::uint64_t off) {
                         IlocSpec s;
                         // The size word becomes 0x4404, but iloc() adds no index bytes for
                         // version 0. A reader that believed the low bits would step over four
                         // bytes that belong to the offset.
                         s.index_size = 4;  // written into the low bits; a v0 reader must not use it
                         s.items = {ItemLoc{1, 0, 0, {{off, kPayload.size()}}}};
                         return cat({pitm(0, 1), iloc(s)});
                     },
                     kPayload),
                 "v0 index bits");

    // iloc version 1 with an index field, a base offset, and a non-primary item in idat (method 1)
    expect_red16(assemble(
                     [&](std::uint64_t off) {
                         IlocSpec s;
                         s.version = 1;
                         s.index_size = 4;
                         s.base_size = 4;
                         // The primary's base of off - 3 and offset of 3 add up to off, so leaving
                         // out either one misses the data. The indexes 7 and 9 must be stepped
                         // over. Item 2 uses method 1 although the file has no idat, which is
                         // harmless as long as only the primary is resolved. In assemble()'s
                         // measuring call off is 0 and off - 3 wraps, but be() keeps four bytes,
                         // so the size stays the same.
                         s.items = {ItemLoc{2, 1, 0, {{0, 4, 7}}}, ItemLoc{1, 0, off - 3, {{3, kPayload.size(), 9}}}};
                         return cat({pitm(0, 1), iloc(s)});
                     },
                     kPayload),
                 "v1 with index and base");

    // two extents, concatenated in order
    expect_red16(assemble(
                     [&](std::uint64_t off) {
                         IlocSpec s;
                         // The cut after 10 bytes ignores the structure of the AV1 data, so the
                         // parts have to be joined before decoding.
                         s.items = {ItemLoc{1, 0, 0, {{off, 10}, {off + 10, kPayload.size() - 10}}}};
                         return cat({pitm(0, 1), iloc(s)});
                     },
                     kPayload),
                 "two extents");

    // extents out of file order: the second part first in the file
    B swapped = cat({B(kPayload.begin() + 10, kPayload.end()), B(kPayload.begin(), kPayload.begin() + 10)});
    expect_red16(assemble(
                     [&](std::uint64_t off) {
                         IlocSpec s;
                         const std::uint64_t tail = kPayload.size() - 10;
                         // The head of the picture sits behind the tail in mdat. For a payload of
                         // 30 bytes the tail would be 20 long, and the extents would be 10 bytes
                         // at off + 20 and then 20 bytes at off. Sorting them by offset would
                         // scramble the stream.
                         s.items = {ItemLoc{1, 0, 0, {{off + tail, 10}, {off, tail}}}};
                         return cat({pitm(0, 1), iloc(s)});
                     },
                     swapped),
                 "extents in item order");

    // a zero-length extent adds nothing
    expect_red16(assemble(
                     [&](std::uint64_t off) {
                         IlocSpec s;
                         // An empty extent is accepted beside one with data; only an item whose
                         // extents come to nothing at all is "empty item data".
                         s.items = {ItemLoc{1, 0, 0, {{off, 0}, {off, kPayload.size()}}}};
                         return cat({pitm(0, 1), iloc(s)});
                     },
                     kPayload),
                 "zero-length extent");

    // the sequence header only in av1C, the payload carrying just the frame
    expect_red16(assemble(
                     [&](std::uint64_t off) {
                         IlocSpec s;
                         s.items = {ItemLoc{1, 0, 0, {{off, kFrameOnly.size()}}}};
                         return cat({pitm(0, 1), iloc(s), iprp(av1c(kSeqHeader))});
                     },
                     kFrameOnly),
                 "config from av1C");
}

TEST(AvifBoxes, FindAv1Config) {
    // The span views its argument without copying. A named vector has to outlive the use of the
    // result, while the temporaries passed below last just long enough for the check in the same
    // statement.
    auto children = [](const B& b) { return std::span<const std::uint8_t>(b); };
    // The function takes the boxes inside meta, not meta with its header. The ispe box in front of
    // av1C makes it step over a property it does not want.
    B with = cat({pitm(0, 1), iprp(cat({box("ispe", B(12, 0)), av1c(kSeqHeader)}))});
    auto cfg = find_av1_config(children(with));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(B(cfg->begin(), cfg->end()), kSeqHeader);

    B bare_av1c = iprp(av1c({}));  // exactly 12 bytes: no configuration OBUs
    EXPECT_FALSE(find_av1_config(children(bare_av1c)));
    EXPECT_FALSE(find_av1_config(children(box("iprp", box("free", {})))));
    EXPECT_FALSE(find_av1_config(children(pitm(0, 1))));
    // only the first iprp is searched
    B second = cat({box("iprp", box("ipco", {})), iprp(av1c(kSeqHeader))});
    // The first iprp has an empty ipco and the second a usable av1C, so finding nothing shows that
    // the search did not move on.
    EXPECT_FALSE(find_av1_config(children(second)));
    // a broken child ends the search
    B broken = box("iprp", box("ipco", cat({be(3, 4), str("junk"), av1c(kSeqHeader)})));
    // A size of 3 is less than the 8-byte header, so there is no telling where the next box
    // starts, and the sound av1C behind it must stay unfound.
    EXPECT_FALSE(find_av1_config(children(broken)));
}

TEST(AvifBoxes, IsAvifTable) {
    struct Case {
        const char* name;
        B head;
        bool want;
    };
    // The major brand stands at byte 8, the minor version at 12, and the compatible brands from 16
    // on in steps of four. With a size of 8 the brand at byte 8 is already outside the box, and
    // with 16 the "avif" at byte 16 is. A size of 1000 on 20 bytes of input is cut to what is
    // there, so the mif1 still counts. A size of 18 leaves two bytes of a brand, which match
    // nothing.
    const Case cases[] = {
        {"avif major", ftyp(), true},
        {"heic with mif1", box("ftyp", cat({str("heic"), be(0, 4), str("mif1"), str("heic")})), true},
        {"heic only", box("ftyp", cat({str("heic"), be(0, 4), str("heic"), str("heix")})), false},
        {"avis", box("ftyp", cat({str("avis"), be(0, 4)})), true},
        {"12 bytes, size 8", cat({be(8, 4), str("ftyp"), str("avif")}), false},
        {"short", cat({be(16, 4), str("ftyp"), str("avi")}), false},
        {"not ftyp", box("styp", cat({str("avif"), be(0, 4)})), false},
        {"size below 8", cat({be(4, 4), str("ftyp"), str("avif"), str("avif")}), false},
        {"brand past the box size", cat({be(16, 4), str("ftyp"), str("heic"), be(0, 4), str("avif")}), false},
        {"size longer than the input", cat({be(1000, 4), str("ftyp"), str("heic"), be(0, 4), str("mif1")}), true},
        {"partial last word", cat({be(18, 4), str("ftyp"), str("heic"), be(0, 4), str("av")}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_avif(c.head), c.want) << c.name;
}

// The header read sizes the picture from the AV1 sequence header our reader's decoder goes by, in the
// item's data or else in av1C: these files carry no ispe for libheif, and a claimed size need not agree.
TEST(AvifBoxes, StillSizeComesFromTheSequenceHeader) {
    using Size = std::pair<std::uint32_t, std::uint32_t>;
    struct Case {
        const char* name;
        B file;
        std::optional<Size> want;
    };
    // The two rows with the 1 by 1 header show that neither the first nor the last sequence header
    // simply wins: the one that counts is the one in force when the frame arrives. In the last two
    // rows av1C holds a good header, but without item data there is no size to report.
    const Case cases[] = {
        {"sequence header in the item and in av1C", good_file(), Size{16, 16}},
        {"sequence header only in av1C", good_file(kFrameOnly), Size{16, 16}},
        {"a smaller sequence header after the frame", good_file(cat({kPayload, kTinySeqHeader})), Size{16, 16}},
        {"a smaller sequence header before it", good_file(cat({kTinySeqHeader, kPayload})), Size{16, 16}},
        {"no item data where iloc points", good_file(B{}), std::nullopt},
        {"meta without iloc",
         assemble([](std::uint64_t) { return cat({pitm(0, 1), iprp(av1c(kSeqHeader))}); }, kPayload), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(media::image::still_size(c.file), c.want) << c.name;
        // Ties the reported size to the real picture: where a size is expected, the same file must
        // also decode to 16 by 16. Rows without a size are not decoded.
        if (c.want) expect_red16(media::image::decode_still(c.file), c.name);
    }
}

TEST(AvifBoxes, StillDecoderSendsAvifHere) {
    expect_red16(media::image::decode_still(good_file()), "decode_still");
    // A HEIC file listing mif1 is taken for AVIF first; what our reader cannot read goes to libheif,
    // whose finding is reported. A broken file that calls itself AVIF keeps our reader's.
    B heic = cat({box("ftyp", cat({str("heic"), be(0, 4), str("mif1")})), box("mdat", B(10, 1))});
    auto r = media::image::decode_still(heic);
    ASSERT_FALSE(r);
    // The text after "malformed heif: " is libheif's own wording, so a change of library can alter
    // it without any change in the routing tested here.
    EXPECT_EQ(r.error().message(), "malformed heif: Invalid input: No 'meta' box");
    B plain_heic = cat({box("ftyp", cat({str("heic"), be(0, 4), str("heic")})), box("mdat", B(10, 1))});
    // Without mif1 this file is not taken for AVIF, so it reaches libheif directly and ends with
    // the same message as the file above.
    EXPECT_EQ(media::image::decode_still(plain_heic).error().message(), "malformed heif: Invalid input: No 'meta' box");
    B avif = cat({box("ftyp", cat({str("avif"), be(0, 4), str("mif1")})), box("mdat", B(10, 1))});
    EXPECT_EQ(media::image::decode_still(avif).error().message(), "malformed avif: no meta box");
    B mp4 = cat({box("ftyp", cat({str("isom"), be(0, 4), str("mp41")})), box("mdat", B(10, 1))});
    EXPECT_EQ(media::image::decode_still(mp4).error().kind(), MediaError::Kind::UnsupportedFormat);
}

TEST(AvifBoxes, ExtentsThatClaimMoreThanTheFileHolds) {
    using media::video::avif::extents_overclaim;
    const B data(1000, 7);
    // Items located by `items` (given mdat's offset), beside an idat of 1000 bytes.
    auto file = [&](std::uint8_t version, int field_size, const std::function<std::vector<ItemLoc>(std::uint64_t)>& items) {
        return assemble(
            [&](std::uint64_t off) {
                // One field_size serves both offset and length; at 0 neither is written, however
                // many extents there are. The idat box is in every file and adds 1000 bytes to its
                // size, also where no item refers to it.
                const IlocSpec spec{version, field_size, field_size, 0, 0, items(off), {}};
                return cat({pitm(0, 1), iloc(spec), box("idat", data)});
            },
            data);
    };
    // Item `id` of `n` extents alike, in the file (method 0) or in idat (method 1).
    auto item = [](std::uint32_t id, std::uint16_t method, std::uint64_t off, std::uint64_t len, int n) {
        return ItemLoc{id, method, 0, std::vector<Extent>(std::size_t(n), Extent{off, len})};
    };
    struct Case {
        const char* name;
        B file;
        bool overclaims;
    };
    // Three listings claim 3000 bytes of a file that is 2112 long; two would claim 2000, which is
    // less than the file, hence three. For idat two are enough, as it holds only 1000. A length of
    // 0 counts here as running to the end of the file, whereas decode_avif takes such an extent as
    // empty. The last row shows that items other than the primary count too.
    const Case cases[] = {
        {"one extent", file(0, 4, [&](std::uint64_t off) { return std::vector{item(1, 0, off, 1000, 1)}; }), false},
        {"the data in disjoint pieces",
         file(0, 4, [&](std::uint64_t off) { return std::vector{ItemLoc{1, 0, 0, {{off, 500}, {off + 500, 500}}}}; }),
         false},
        {"the data listed three times", file(0, 4, [&](std::uint64_t off) { return std::vector{item(1, 0, off, 1000, 3)}; }),
         true},
        {"a length of 0 reaches to the end, twice", file(0, 4, [&](std::uint64_t) { return std::vector{item(1, 0, 0, 0, 2)}; }),
         true},
        // Fields of no bytes: every extent is the whole file, however many there are.
        {"one extent of no bytes", file(0, 0, [&](std::uint64_t) { return std::vector{item(1, 0, 0, 0, 1)}; }), false},
        {"65535 extents of no bytes", file(0, 0, [&](std::uint64_t) { return std::vector{item(1, 0, 0, 0, 65535)}; }), true},
        {"idat once", file(1, 4, [&](std::uint64_t) { return std::vector{item(1, 1, 0, 1000, 1)}; }), false},
        {"idat listed twice", file(1, 4, [&](std::uint64_t) { return std::vector{item(1, 1, 0, 1000, 2)}; }), true},
        // A file cut short is not refused here: what lies past its end does not count.
        {"an extent past the end", file(0, 4, [&](std::uint64_t off) { return std::vector{item(1, 0, off, 1u << 30, 1)}; }),
         false},
        {"another item repeats its data",
         file(0, 4, [&](std::uint64_t off) { return std::vector{item(1, 0, off, 1000, 1), item(2, 0, off, 1000, 40)}; }),
         true},
    };
    for (const auto& c : cases) EXPECT_EQ(extents_overclaim(c.file), c.overclaims) << c.name;
}
