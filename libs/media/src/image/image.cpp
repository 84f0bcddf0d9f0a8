#include "media/image.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "image/codecs.hpp"
#include "media/video/avif.hpp"

namespace media::image {

std::optional<ImageFormat> sniff_format(std::span<const std::uint8_t> b) {
    static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (b.size() >= 8 && std::memcmp(b.data(), kPng, 8) == 0) return ImageFormat::Png;
    if (b.size() < 3) return std::nullopt;
    if (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageFormat::Jpeg;
    if (b.size() < 6) return std::nullopt;
    if (std::memcmp(b.data(), "GIF87a", 6) == 0 || std::memcmp(b.data(), "GIF89a", 6) == 0) return ImageFormat::Gif;
    if (video::avif::is_avif(b)) return ImageFormat::Avif;
    if (is_heif(b)) return ImageFormat::Heif;
    return std::nullopt;
}

std::expected<RgbaImage, MediaError> decode_still(std::span<const std::uint8_t> bytes) {
    auto format = sniff_format(bytes);
    if (!format) return std::unexpected(MediaError::unsupported_format());
    switch (*format) {
        case ImageFormat::Png: return detail::decode_png(bytes);
        case ImageFormat::Jpeg: return detail::decode_jpeg(bytes);
        case ImageFormat::Gif: {
            auto frames = decode_gif_frames(bytes, 1);
            if (!frames) return std::unexpected(frames.error());
            return std::move(frames->front().image);
        }
        case ImageFormat::Avif: {
            // Our AV1 reader leaves a container's rotation, mirroring and cropping undone: such a
            // picture is libheif's, which applies them, and ours only when libheif cannot read it.
            if (video::avif::primary_item_transformed(bytes)) {
                auto heif = detail::decode_heif(bytes);
                if (heif) return heif;
                if (auto avif = video::avif::decode_avif(bytes)) return avif;
                return heif;
            }
            // A HEIC often carries the brand "mif1" that AVIF shares; what our AV1 reader cannot
            // decode goes to libheif.
            auto avif = video::avif::decode_avif(bytes);
            if (avif || !is_heif(bytes)) return avif;
            auto heif = detail::decode_heif(bytes);
            // When neither reads it, a file that calls itself AVIF first reports our reader's finding.
            const bool avif_brand = bytes.size() >= 12 && (std::memcmp(bytes.data() + 8, "avif", 4) == 0 ||
                                                           std::memcmp(bytes.data() + 8, "avis", 4) == 0);
            if (!heif && avif_brand) return avif;
            return heif;
        }
        case ImageFormat::Heif: return detail::decode_heif(bytes);
    }
    return std::unexpected(MediaError::unsupported_format());
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> still_size(std::span<const std::uint8_t> bytes) {
    auto format = sniff_format(bytes);
    if (!format) return std::nullopt;
    switch (*format) {
        case ImageFormat::Png: return detail::png_size(bytes);
        case ImageFormat::Jpeg: return detail::jpeg_size(bytes);
        case ImageFormat::Gif: return detail::gif_size(bytes);
        case ImageFormat::Avif: {
            // As decode_still: a turned picture is libheif's; any other goes to our AV1 reader first
            // and to libheif when ours cannot decode it. Where both could take it, the larger: the
            // size must never fall short of what the decode makes.
            // libheif too decodes at the stream's size, which a turned picture's container may
            // declare far smaller: the container's size only while the stream's is no larger.
            const auto area = [](const auto& s) { return std::uint64_t(s->first) * s->second; };
            if (video::avif::primary_item_transformed(bytes)) {
                auto theirs = detail::heif_size(bytes);
                auto ours = video::avif::coded_size(bytes);
                if (ours && theirs) return area(theirs) >= area(ours) ? theirs : ours;
                return theirs ? theirs : ours;
            }
            auto ours = video::avif::coded_size(bytes);
            auto theirs = is_heif(bytes) ? detail::heif_size(bytes) : std::nullopt;
            if (ours && theirs) return area(ours) >= area(theirs) ? ours : theirs;
            return ours ? ours : theirs;
        }
        case ImageFormat::Heif: return detail::heif_size(bytes);
    }
    return std::nullopt;
}

bool orientation_in_container(std::span<const std::uint8_t> bytes) {
    return is_heif(bytes) && video::avif::primary_item_transformed(bytes);
}

std::expected<std::vector<AnimationFrame>, MediaError> decode_frames(std::span<const std::uint8_t> bytes,
                                                                     std::size_t max_frames) {
    auto format = sniff_format(bytes);
    if (!format) return std::unexpected(MediaError::unsupported_format());
    if (*format == ImageFormat::Gif) return decode_gif_frames(bytes, max_frames);
    auto still = decode_still(bytes);
    if (!still) return std::unexpected(still.error());
    std::vector<AnimationFrame> frames;
    frames.push_back(AnimationFrame{std::move(*still), Duration{}});
    return frames;
}

std::vector<std::uint8_t> gray_alpha_to_rgba(std::span<const std::uint8_t> ga) {
    const std::size_t n = ga.size() / 2;
    std::vector<std::uint8_t> out(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t g = ga[2 * i];
        out[4 * i] = g;
        out[4 * i + 1] = g;
        out[4 * i + 2] = g;
        out[4 * i + 3] = ga[2 * i + 1];
    }
    return out;
}

namespace {

std::uint32_t scaled_side(std::uint32_t side, float s) {
    const float v = std::round(float(side) * s);
    std::uint32_t r;
    if (!(v > 0.0f)) {
        r = 0;
    } else if (v >= 4294967296.0f) {
        r = std::numeric_limits<std::uint32_t>::max();
    } else {
        r = static_cast<std::uint32_t>(v);
    }
    return r < 1 ? 1 : r;
}

// Source range [first, end) of output index i out of n over a side of length len.
std::pair<std::uint64_t, std::uint64_t> source_span(std::uint64_t len, std::uint64_t n, std::uint64_t i) {
    const std::uint64_t first = len * i / n;
    const std::uint64_t end_ceil = (len * (i + 1) + n - 1) / n;
    const std::uint64_t end = std::max(std::min(end_ceil, len), first + 1);
    return {first, end};
}

}  // namespace

RgbaImage RgbaImage::downscale_to_fit(std::uint32_t max_side) const {
    const std::uint32_t m = max_side == 0 ? 1 : max_side;
    if (width <= m && height <= m) return *this;
    const float s = std::min(float(m) / float(width), float(m) / float(height));
    const std::uint32_t W = scaled_side(width, s), H = scaled_side(height, s);
    RgbaImage out;
    out.width = W;
    out.height = H;
    out.pixels.assign(std::size_t(W) * H * 4, 0);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> cols(W);
    for (std::uint32_t u = 0; u < W; ++u) cols[u] = source_span(width, W, u);
    for (std::uint32_t v = 0; v < H; ++v) {
        const auto [y0, y1] = source_span(height, H, v);
        for (std::uint32_t u = 0; u < W; ++u) {
            const auto [x0, x1] = cols[u];
            std::uint64_t sum[4] = {0, 0, 0, 0};
            for (std::uint64_t y = y0; y < y1; ++y) {
                const std::uint8_t* row = pixels.data() + (y * width + x0) * 4;
                for (std::uint64_t x = x0; x < x1; ++x, row += 4) {
                    sum[0] += row[0];
                    sum[1] += row[1];
                    sum[2] += row[2];
                    sum[3] += row[3];
                }
            }
            const std::uint64_t count = (y1 - y0) * (x1 - x0);
            std::uint8_t* o = out.pixels.data() + (std::size_t(v) * W + u) * 4;
            for (int c = 0; c < 4; ++c) o[c] = static_cast<std::uint8_t>(sum[c] / count);
        }
    }
    return out;
}

}  // namespace media::image
