// Still decoding: sniffing, PNG transforms, JPEG (CMYK included), GIF compositing, size limits, downscale.
#include "media/image.hpp"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <array>
#include <cstring>
// jpeglib.h needs size_t and FILE first.
#include <jpeglib.h>

using media::MediaError;
using media::image::decode_frames;
using media::image::decode_still;
using media::image::ImageFormat;
using media::image::RgbaImage;

namespace {

using B = std::vector<std::uint8_t>;

// ---- PNG writer ----
struct PngSpec {
    // The default height of 1 also matters to make_png, which divides the row data by it; a height
    // of 0 would divide by zero.
    std::uint32_t width = 1, height = 1;
    int bit_depth = 8;
    int color_type = PNG_COLOR_TYPE_RGB;
    bool interlaced = false;
    std::vector<png_color> palette;
    std::vector<png_byte> trns;  // palette alpha
    // The size must be height times the packed row length, because make_png derives the stride
    // from it. A 2 x 1 picture of 16-bit RGB takes 2 * 3 * 2 = 12 bytes.
    B rows;                      // packed rows as libpng expects them (16-bit big-endian)
};

// libpng's write callback. The pointer given to png_set_write_fn comes back through
// png_get_io_ptr; it is the output vector, which must outlive the writing.
void png_write_to_vector(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<B*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

// Encodes the spec with libpng into memory. An encoder error gives an empty vector, so a caller
// can tell a bad spec from a decoder failure.
B make_png(const PngSpec& s) {
    B out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here, so the jump target has to be set before the
    // calls below that may fail.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, png_write_to_vector, nullptr);
    png_set_IHDR(png, info, s.width, s.height, s.bit_depth, s.color_type,
                 s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Palette and transparency must be set before png_write_info, which writes the chunks that
    // precede the image data. The tRNS list may be shorter than the palette; entries past its end
    // are opaque.
    if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), int(s.palette.size()));
    if (!s.trns.empty()) png_set_tRNS(png, info, s.trns.data(), int(s.trns.size()), nullptr);
    png_write_info(png, info);
    // The stride comes from the data rather than from depth and channels: 48 bytes over 4 rows
    // give 12 bytes a row.
    const std::size_t row_bytes = s.rows.size() / s.height;
    std::vector<png_bytep> rows(s.height);
    for (std::uint32_t y = 0; y < s.height; ++y) rows[y] = const_cast<png_bytep>(s.rows.data() + y * row_bytes);
    // png_write_image runs the Adam7 passes itself when the header asks for them, so the same full
    // rows serve both the plain and the interlaced layout.
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// A PNG chunk's CRC covers its type and data but not its length field, hence the joined argument.
std::uint32_t crc_of(const B& type_and_data) {
    return std::uint32_t(crc32(0, type_and_data.data(), unsigned(type_and_data.size())));
}

// Appends one chunk: big-endian length, four-letter type, data, CRC. The length counts the data
// alone, so 13 bytes of IHDR data start with 00 00 00 0D. The type needs at least four characters.
void put_chunk(B& out, const char* type, const B& data) {
    for (int i = 3; i >= 0; --i) out.push_back(std::uint8_t(data.size() >> (8 * i)));
    B chunk(type, type + 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    out.insert(out.end(), chunk.begin(), chunk.end());
    const std::uint32_t crc = crc_of(chunk);
    for (int i = 3; i >= 0; --i) out.push_back(std::uint8_t(crc >> (8 * i)));
}

// A PNG with the given header size whose image data is garbage: reading any pixel would fail.
B png_header_only(std::uint32_t w, std::uint32_t h) {
    B out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    B ihdr;
    // Width, then height, both most significant byte first: 3000 becomes 00 00 0B B8.
    for (std::uint32_t v : {w, h}) {
        for (int i = 3; i >= 0; --i) ihdr.push_back(std::uint8_t(v >> (8 * i)));
    }
    // Bit depth 8 and colour type 6 (RGB with alpha), then zeros for compression, filter and
    // interlace method.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    put_chunk(out, "IHDR", ihdr);
    // The chunk has a correct CRC, but 0xAB does not begin a zlib stream, so a failure can come
    // only once the data is inflated.
    put_chunk(out, "IDAT", B(16, 0xAB));
    put_chunk(out, "IEND", {});
    return out;
}

// ---- JPEG writer ----
struct JpegOptions {
    int quality = 100;
    // Both factors go together: make_jpeg looks at h_samp alone to decide whether to apply the
    // pair, so v_samp must be set with it.
    int h_samp = 0, v_samp = 0;  // the luma sampling factors; 0 keeps the codec's default
    bool progressive = false;
};

// Compresses w * h * components bytes of interleaved samples, without row padding, into memory.
// The standard error manager ends the process on a fatal error, so the arguments must describe a
// valid picture.
B make_jpeg(std::uint32_t w, std::uint32_t h, J_COLOR_SPACE space, int components, const B& pixels, bool adobe,
            const JpegOptions& opts = {}) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    // libjpeg allocates this buffer and replaces it as the output grows; mem and size are settled
    // only after jpeg_finish_compress.
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = components;
    c.in_color_space = space;
    // The defaults depend on the input colour space, so that is set first. This call also resets
    // the sampling factors and marker flags, so the adjustments below must follow it.
    jpeg_set_defaults(&c);
    if (space == JCS_CMYK) jpeg_set_colorspace(&c, JCS_CMYK);
    // jpeg_set_colorspace turns the Adobe marker on for CMYK by itself, so the caller's choice has
    // to be written after it. The flag changes the marker alone: the CMYK samples are stored as
    // given in both cases.
    c.write_Adobe_marker = adobe ? TRUE : FALSE;
    jpeg_set_quality(&c, opts.quality, TRUE);
    if (opts.h_samp > 0) {
        // The other components keep a factor of 1, so the luma pair fixes the chroma layout: 2 x 2
        // is 4:2:0, 2 x 1 is 4:2:2 and 1 x 1 is 4:4:4.
        c.comp_info[0].h_samp_factor = opts.h_samp;
        c.comp_info[0].v_samp_factor = opts.v_samp;
    }
    if (opts.progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < h) {
        // jpeg_write_scanlines advances next_scanline, which both ends the loop and selects the
        // row. The offset is computed as size_t so that large pictures do not overflow 32 bits.
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + std::size_t(c.next_scanline) * w * components);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    // The copy is taken before the buffer goes. jpeg_destroy_compress leaves the memory
    // destination's buffer to the caller, hence the separate free.
    B out(mem, mem + size);
    jpeg_destroy_compress(&c);
    std::free(mem);
    return out;
}

// ---- GIF writer ----
struct GifFrame {
    // Position is relative to the logical screen, and a frame may reach past it or lie outside it;
    // make_gif writes the values unchecked.
    int left, top, width, height;
    std::vector<GifPixelType> indices;
    int disposal = DISPOSAL_UNSPECIFIED;
    // In hundredths of a second, the unit of the GIF format: 250 is 2.5 s.
    int delay = 0;
    int transparent = NO_TRANSPARENT_COLOR;
    // The indices stay in display order even when this is set; make_gif reorders the rows as it
    // writes them.
    bool interlace = false;
};

// giflib's write callback. It must return the number of bytes taken, since giflib treats a short
// count as a write error.
int gif_write(GifFileType* gif, const GifByteType* data, int n) {
    auto* out = static_cast<B*>(gif->UserData);
    out->insert(out->end(), data, data + n);
    return n;
}

// Palette: 0 black, 1 red, 2 green, 3 blue.
B make_gif(int sw, int sh, const std::vector<GifFrame>& frames) {
    // An empty frame list still gives a well-formed file made of header, screen and trailer, which
    // the tests for a GIF without frames rely on.
    B out;
    int err = 0;
    GifFileType* gif = EGifOpen(&out, gif_write, &err);
    GifColorType colors[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    ColorMapObject* map = GifMakeMapObject(4, colors);
    // Selects GIF89a, the version that defines the graphics control extension written before the
    // frames.
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, sw, sh, 2, 0, map);
    for (const auto& f : frames) {
        // The control block carries disposal, delay and transparent index for the image that
        // follows it, so it has to be written before that image's descriptor.
        GraphicsControlBlock gcb{};
        gcb.DisposalMode = f.disposal;
        gcb.DelayTime = f.delay;
        gcb.TransparentColor = f.transparent;
        GifByteType ext[4];
        std::size_t len = EGifGCBToExtension(&gcb, ext);
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(len), ext);
        // The null colour map makes the frame use the global palette.
        EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlace, nullptr);
        if (f.interlace) {
            // The four GIF interlace passes. With 9 rows the file order is 0, 8, then 4, then 2,
            // 6, then 1, 3, 5, 7.
            static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
            for (int p = 0; p < 4; ++p) {
                for (int y = start[p]; y < f.height; y += step[p]) {
                    EGifPutLine(gif, const_cast<GifPixelType*>(f.indices.data() + y * f.width), f.width);
                }
            }
        } else {
            for (int y = 0; y < f.height; ++y) {
                EGifPutLine(gif, const_cast<GifPixelType*>(f.indices.data() + y * f.width), f.width);
            }
        }
    }
    // Closing writes the trailer and frees gif. The screen descriptor took its own copy of the
    // colour map, so the map made here is freed separately.
    EGifCloseFile(gif, &err);
    GifFreeMapObject(map);
    return out;
}

