// HEIF-family pictures (HEIC from phones above all) through libheif: the primary image with its
// rotation, mirroring and cropping applied, as RGBA8.
#include <fmt/format.h>
#include <libheif/heif.h>

#include <cstring>
#include <memory>
#include <string>

#include "image/codecs.hpp"
#include "media/video/avif.hpp"
#include "video/av1/av1_internal.hpp"

namespace media::image {

namespace {

bool brand_is(const std::uint8_t* p, const char* b) { return std::memcmp(p, b, 4) == 0; }

MediaError heif_failed(const heif_error& e) {
    return MediaError::malformed(std::string("heif: ") + (e.message && *e.message ? e.message : "decoding failed"));
}

struct ContextFree {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleFree {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageFree {
    void operator()(heif_image* i) const { heif_image_release(i); }
};
struct OptionsFree {
    void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};

}  // namespace

bool is_heif(std::span<const std::uint8_t> head) {
    if (head.size() < 12 || std::memcmp(head.data() + 4, "ftyp", 4) != 0) return false;
    const std::uint32_t box = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) |
                              (std::uint32_t(head[2]) << 8) | head[3];
    const std::size_t n = std::min<std::size_t>(head.size(), box);
    static constexpr const char* kBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs",
                                              "mif1", "mif2", "msf1", "avif", "avis"};
    // The major brand at 8, the minor version at 12, the compatible brands from 16 on.
    for (std::size_t off = 8; off + 4 <= n; off += off == 8 ? 8 : 4) {
        for (const char* b : kBrands) {
            if (brand_is(head.data() + off, b)) return true;
        }
    }
    return false;
}

namespace {

// A file read by libheif (straight from the caller's bytes, which must outlive it) and its primary image.
struct Primary {
    std::unique_ptr<heif_context, ContextFree> ctx;
    std::unique_ptr<heif_image_handle, HandleFree> handle;
};

std::expected<Primary, MediaError> open_primary(std::span<const std::uint8_t> bytes) {
    // libheif gathers an item's extents into one buffer before it decodes, as many as the file lists.
    if (video::avif::extents_overclaim(bytes))
        return std::unexpected(MediaError::malformed("heif: an item's extents claim more bytes than the file holds"));
    Primary p;
    p.ctx.reset(heif_context_alloc());
    if (!p.ctx) return std::unexpected(MediaError::malformed("heif: out of memory"));
    heif_context_set_maximum_image_size_limit(p.ctx.get(), static_cast<int>(kMaxStillSide));
    if (auto e = heif_context_read_from_memory_without_copy(p.ctx.get(), bytes.data(), bytes.size(), nullptr);
        e.code != heif_error_Ok) {
        return std::unexpected(heif_failed(e));
    }
    heif_image_handle* raw_handle = nullptr;
    if (auto e = heif_context_get_primary_image_handle(p.ctx.get(), &raw_handle); e.code != heif_error_Ok) {
        return std::unexpected(heif_failed(e));
    }
    p.handle.reset(raw_handle);
    return p;
}

}  // namespace

namespace detail {

std::optional<Size> heif_size(std::span<const std::uint8_t> bytes) {
    auto primary = open_primary(bytes);
    if (!primary) return std::nullopt;
    const int w = heif_image_handle_get_width(primary->handle.get());
    const int h = heif_image_handle_get_height(primary->handle.get());
    if (w <= 0 || h <= 0 || std::uint32_t(w) > kMaxStillSide || std::uint32_t(h) > kMaxStillSide) return std::nullopt;
    return Size{std::uint32_t(w), std::uint32_t(h)};
}

std::expected<RgbaImage, MediaError> decode_heif(std::span<const std::uint8_t> bytes) {
    media::video::av1::detail::configure_dav1d();  // libheif decodes AV1 through libdav1d too
    auto primary = open_primary(bytes);
    if (!primary) return std::unexpected(primary.error());
    const auto& handle = primary->handle;
    const int w = heif_image_handle_get_width(handle.get()), h = heif_image_handle_get_height(handle.get());
    if (w <= 0 || h <= 0) return std::unexpected(MediaError::malformed("zero-sized image"));
    if (std::uint32_t(w) > kMaxStillSide || std::uint32_t(h) > kMaxStillSide) {
        return std::unexpected(MediaError::dimensions(std::uint32_t(w), std::uint32_t(h), kMaxStillSide));
    }

    std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_decoding_options_alloc());
    if (!options) return std::unexpected(MediaError::malformed("heif: out of memory"));
    options->ignore_transformations = 0;
    options->convert_hdr_to_8bit = 1;
    heif_image* raw_image = nullptr;
    if (auto e = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA,
                                   options.get());
        e.code != heif_error_Ok) {
        return std::unexpected(heif_failed(e));
    }
    std::unique_ptr<heif_image, ImageFree> image(raw_image);
    const int iw = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int ih = heif_image_get_height(image.get(), heif_channel_interleaved);
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (!plane || iw <= 0 || ih <= 0 || stride < iw * 4) {
        return std::unexpected(MediaError::malformed("heif: decoder produced no picture"));
    }
    if (std::uint32_t(iw) > kMaxStillSide || std::uint32_t(ih) > kMaxStillSide) {
        return std::unexpected(MediaError::dimensions(std::uint32_t(iw), std::uint32_t(ih), kMaxStillSide));
    }
    // libheif decodes the coded picture at the size its own stream gives, which a damaged or crafted
    // file makes larger than the size it declares (what heif_size reads, and memory is sized by).
    if (std::uint64_t(iw) * std::uint64_t(ih) > std::uint64_t(w) * std::uint64_t(h)) {
        return std::unexpected(MediaError::malformed(
            fmt::format("heif: the picture decodes at {}x{}, larger than the {}x{} it declares", iw, ih, w, h)));
    }
    RgbaImage out;
    out.width = std::uint32_t(iw);
    out.height = std::uint32_t(ih);
    out.pixels.resize(std::size_t(iw) * std::size_t(ih) * 4);
    for (int y = 0; y < ih; ++y) {
        std::memcpy(out.pixels.data() + std::size_t(y) * std::size_t(iw) * 4, plane + std::size_t(y) * std::size_t(stride),
                    std::size_t(iw) * 4);
    }
    return out;
}

}  // namespace detail

}  // namespace media::image
