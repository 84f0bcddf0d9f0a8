// JPEG through libjpeg-turbo. Errors leave by longjmp into this frame; every C++ object that must
// be destroyed is created before setjmp.
#include <cstdio>
// jpeglib.h needs size_t and FILE first.
#include <jpeglib.h>

#include <csetjmp>
#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/huge_pages.hpp"
#include "image/codecs.hpp"

namespace media::image::detail {

namespace {

// Each further scan of a progressive file makes the codec go over the picture again, so this
// bounds the work a small file can ask for. Scan 100 still passes, scan 101 stops the decode.
constexpr int kMaxScans = 100;

// `mgr` must stay the first member: the callbacks get only `cinfo->err`, which points at it, and
// cast that pointer back to the whole struct.
struct JpegErr {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX + 64];
};

// libjpeg requires that this handler never return. The text is stored before the jump, and the
// frame that called setjmp must still be live.
void on_error(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegErr*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Replaces the default, which prints messages to stderr.
void on_message(j_common_ptr) {}

// Stops progressive images with an unreasonable number of scans.
void on_progress(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->progressive_mode && d->input_scan_number > kMaxScans) {
        auto* err = reinterpret_cast<JpegErr*>(cinfo->err);
        std::snprintf(err->message, sizeof err->message, "progressive image has more than %d scans", kMaxScans);
        std::longjmp(err->jump, 1);
    }
}

// CMYK and YCCK arrive as CMYK from the codec; Adobe files store the inks inverted.
void cmyk_to_rgba(const std::uint8_t* in, std::uint8_t* out, std::size_t n, bool inverted) {
    for (std::size_t i = 0; i < n; ++i, in += 4, out += 4) {
        unsigned c = in[0], m = in[1], y = in[2], k = in[3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        // Here 255 means no ink, so colour and black multiply: c = 200 and k = 128 give (25600 +
        // 127) / 255 = 100. Adding 127 rounds to nearest.
        out[0] = std::uint8_t((c * k + 127) / 255);
        out[1] = std::uint8_t((m * k + 127) / 255);
        out[2] = std::uint8_t((y * k + 127) / 255);
        out[3] = 255;
    }
}

// Frees the codec's memory on every return path, including the one taken after a jump; `created`
// keeps the destructor off a struct that was never set up.
struct Decompress {
    jpeg_decompress_struct cinfo{};
    bool created = false;
    ~Decompress() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
};

// Must run before read_header, since creating the decompressor can already report an error.
// jpeg_std_error fills in the defaults first, so the two overrides have to follow it.
void route_errors(Decompress& d, JpegErr& err) {
    d.cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_error;
    err.mgr.output_message = on_message;
}

// Creates the decompressor over the bytes and reads the header; called after setjmp, since errors
// jump back to its caller.
void read_header(Decompress& d, std::span<const std::uint8_t> bytes, jpeg_progress_mgr* progress) {
    jpeg_create_decompress(&d.cinfo);
    d.created = true;
    // Set after creation, which clears the struct except for its error manager and client data.
    d.cinfo.progress = progress;
    d.cinfo.mem->max_memory_to_use = 1L << 30;
    // The source reads the caller's bytes in place, so they must outlive the decompressor.
    jpeg_mem_src(&d.cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&d.cinfo, TRUE);
}

}  // namespace

// Stops after the header, so no pixels are decoded and no progress monitor is needed. Codec
// errors, zero sides and sides over the limit all give nullopt.
std::optional<Size> jpeg_size(std::span<const std::uint8_t> bytes) {
    Decompress d;
    JpegErr err{};
    route_errors(d, err);
    if (setjmp(err.jump)) return std::nullopt;
    read_header(d, bytes, nullptr);
    const std::uint32_t width = d.cinfo.image_width, height = d.cinfo.image_height;
    if (width == 0 || height == 0 || width > kMaxStillSide || height > kMaxStillSide) return std::nullopt;
    return std::pair{width, height};
}

std::expected<RgbaImage, MediaError> decode_jpeg(std::span<const std::uint8_t> bytes) {
    Decompress d;
    JpegErr err{};
    jpeg_progress_mgr progress{};
    std::vector<std::uint8_t> pixels;
    std::vector<std::uint8_t> row;

    route_errors(d, err);
    // Errors raised in any codec call below land here, with the message already written by
    // on_error or on_progress.
    if (setjmp(err.jump)) return std::unexpected(MediaError::jpeg(err.message));

    progress.progress_monitor = on_progress;
    read_header(d, bytes, &progress);

    const std::uint32_t width = d.cinfo.image_width, height = d.cinfo.image_height;
    if (width > kMaxStillSide || height > kMaxStillSide) {
        std::snprintf(err.message, sizeof err.message, "image %ux%u exceeds the limit of %u pixels a side", width,
                      height, kMaxStillSide);
        return std::unexpected(MediaError::jpeg(err.message));
    }
    if (width == 0 || height == 0) return std::unexpected(MediaError::malformed("zero-sized image"));

    const bool cmyk = d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK;
    // The codec does not convert CMYK to RGB, so those files come out as CMYK and go through
    // cmyk_to_rgba. Either way a pixel is 4 bytes, which the layout check below relies on.
    d.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_start_decompress(&d.cinfo);
    if (d.cinfo.output_width != width || d.cinfo.output_height != height || d.cinfo.output_components != 4) {
        std::snprintf(err.message, sizeof err.message, "unexpected output layout");
        return std::unexpected(MediaError::jpeg(err.message));
    }
    // Faulting a 12 MP picture's buffer in 4 KiB pages takes about a third of its decode time.
    const std::size_t bytes_out = std::size_t(width) * height * 4;
    // The order matters: reserve gets the memory untouched, the huge page request follows, and
    // only then does resize write zeros and fault the pages in.
    pixels.reserve(bytes_out);
    common::prefer_huge_pages(pixels.data(), pixels.capacity());
    pixels.resize(bytes_out);
    const bool inverted = cmyk && d.cinfo.saw_Adobe_marker;
    // Several rows per call: the codec's row groups are decoded without extra copies.
    constexpr std::uint32_t kRows = 16;
    // Only CMYK needs this staging buffer; other pictures are decoded straight into `pixels`.
    if (cmyk) row.assign(std::size_t(width) * 4 * kRows, 0);
    JSAMPROW targets[kRows];
    while (d.cinfo.output_scanline < height) {
        // Kept from before the read, because jpeg_read_scanlines advances output_scanline and the
        // CMYK conversion still needs the starting row.
        const std::uint32_t at = d.cinfo.output_scanline;
        const std::uint32_t n = std::min(kRows, height - at);
        for (std::uint32_t i = 0; i < n; ++i) {
            targets[i] = cmyk ? row.data() + std::size_t(i) * width * 4 : pixels.data() + std::size_t(at + i) * width * 4;
        }
        const JDIMENSION got = jpeg_read_scanlines(&d.cinfo, targets, n);
        // The call may return fewer rows than asked, and the loop then goes on from there; with
        // none, output_scanline would stay put and the loop would never end.
        if (got == 0) break;
        if (cmyk) {
            for (JDIMENSION i = 0; i < got; ++i) {
                cmyk_to_rgba(row.data() + std::size_t(i) * width * 4, pixels.data() + std::size_t(at + i) * width * 4,
                             width, inverted);
            }
        }
    }
    // This can still raise an error and jump, so the image is assembled only afterwards.
    jpeg_finish_decompress(&d.cinfo);

    RgbaImage img;
    img.width = width;
    img.height = height;
    img.pixels = std::move(pixels);
    return img;
}

}  // namespace media::image::detail