// Reads one RGBA pixel from tightly packed rows without a bounds check, so x and y must lie inside
// the image. In a 4-wide image, (3, 1) starts at byte (1 * 4 + 3) * 4 = 28.
std::array<int, 4> px(const RgbaImage& img, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = img.pixels.data() + (std::size_t(y) * img.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// Alpha is 0 here, which sets an untouched canvas pixel apart from palette entry 0, an opaque
// black.
constexpr std::array<int, 4> kClear = {0, 0, 0, 0};
constexpr std::array<int, 4> kRed = {255, 0, 0, 255};
constexpr std::array<int, 4> kGreen = {0, 255, 0, 255};
constexpr std::array<int, 4> kBlue = {0, 0, 255, 255};

}  // namespace

TEST(Sniff, FormatTable) {
    struct Case {
        B bytes;
        std::optional<ImageFormat> want;
    };
    // Signatures appear whole and one byte short. In the ftyp boxes, bytes 8 to 11 are the major
    // brand, 12 to 15 the minor version, and compatible brands follow. A mif1 among those wins
    // over a heic major brand, and the isom case holds "heic" in the minor version, where it must
    // not count as a brand.
    const Case cases[] = {
        {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, ImageFormat::Png},
        {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}, std::nullopt},
        {{0xFF, 0xD8, 0xFF}, ImageFormat::Jpeg},
        {{0xFF, 0xD8}, std::nullopt},
        {{'G', 'I', 'F', '8', '9', 'a'}, ImageFormat::Gif},
        {{'G', 'I', 'F', '8', '7', 'a'}, ImageFormat::Gif},
        {{'G', 'I', 'F', '8', '8', 'a'}, std::nullopt},
        {{0, 0, 0, 20, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f', 0, 0, 0, 0, 'm', 'i', 'f', '1'}, ImageFormat::Avif},
        {{0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'},
         ImageFormat::Avif},
        {{0, 0, 0, 20, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0, 'h', 'e', 'i', 'c'}, ImageFormat::Heif},
        {{0, 0, 0, 20, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 'h', 'e', 'i', 'c', 'm', 'p', '4', '1'}, std::nullopt},
        {{'B', 'M', 0, 0, 0, 0, 0, 0}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(media::image::sniff_format(c.bytes), c.want);
}

TEST(StillDecode, UnknownInputIsUnsupported) {
    // A cut PNG signature, plain text and empty input all end in the same message, before a codec
    // is chosen.
    for (const B& bytes : {B{0x89, 'P'}, B{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, B{}}) {
        auto r = decode_still(bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "unknown or unsupported media format");
    }
    // A known signature with a broken body fails in its codec.
    auto r = decode_still(B{0xFF, 0xD8, 0xFF, 0x00, 0x01});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), MediaError::Kind::Jpeg);
    auto p = decode_still(B{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), MediaError::Kind::Png);
}

// The header read that sizes a picture before its decode: the decoder's own size for every format,
// nothing wherever the decoder would fail on the header.
TEST(StillSize, MatchesTheDecodeOrIsNothing) {
    using Size = std::pair<std::uint32_t, std::uint32_t>;
    // The fill must match the colour type: channels is 3 for RGB and 2 for grey with alpha, at one
    // byte a sample.
    auto png = [](std::uint32_t w, std::uint32_t h, int color, int channels, bool interlaced) {
        return make_png(PngSpec{w, h, 8, color, interlaced, {}, {}, B(std::size_t(w) * h * channels, 77)});
    };
    const B jpeg = make_jpeg(40, 30, JCS_RGB, 3, B(40 * 30 * 3, 200), false, {90, 2, 2, true});
    const B cmyk = make_jpeg(17, 9, JCS_CMYK, 4, B(17 * 9 * 4, 60), true);
    // The canvas is the logical screen, larger than its one frame.
    const B gif = make_gif(50, 40, {GifFrame{5, 6, 10, 10, std::vector<GifPixelType>(100, 1)}});
    // Source for the truncated cases. The first 8 bytes are the signature; 20 bytes add the IHDR
    // length, type and width (4 each) and stop before the height.
    const B header = png_header_only(8, 8);
    struct Case {
        const char* name;
        B bytes;
        std::optional<Size> want;
        // False where the header gives a size but the pixels cannot be decoded, so the comparison
        // with decode_still is skipped.
        bool decodes = true;
    };
    // The cuts fall inside the headers: 6 bytes of JPEG hold the start marker plus one more marker
    // and its length, and 8 bytes of GIF hold the signature and the screen width but no height.
    const Case cases[] = {
        {"png rgb", png(37, 23, PNG_COLOR_TYPE_RGB, 3, false), Size{37, 23}},
        {"png grey and alpha, interlaced", png(5, 300, PNG_COLOR_TYPE_GRAY_ALPHA, 2, true), Size{5, 300}},
        {"jpeg progressive 4:2:0", jpeg, Size{40, 30}},
        {"jpeg cmyk", cmyk, Size{17, 9}},
        {"gif", gif, Size{50, 40}},
        // Only the header is read: pixels that would not decode do not matter.
        {"png with broken pixels", png_header_only(3000, 2000), Size{3000, 2000}, false},
        {"png over the side limit", png_header_only(16385, 1), std::nullopt},
        {"png of width 0", png_header_only(0, 5), std::nullopt},
        {"png signature alone", B(header.begin(), header.begin() + 8), std::nullopt},
        {"png cut in IHDR", B(header.begin(), header.begin() + 20), std::nullopt},
        {"jpeg cut before its frame header", B(jpeg.begin(), jpeg.begin() + 6), std::nullopt},
        {"jpeg signature and garbage", B{0xFF, 0xD8, 0xFF, 0x00, 0x01}, std::nullopt},
        {"gif cut in its screen", B(gif.begin(), gif.begin() + 8), std::nullopt},
        {"unknown bytes", B{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, std::nullopt},
        {"an ISO file without meta", B{0, 0, 0, 16, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f', 0, 0, 0, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(media::image::still_size(c.bytes), c.want) << c.name;
        // Where no size is expected there is nothing to compare. Otherwise the full decode must
        // agree with the header read.
        if (!c.want || !c.decodes) continue;
        auto img = decode_still(c.bytes);
        ASSERT_TRUE(img) << c.name << ": " << img.error().message();
        EXPECT_EQ(Size(img->width, img->height), *c.want) << c.name;
    }
}

TEST(Png, Transforms) {
    struct Case {
        const char* name;
        PngSpec spec;
        std::vector<std::array<int, 4>> want;  // pixels in order
    };
    PngSpec gray_alpha{1, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, false, {}, {}, {77, 200}};
    // The 16-bit samples keep their high byte. 0xff00 becomes 255, where rescaling by 257 would
    // give 254; 0x0010 becomes 0 and 0x1234 becomes 0x12 = 18.
    PngSpec rgb16{2, 1, 16, PNG_COLOR_TYPE_RGB, false, {}, {}, {0xff, 0x00, 0x80, 0x80, 0x00, 0x10,
                                                                 0x12, 0x34, 0x00, 0x00, 0xff, 0xff}};
    // Three colours but two alpha values: the third entry has none and must come out opaque.
    PngSpec palette{3, 1, 8, PNG_COLOR_TYPE_PALETTE, false, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}, {0, 128},
                    {0, 1, 2}};
    // The indices are in reverse order, so a decoder that ignored them and copied the palette
    // would fail.
    PngSpec palette_opaque{2, 1, 8, PNG_COLOR_TYPE_PALETTE, false, {{10, 20, 30}, {40, 50, 60}}, {}, {1, 0}};
    // Eight pixels in one byte, leftmost in the highest bit: 1, 0, 1, 0 and then zeros. A set bit
    // must widen to 255, not stay 1.
    PngSpec gray1{8, 1, 1, PNG_COLOR_TYPE_GRAY, false, {}, {}, {0b10100000}};
    PngSpec gray16_alpha{1, 1, 16, PNG_COLOR_TYPE_GRAY_ALPHA, false, {}, {}, {0x40, 0x00, 0xff, 0xff}};
    PngSpec rgba{1, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, false, {}, {}, {1, 2, 3, 4}};
    const Case cases[] = {
        {"grey plus alpha", gray_alpha, {{77, 77, 77, 200}}},
        {"16-bit RGB", rgb16, {{255, 128, 0, 255}, {18, 0, 255, 255}}},
        {"palette with tRNS", palette, {{255, 0, 0, 0}, {0, 255, 0, 128}, {0, 0, 255, 255}}},
        {"palette without tRNS", palette_opaque, {{40, 50, 60, 255}, {10, 20, 30, 255}}},
        {"1-bit grey", gray1, {{255, 255, 255, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}, {0, 0, 0, 255}}},
        {"16-bit grey plus alpha", gray16_alpha, {{64, 64, 64, 255}}},
        {"RGBA", rgba, {{1, 2, 3, 4}}},
    };
    for (const auto& c : cases) {
        auto bytes = make_png(c.spec);
        // An empty result means the writer refused the spec, which would otherwise look like a
        // decoding fault.
        ASSERT_FALSE(bytes.empty()) << c.name;
        auto img = decode_still(bytes);
        ASSERT_TRUE(img) << c.name << ": " << img.error().message();
        EXPECT_EQ(img->width, c.spec.width) << c.name;
        // Fatal on a mismatch, because px below indexes the pixels unchecked.
        ASSERT_EQ(img->pixels.size(), std::size_t(c.spec.width) * c.spec.height * 4) << c.name;
        // Row 0 is enough as every spec is one row high. The expected list may be shorter than the
        // row: the 1-bit case checks 4 of its 8 pixels.
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(px(*img, std::uint32_t(i), 0), c.want[i]) << c.name << " pixel " << i;
        }
    }
}

TEST(Png, InterlacedMatchesPlain) {
    // Neither side is a multiple of 8, so the Adam7 passes end in partial blocks.
    PngSpec s{13, 11, 8, PNG_COLOR_TYPE_RGB, false, {}, {}, {}};
    // Each pixel has its own red value, i from 0 to 142, so a misplaced pixel shows. Green wraps
    // at 256.
    for (std::uint32_t i = 0; i < 13 * 11; ++i) s.rows.insert(s.rows.end(), {std::uint8_t(i), std::uint8_t(i * 3), std::uint8_t(255 - i)});
    auto plain = decode_still(make_png(s));
    s.interlaced = true;
    auto adam7 = decode_still(make_png(s));
    ASSERT_TRUE(plain && adam7);
    EXPECT_EQ(plain->pixels, adam7->pixels);
    // The last pixel has index 10 * 13 + 12 = 142; its green is 426 - 256 = 170 and its blue 113.
    EXPECT_EQ(px(*adam7, 12, 10), (std::array<int, 4>{142, std::uint8_t(142 * 3), 255 - 142, 255}));
}

TEST(Png, SizeChecks) {
    // Width 0 is refused by libpng's own header check.
    auto zero = decode_still(png_header_only(0, 5));
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind(), MediaError::Kind::Png);
    // 16385 wide passes the codec's header check and is refused before any pixel is read
    // (this file has no image data at all).
    auto wide = decode_still(png_header_only(16385, 1));
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().message(), "dimensions 16385x1 exceed the 16384x16384 limit");
    auto huge = decode_still(png_header_only(1000000, 1000000));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().kind(), MediaError::Kind::Dimensions);
    // A truncated body is a codec error.
    PngSpec s{4, 4, 8, PNG_COLOR_TYPE_RGB, false, {}, {}, B(48, 9)};
    auto bytes = make_png(s);
    // The 20 bytes are the 12 of IEND, the 4 of the image data chunk's CRC and the last 4 of its
    // data, so the cut lies inside that chunk.
    bytes.resize(bytes.size() - 20);
    auto cut = decode_still(bytes);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), MediaError::Kind::Png);
}

