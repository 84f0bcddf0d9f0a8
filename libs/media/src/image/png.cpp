// PNG through libpng. libpng reports errors by longjmp; every object that outlives a jump is
// created before setjmp in this frame, so no destructor is skipped.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "image/codecs.hpp"

namespace media::image::detail {

namespace {

struct PngState {
    std::span<const std::uint8_t> input;
    std::size_t pos = 0;
    char message[256] = {};
    // After its last row libpng inflates what is left of the image data, all of it, to check that
    // nothing follows: a small file can hold gigabytes of it. From the last row on, only this many
    // more bytes of chunk data are read (the row's own share and the stream's end, with room to spare).
    bool last_row = false;
    std::uint64_t tail_left = 0;
    bool tail_cut = false;  // the rows were read and the rest left
};

void on_error(png_structp png, png_const_charp msg) {
    auto* st = static_cast<PngState*>(png_get_error_ptr(png));
    std::snprintf(st->message, sizeof st->message, "%s", msg ? msg : "unknown error");
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, png_size_t n) {
    auto* st = static_cast<PngState*>(png_get_io_ptr(png));
    if (st->last_row && (png_get_io_state(png) & PNG_IO_MASK_LOC) == PNG_IO_CHUNK_DATA) {
        if (n > st->tail_left) {
            st->tail_cut = true;
            png_error(png, "image data continues past the picture");
        }
        st->tail_left -= n;
    }
    if (st->input.size() - st->pos < n) png_error(png, "unexpected end of file");
    std::memcpy(out, st->input.data() + st->pos, n);
    st->pos += n;
}

struct PngHandles {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngHandles() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

struct PngJob {
    PngState st;
    PngHandles h;
    std::vector<std::uint8_t> buffer;
    std::vector<png_bytep> rows;
    std::uint32_t width = 0, height = 0;
    std::size_t row_bytes = 0;
    int out_color = 0;
    // Errors found by our own checks, reported once libpng is out of the way.
    std::optional<MediaError> own_error;
    bool header_only = false;  // stop once the size is known and checked
};

// Runs libpng over the job; false when libpng failed (its message is in job.st.message). All state
// lives in the job, so nothing here is lost to the jump.
bool run_png(PngJob& job) {
    if (setjmp(png_jmpbuf(job.h.png))) return job.st.tail_cut;
    png_structp png = job.h.png;
    png_infop info = job.h.info;
    png_set_read_fn(png, &job.st, on_read);
    png_set_chunk_malloc_max(png, kCodecMemoryLimit);
    // libpng inflates and keeps every compressed text, each up to the limit, and no text is used: a
    // small file of many would hold gigabytes. They are skipped unread.
    static constexpr png_byte kSkipped[] = {'z', 'T', 'X', 't', '\0', 'i', 'T', 'X', 't', '\0'};
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, 2);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);

    job.width = png_get_image_width(png, info);
    job.height = png_get_image_height(png, info);
    if (job.width == 0 || job.height == 0) {
        job.own_error = MediaError::malformed("zero-sized image");
        return true;
    }
    if (job.width > kMaxStillSide || job.height > kMaxStillSide) {
        job.own_error = MediaError::dimensions(job.width, job.height, kMaxStillSide);
        return true;
    }
    if (job.header_only) return true;
    const int color = png_get_color_type(png, info);
    // Palette and low-bit samples to 8 bits, tRNS to alpha, 16 bits down to 8, and an opaque
    // alpha channel where the image has none.
    png_set_expand(png);
    png_set_strip_16(png);
    if (!(color & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS)) {
        png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    }
    const int passes = png_set_interlace_handling(png);
    const std::uint64_t file_line = png_get_rowbytes(png, info);
    png_read_update_info(png, info);
    job.out_color = png_get_color_type(png, info);
    const std::uint64_t line = png_get_rowbytes(png, info);
    const std::uint64_t total = line * job.height;
    if (line == 0 || total / job.height != line || total > std::numeric_limits<std::size_t>::max()) {
        job.own_error = MediaError::malformed("png output size overflow");
        return true;
    }
    job.row_bytes = std::size_t(line);
    job.buffer.assign(std::size_t(total), 0);
    job.rows.resize(job.height);
    for (std::uint32_t y = 0; y < job.height; ++y) job.rows[y] = job.buffer.data() + std::size_t(y) * job.row_bytes;
    job.st.tail_left = 2 * (file_line + 1) + 65536;
    for (int pass = 0; pass < passes; ++pass) {
        for (std::uint32_t y = 0; y < job.height; ++y) {
            job.st.last_row = pass == passes - 1 && y == job.height - 1;
            png_read_row(png, job.rows[y], nullptr);
        }
    }
    return true;
}

// Runs the job over the bytes; the error found by libpng or by our checks, if any.
std::optional<MediaError> start_png(PngJob& job, std::span<const std::uint8_t> bytes) {
    job.st.input = bytes;
    job.h.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job.st, on_error, on_warning);
    if (!job.h.png) return MediaError::png("out of memory");
    job.h.info = png_create_info_struct(job.h.png);
    if (!job.h.info) return MediaError::png("out of memory");
    if (!run_png(job)) return MediaError::png(job.st.message);
    return std::move(job.own_error);
}

}  // namespace

std::optional<Size> png_size(std::span<const std::uint8_t> bytes) {
    PngJob job;
    job.header_only = true;
    if (start_png(job, bytes)) return std::nullopt;
    return std::pair{job.width, job.height};
}

std::expected<RgbaImage, MediaError> decode_png(std::span<const std::uint8_t> bytes) {
    PngJob job;
    if (auto e = start_png(job, bytes)) return std::unexpected(std::move(*e));
    const std::uint32_t width = job.width, height = job.height;
    auto& rows = job.rows;
    auto& buffer = job.buffer;
    const std::size_t row_bytes = job.row_bytes;
    const int out_color = job.out_color;

    RgbaImage img;
    img.width = width;
    img.height = height;
    if (out_color == PNG_COLOR_TYPE_GRAY_ALPHA) {
        std::vector<std::uint8_t> packed;
        packed.reserve(std::size_t(width) * height * 2);
        for (std::uint32_t y = 0; y < height; ++y) {
            packed.insert(packed.end(), rows[y], rows[y] + std::size_t(width) * 2);
        }
        img.pixels = gray_alpha_to_rgba(packed);
    } else if (out_color == PNG_COLOR_TYPE_RGB_ALPHA) {
        if (row_bytes != std::size_t(width) * 4) {
            for (std::uint32_t y = 1; y < height; ++y) {
                std::memmove(buffer.data() + std::size_t(y) * width * 4, rows[y], std::size_t(width) * 4);
            }
        }
        buffer.resize(std::size_t(width) * height * 4);
        img.pixels = std::move(buffer);
    } else {
        return std::unexpected(MediaError::malformed("unexpected png output color type"));
    }
    return img;
}

}  // namespace media::image::detail