// An RGB PNG whose image data goes on for `tail` bytes past its rows, stored, in a zlib stream that
// never ends, and whose file ends right after that IDAT.
B png_with_endless_data(std::uint32_t w, std::uint32_t h, std::size_t tail) {
    // Builds the uncompressed stream first: rows, then the tail. Pixel (x, y) is (x * 20, y * 20,
    // 7) with both products wrapping at 256, so a test can work out the last pixel.
    B raw;
    for (std::uint32_t y = 0; y < h; ++y) {
        // The filter byte that starts each row; 0 means the row is stored unfiltered.
        raw.push_back(0);
        for (std::uint32_t x = 0; x < w; ++x) raw.insert(raw.end(), {std::uint8_t(x * 20), std::uint8_t(y * 20), 7});
    }
    raw.resize(raw.size() + tail, 0x5A);
    // Zeroed so that zlib uses its default allocators.
    z_stream z{};
    // Level 0 stores the bytes uncompressed, so the tail takes its full length in the file too.
    deflateInit(&z, 0);
    // Room for everything in a single deflate call; the 64 spare bytes leave space for what the
    // flush adds.
    B idat(deflateBound(&z, uLong(raw.size())) + 64);
    z.next_in = raw.data();
    z.avail_in = uInt(raw.size());
    z.next_out = idat.data();
    z.avail_out = uInt(idat.size());
    // A sync flush emits all input up to a byte boundary but writes neither a final block nor the
    // checksum. Z_FINISH would end the stream and defeat the purpose.
    deflate(&z, Z_SYNC_FLUSH);
    idat.resize(idat.size() - z.avail_out);
    // Frees the state. zlib returns an error code for a stream that was not finished, which is
    // expected here.
    deflateEnd(&z);
    B out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    B ihdr;
    for (std::uint32_t v : {w, h}) {
        for (int i = 3; i >= 0; --i) ihdr.push_back(std::uint8_t(v >> (8 * i)));
    }
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    put_chunk(out, "IHDR", ihdr);
    put_chunk(out, "IDAT", idat);
    return out;
}

TEST(Png, DataPastTheLastRowIsNotInflated) {
    // libpng would inflate all of it after the last row, to its end: here the end of the file,
    // which it would report as an error after reading the whole tail.
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {8, 8}, {300, 2}};
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        // The tail is 4 MiB, far more than the rows of the largest size, 2 * 901 bytes.
        auto img = decode_still(png_with_endless_data(w, h, 4u << 20));
        ASSERT_TRUE(img) << img.error().message();
        ASSERT_EQ(img->width, w);
        ASSERT_EQ(img->height, h);
        // The last pixel proves that decoding did not stop before the final row. For 300 x 2 it is
        // (92, 20, 7, 255), as 299 * 20 = 5980 wraps to 92.
        EXPECT_EQ(px(*img, w - 1, h - 1),
                  (std::array<int, 4>{std::uint8_t((w - 1) * 20), std::uint8_t((h - 1) * 20), 7, 255}));
    }
    // What little follows a picture's rows is still read to its end as before: a cut stream fails.
    auto cut = decode_still(png_with_endless_data(8, 8, 100));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), MediaError::Kind::Png);
}

// An RGB PNG of w x h grey pixels, with `before` placed between its header and its image data.
B png_with_chunks_before_data(std::uint32_t w, std::uint32_t h, const B& before) {
    // Each row is a filter byte of 0 and w * 3 bytes of 0x40, so the first decoded byte is 0x40 as
    // well.
    B raw;
    for (std::uint32_t y = 0; y < h; ++y) {
        raw.push_back(0);
        raw.resize(raw.size() + std::size_t(w) * 3, 0x40);
    }
    // n goes in as the buffer's capacity and comes back as the compressed size, to which the
    // buffer is then trimmed.
    uLongf n = compressBound(uLong(raw.size()));
    B idat(n);
    compress2(idat.data(), &n, raw.data(), uLong(raw.size()), 1);
    idat.resize(n);
    B out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    B ihdr;
    for (std::uint32_t v : {w, h}) {
        for (int i = 3; i >= 0; --i) ihdr.push_back(std::uint8_t(v >> (8 * i)));
    }
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    put_chunk(out, "IHDR", ihdr);
    // Copied as is, so the argument must already consist of complete chunks such as put_chunk
    // writes.
    out.insert(out.end(), before.begin(), before.end());
    put_chunk(out, "IDAT", idat);
    put_chunk(out, "IEND", {});
    return out;
}

// Decodes where the address space leaves `room_mib` MiB beside what the process has and the picture's
// pixels need, and exits 0 when it came out `width` wide with `first` as its first byte.
[[noreturn]] void decode_within_spare_address_space(const B& bytes, std::uint32_t width, std::uint8_t first,
                                                    std::uint64_t room_mib) {
    // The first number in statm is the process's total virtual size in pages, the same measure
    // that RLIMIT_AS restricts.
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    // Each outcome has its own exit code: 3 for an unreadable size, 4 for a refused limit, 2 for a
    // failed allocation and 1 for a decode error or a wrong picture.
    if (!statm || std::fscanf(statm, "%lu", &pages) != 1) std::_Exit(3);
    // Assumes a square picture, as the height is not passed. Eight bytes a pixel is twice the RGBA
    // size: for 4096 x 4096 that is 128 MiB, on top of which room_mib is added.
    const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + rlim_t(width) * width * 8 + (room_mib << 20);
    const rlimit as{limit, limit};
    // The limit holds for the whole process and the hard limit drops with it, so this must run in
    // a child process, as EXPECT_EXIT provides.
    if (setrlimit(RLIMIT_AS, &as) != 0) std::_Exit(4);
    try {
        auto img = decode_still(bytes);
        // Leaves at once, without destructors or exit handlers, which might themselves need memory
        // under the limit.
        std::_Exit(img && img->width == width && img->pixels[0] == first ? 0 : 1);
    } catch (const std::bad_alloc&) {
        std::_Exit(2);
    }
}

TEST(Png, CompressedTextsAreNotInflated) {
    // 16 MiB of text deflated to a few KiB, in more chunks than the room left: what libpng would
    // inflate and keep while the picture is decoded.
    const B text(16u << 20, 'a');
    uLongf n = compressBound(uLong(text.size()));
    B deflated(n);
    compress2(deflated.data(), &n, text.data(), uLong(text.size()), 9);
    deflated.resize(n);
    // The prefixes contain zero bytes, so their lengths are given explicitly. zTXt has the
    // keyword, its terminator and the compression method: 7 + 1 + 1 = 9. iTXt has the keyword and
    // terminator, a compression flag of 1, the method, and an empty language and translated
    // keyword: 7 + 5 = 12.
    const std::pair<const char*, std::string_view> cases[] = {
        {"zTXt", std::string_view("Comment\0\0", 9)},
        {"iTXt", std::string_view("Comment\0\1\0\0\0", 12)},
    };
    for (const auto& [type, prefix] : cases) {
        SCOPED_TRACE(type);
        B data(prefix.begin(), prefix.end());
        data.insert(data.end(), deflated.begin(), deflated.end());
        B chunks;
        // Inflated, 48 texts of 16 MiB would need 768 MiB, more than the 512 MiB of room and the
        // 128 MiB allowed for pixels together.
        for (int i = 0; i < 48; ++i) put_chunk(chunks, type, data);
        const B bytes = png_with_chunks_before_data(4096, 4096, chunks);
        EXPECT_EXIT(decode_within_spare_address_space(bytes, 4096, 0x40, 512), ::testing::ExitedWithCode(0), "");
    }
}

TEST(Jpeg, RgbDecodesToRgba) {
    B rgb;
    // One flat colour, so chroma subsampling cannot shift it; the tolerance of 3 below covers
    // colour conversion and quantisation.
    for (int i = 0; i < 16 * 8; ++i) rgb.insert(rgb.end(), {200, 40, 90});
    auto img = decode_still(make_jpeg(16, 8, JCS_RGB, 3, rgb, false));
    ASSERT_TRUE(img) << img.error().message();
    EXPECT_EQ(img->width, 16u);
    EXPECT_EQ(img->height, 8u);
    auto p = px(*img, 5, 5);
    EXPECT_NEAR(p[0], 200, 3);
    EXPECT_NEAR(p[1], 40, 3);
    EXPECT_NEAR(p[2], 90, 3);
    // JPEG carries no alpha, so this must be exactly opaque.
    EXPECT_EQ(p[3], 255);
}

TEST(Jpeg, CmykDecodesToRgba) {
    // Adobe files store inverted inks: stored (255 - C) etc. A plain CMYK file stores them as is.
    struct Case {
        const char* name;
        bool adobe;
        std::array<std::uint8_t, 4> stored;
        std::array<int, 3> want;
    };
    // The expected values follow from ink times black. Adobe grey: 255 * 128 / 255 = 128 in each
    // channel. Plain blue: (255 - 255) gives 0 for red and green, and (255 - 0) gives 255 for
    // blue.
    const Case cases[] = {
        {"adobe red (C0 M255 Y255 K0)", true, {255, 0, 0, 255}, {255, 0, 0}},
        {"adobe grey (K50%)", true, {255, 255, 255, 128}, {128, 128, 128}},
        {"plain blue (C255 M255 Y0 K0)", false, {255, 255, 0, 0}, {0, 0, 255}},
    };
    for (const auto& c : cases) {
        B cmyk;
        for (int i = 0; i < 16 * 16; ++i) cmyk.insert(cmyk.end(), c.stored.begin(), c.stored.end());
        auto img = decode_still(make_jpeg(16, 16, JCS_CMYK, 4, cmyk, c.adobe));
        ASSERT_TRUE(img) << c.name << ": " << img.error().message();
        auto p = px(*img, 8, 8);
        EXPECT_NEAR(p[0], c.want[0], 3) << c.name;
        EXPECT_NEAR(p[1], c.want[1], 3) << c.name;
        EXPECT_NEAR(p[2], c.want[2], 3) << c.name;
        EXPECT_EQ(p[3], 255);
    }
}

TEST(Jpeg, OverTheLimitIsRefusedByTheCodec) {
    // One component and ten rows keep the buffer small while the width is one past the limit.
    B grey(16385 * 10, 128);
    auto bytes = make_jpeg(16385, 10, JCS_GRAYSCALE, 1, grey, false);
    auto r = decode_still(bytes);
    ASSERT_FALSE(r);
    // The kind is Jpeg here, whereas an oversized PNG reports the dimensions error.
    EXPECT_EQ(r.error().kind(), MediaError::Kind::Jpeg);
    // One under the limit decodes.
    B ok(16384 * 2, 128);
    auto fine = decode_still(make_jpeg(16384, 2, JCS_GRAYSCALE, 1, ok, false));
    ASSERT_TRUE(fine) << fine.error().message();
    EXPECT_EQ(fine->width, 16384u);
}

// The codec's plain path: one scanline per call into RGBA, nothing of ours in between.
B reference_rgba(const B& jpeg) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    // Silences the warnings the codec prints for a truncated file. Fatal errors still end the
    // process, so the caller first makes sure that decode_still accepted the file.
    err.output_message = [](j_common_ptr) {};
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&d, TRUE);
    // Must follow jpeg_read_header, which sets the default output space, and precede
    // jpeg_start_decompress. The RGBA space is a libjpeg-turbo extension that fills alpha with
    // 255.
    d.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&d);
    // The output dimensions are settled by jpeg_start_decompress, so the buffer cannot be sized
    // earlier.
    B out(std::size_t(d.output_width) * d.output_height * 4);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out.data() + std::size_t(d.output_scanline) * d.output_width * 4;
        // Advances output_scanline. On a file cut short the codec supplies the missing rows
        // itself, so the loop still reaches the end.
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

TEST(Jpeg, PixelsMatchTheCodecsPlainDecode) {
    // Noise over gradients in odd sizes, every chroma layout, progressive, grey, and a file cut
    // short (the codec fills what is missing); large enough ones use huge-page buffers.
    struct Case {
        const char* name;
        std::uint32_t w, h;
        int components;
        int h_samp, v_samp;
        bool progressive;
        bool truncated;
    };
    const Case cases[] = {
        {"1x1", 1, 1, 3, 2, 2, false, false},
        {"17x9 4:2:0", 17, 9, 3, 2, 2, false, false},
        {"333x257 4:2:2", 333, 257, 3, 2, 1, false, false},
        {"333x257 4:4:4 progressive", 333, 257, 3, 1, 1, true, false},
        {"1601x1203 4:2:0", 1601, 1203, 3, 2, 2, false, false},
        {"1601x1203 4:2:0 progressive", 1601, 1203, 3, 2, 2, true, false},
        {"1200x900 grey", 1200, 900, 1, 1, 1, false, false},
        {"1200x900 cut short", 1200, 900, 3, 2, 2, false, true},
    };
    // A fixed seed carried from case to case makes every run encode the same pixels.
    std::uint32_t seed = 12345;
    for (const auto& c : cases) {
        B src(std::size_t(c.w) * c.h * c.components);
        for (std::size_t i = 0; i < src.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            // The gradient part is at most 127 and the top seven bits of the seed are at most 127,
            // so the sum stays within 254 and does not wrap.
            src[i] = std::uint8_t((i * 7 / c.components) % 256 / 2 + (seed >> 25));
        }
        // With a single component there is no chroma to subsample, so the factors are forced to 1
        // x 1.
        const bool grey = c.components == 1;
        B file = make_jpeg(c.w, c.h, grey ? JCS_GRAYSCALE : JCS_RGB, c.components, src, false,
                           {85, grey ? 1 : c.h_samp, grey ? 1 : c.v_samp, c.progressive});
        // Half the file keeps the headers and part of the image data, which the codec accepts with
        // a warning.
        if (c.truncated) file.resize(file.size() / 2);

        auto img = decode_still(file);
        ASSERT_TRUE(img) << c.name << ": " << img.error().message();
        EXPECT_EQ(img->width, c.w) << c.name;
        EXPECT_EQ(img->height, c.h) << c.name;
        // Compared as a boolean, since EXPECT_EQ would try to print the contents of both buffers
        // on a mismatch.
        EXPECT_TRUE(img->pixels == reference_rgba(file)) << c.name;
    }
}

TEST(Jpeg, DecodeFramesGivesOneFrameWithoutDelay) {
    B rgb(8 * 8 * 3, 100);
    // The 5 is an upper bound on frames, not a number to fill: a still picture gives one.
    auto frames = decode_frames(make_jpeg(8, 8, JCS_RGB, 3, rgb, false), 5);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_EQ(frames->front().delay, media::Duration{});
}

TEST(Gif, FirstFrameOnCanvasAndDelays) {
    // 4x4 screen; frame 1 is 2x2 at (1,1) in red; frame 2 fills the screen in green.
    GifFrame f1{1, 1, 2, 2, {1, 1, 1, 1}, DISPOSAL_UNSPECIFIED, 250};
    GifFrame f2{0, 0, 4, 4, std::vector<GifPixelType>(16, 2), DISPOSAL_UNSPECIFIED, 7};
    auto gif = make_gif(4, 4, {f1, f2});
    auto still = decode_still(gif);
    ASSERT_TRUE(still) << still.error().message();
    EXPECT_EQ(still->width, 4u);
    EXPECT_EQ(px(*still, 0, 0), kClear);  // outside the first frame: transparent black
    EXPECT_EQ(px(*still, 1, 1), kRed);
    EXPECT_EQ(px(*still, 3, 3), kClear);

    auto frames = decode_frames(gif, 10);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 2u);
    // 250 hundredths are 2 s and 500,000,000 ns; below, 7 hundredths are 70,000,000 ns.
    EXPECT_EQ((*frames)[0].delay, (media::Duration{2, 500'000'000}));
    EXPECT_EQ((*frames)[1].delay, (media::Duration{0, 70'000'000}));
    EXPECT_EQ(px((*frames)[1].image, 0, 0), kGreen);

    // A cap of 0 yields no frames and ends in the same error as a file that has none.
    auto none = decode_frames(gif, 0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "malformed gif with no frames");
}

TEST(Gif, Disposal) {
    // Background red full frame (keep), then a blue 2x2 at (0,0) with the disposal under test,
    // then a 1x1 transparent frame at (3,3) to show the canvas after disposal.
    struct Case {
        int disposal;
        std::array<int, 4> after;  // pixel (0,0) in the third frame
    };
    // Restoring to background gives transparent pixels, not the screen's background colour, which
    // is the opaque black of palette entry 0.
    const Case cases[] = {
        {DISPOSE_DO_NOT, kBlue},
        {DISPOSAL_UNSPECIFIED, kBlue},
        {DISPOSE_BACKGROUND, kClear},
        {DISPOSE_PREVIOUS, kRed},
    };
    for (const auto& c : cases) {
        GifFrame base{0, 0, 4, 4, std::vector<GifPixelType>(16, 1), DISPOSE_DO_NOT};
        GifFrame top{0, 0, 2, 2, {3, 3, 3, 3}, c.disposal};
        // Its one pixel has index 0, which is also its transparent index, so it draws nothing and
        // the third image shows the canvas as the second frame's disposal left it.
        GifFrame probe{3, 3, 1, 1, {0}, DISPOSE_DO_NOT, 0, 0};
        auto frames = decode_frames(make_gif(4, 4, {base, top, probe}), 10);
        ASSERT_TRUE(frames) << frames.error().message();
        ASSERT_EQ(frames->size(), 3u);
        // Disposal takes effect after the frame has been captured, so the second image shows blue
        // under every mode.
        EXPECT_EQ(px((*frames)[1].image, 0, 0), kBlue) << c.disposal;
        EXPECT_EQ(px((*frames)[2].image, 0, 0), c.after) << "disposal " << c.disposal;
        EXPECT_EQ(px((*frames)[2].image, 3, 3), kRed) << "transparent pixels leave the canvas";
    }
}

TEST(Gif, ClippingAndInterlace) {
    // A frame reaching past the screen is clipped; one entirely outside draws nothing.
    GifFrame past{2, 2, 4, 4, std::vector<GifPixelType>(16, 2)};
    GifFrame outside{6, 0, 2, 2, {1, 1, 1, 1}};
    auto frames = decode_frames(make_gif(4, 4, {past, outside}), 10);
    ASSERT_TRUE(frames) << frames.error().message();
    ASSERT_EQ(frames->size(), 2u);
    EXPECT_EQ(px((*frames)[0].image, 1, 1), kClear);
    EXPECT_EQ(px((*frames)[0].image, 3, 3), kGreen);
    // With nothing drawn, the second image equals the first, which also shows that unspecified
    // disposal keeps the canvas.
    EXPECT_EQ((*frames)[1].image.pixels, (*frames)[0].image.pixels);

    // Interlaced rows land in display order.
    std::vector<GifPixelType> rows(4 * 9);
    for (int y = 0; y < 9; ++y) {
        // Neighbouring rows differ in colour and index 0 is not used. If rows stayed in file
        // order, row 1 would hold row 8's blue instead of green.
        for (int x = 0; x < 4; ++x) rows[std::size_t(y * 4 + x)] = GifPixelType(y % 3 + 1);
    }
    GifFrame inter{0, 0, 4, 9, rows, DISPOSAL_UNSPECIFIED, 0, NO_TRANSPARENT_COLOR, true};
    auto img = decode_still(make_gif(4, 9, {inter}));
    ASSERT_TRUE(img) << img.error().message();
    const std::array<int, 4> by_row[3] = {kRed, kGreen, kBlue};
    for (std::uint32_t y = 0; y < 9; ++y) EXPECT_EQ(px(*img, 2, y), by_row[y % 3]) << "row " << y;
}

TEST(Gif, CanvasCopiesStayWithinTheCodecsWorkingMemory) {
    // Two one-pixel frames on a screen of 537 MB: the canvas and one copy of it would pass 1 GiB.
    const GifFrame dot{0, 0, 1, 1, {1}};
    // 11586 * 11586 * 4 = 536,941,584 bytes. Two of those make 1,073,883,168, just above 1 GiB
    // (1,073,741,824); a side of 11585 would stay below it.
    auto frames = decode_frames(make_gif(11586, 11586, {dot, dot}), 4);
    ASSERT_FALSE(frames);
    EXPECT_EQ(frames.error().message(), "gif decode failed: memory limit exceeded");
    // Within the limit every frame still comes, each a canvas of its own.
    auto small = decode_frames(make_gif(4096, 4096, {dot, dot}), 4);
    ASSERT_TRUE(small) << small.error().message();
    ASSERT_EQ(small->size(), 2u);
    EXPECT_EQ(px((*small)[1].image, 0, 0), kRed);
}

TEST(Gif, ScreenLimits) {
    auto big = make_gif(16385, 2, {GifFrame{0, 0, 1, 1, {1}}});
    auto r = decode_still(big);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "dimensions 16385x2 exceed the 16384x16384 limit");
    // This file has no frames either, so the zero-size message shows that the screen is checked
    // before frames are looked for.
    auto zero = decode_still(make_gif(0, 2, {}));
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message(), "malformed zero-sized image");
    auto empty = decode_still(make_gif(2, 2, {}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "malformed gif with no frames");
    B cut = make_gif(4, 4, {GifFrame{0, 0, 4, 4, std::vector<GifPixelType>(16, 1)}});
    // Signature, screen descriptor and palette take 25 bytes. The cut falls after them but before
    // the pixel data, so the screen is readable and the frame is not.
    cut.resize(cut.size() / 2 + 4);
    auto broken = decode_still(cut);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), MediaError::Kind::Gif);
}

TEST(GrayAlpha, ExpandsPairsAndDropsAnOddByte) {
    // Five bytes hold two grey and alpha pairs, giving 2 * 4 = 8 output bytes; the trailing 50 has
    // no alpha and is left out.
    EXPECT_EQ(media::image::gray_alpha_to_rgba(B{10, 20, 30, 40, 50}), (B{10, 10, 10, 20, 30, 30, 30, 40}));
    EXPECT_TRUE(media::image::gray_alpha_to_rgba(B{}).empty());
}

TEST(Downscale, Examples) {
    // 1000 x 500 to 100: 100 x 50, each pixel the truncated mean of a 10 x 10 block.
    RgbaImage big;
    big.width = 1000;
    big.height = 500;
    big.pixels.resize(1000u * 500u * 4u);
    for (std::uint32_t y = 0; y < 500; ++y) {
        for (std::uint32_t x = 0; x < 1000; ++x) {
            std::uint8_t* p = big.pixels.data() + (std::size_t(y) * 1000 + x) * 4;
            p[0] = std::uint8_t(x % 10);  // block mean 4.5 -> 4
            p[1] = std::uint8_t(y % 10 == 0 ? 19 : 0);  // 10 * 19 / 100 = 1.9 -> 1
            p[2] = 200;
            // Constant within a block and at most 99, so the alpha of an output pixel equals its
            // column.
            p[3] = std::uint8_t(x / 10);
        }
    }
    auto small = big.downscale_to_fit(100);
    EXPECT_EQ(small.width, 100u);
    EXPECT_EQ(small.height, 50u);
    // Output pixel (7, 3) covers columns 70 to 79 and rows 30 to 39, so its alpha is 7.
    EXPECT_EQ(px(small, 7, 3), (std::array<int, 4>{4, 1, 200, 7}));

    // 3 x 1 to 2: overlapping blocks (columns 0-1 and 1-2).
    RgbaImage three{{0, 0, 0, 0, 100, 100, 100, 100, 201, 201, 201, 201}, 3, 1};
    // Output column i spans from i * 3 / 2 rounded down to (i + 1) * 3 / 2 rounded up. The middle
    // pixel counts in both: (0 + 100) / 2 = 50, and (100 + 201) / 2 = 150.5, cut to 150.
    auto two = three.downscale_to_fit(2);
    EXPECT_EQ(two.width, 2u);
    EXPECT_EQ(two.height, 1u);
    EXPECT_EQ(px(two, 0, 0), (std::array<int, 4>{50, 50, 50, 50}));
    EXPECT_EQ(px(two, 1, 0), (std::array<int, 4>{150, 150, 150, 150}));

    // 50 x 50 to 100: an unchanged copy.
    RgbaImage fifty{std::vector<std::uint8_t>(50u * 50u * 4u, 7), 50, 50};
    auto same = fifty.downscale_to_fit(100);
    EXPECT_EQ(same.width, 50u);
    EXPECT_EQ(same.pixels, fifty.pixels);

    // Maximum 0 counts as 1; a very thin image keeps at least one pixel a side.
    auto one = fifty.downscale_to_fit(0);
    EXPECT_EQ(one.width, 1u);
    EXPECT_EQ(one.height, 1u);
    RgbaImage thin{std::vector<std::uint8_t>(1000u * 1u * 4u, 9), 1000, 1};
    // The height would scale to 1 * 10 / 1000, which truncates to 0, and is raised to 1.
    auto t = thin.downscale_to_fit(10);
    EXPECT_EQ(t.width, 10u);
    EXPECT_EQ(t.height, 1u);
}
