// HEIF-family pictures (HEIC from phones above all) through libheif: the primary image with its
// rotation, mirroring and cropping applied, as RGBA8.
#include <fmt/format.h>
#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/codecs.hpp"
#include "media/video/avif.hpp"
#include "video/av1/av1_internal.hpp"
#include "video/avif/boxes.hpp"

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

using detail::Size;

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

// Reads the bits of a NAL unit's payload, its emulation prevention bytes (00 00 03) left out.
class NalBits {
public:
    explicit NalBits(std::span<const std::uint8_t> nal) : nal_(nal) {}
    std::optional<std::uint32_t> bits(unsigned n) {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i) {
            if (bit_ == 0 && !next_byte()) return std::nullopt;
            v = (v << 1) | ((byte_ >> --bit_) & 1u);
        }
        return v;
    }
    // An unsigned Exp-Golomb number.
    std::optional<std::uint32_t> ue() {
        unsigned zeros = 0;
        for (;;) {
            auto b = bits(1);
            if (!b) return std::nullopt;
            if (*b) break;
            if (++zeros > 31) return std::nullopt;
        }
        auto rest = bits(zeros);
        if (!rest) return std::nullopt;
        return std::uint32_t((std::uint64_t{1} << zeros) - 1 + *rest);
    }

private:
    bool next_byte() {
        if (at_ >= nal_.size()) return false;
        if (zeros_ >= 2 && nal_[at_] == 3) {
            zeros_ = 0;
            if (++at_ >= nal_.size()) return false;
        }
        byte_ = nal_[at_++];
        zeros_ = byte_ == 0 ? zeros_ + 1 : 0;
        bit_ = 8;
        return true;
    }
    std::span<const std::uint8_t> nal_;
    std::size_t at_ = 0;
    unsigned zeros_ = 0;
    std::uint8_t byte_ = 0;
    unsigned bit_ = 0;
};

// The picture size an HEVC sequence parameter set gives (its conformance window taken off).
std::optional<Size> sps_size(std::span<const std::uint8_t> nal) {
    if (nal.size() < 3) return std::nullopt;
    NalBits r(nal.subspan(2));  // after the NAL unit header
    auto head = r.bits(8);      // parameter set id, sub-layers, nesting
    if (!head) return std::nullopt;
    const unsigned sub_layers = (*head >> 1) & 7;
    if (!r.bits(32) || !r.bits(32) || !r.bits(32)) return std::nullopt;  // general profile, tier and level
    std::uint32_t present = 0;
    for (unsigned i = 0; i < sub_layers; ++i) {
        auto p = r.bits(2);
        if (!p) return std::nullopt;
        present = (present << 2) | *p;
    }
    if (sub_layers > 0 && !r.bits(2 * (8 - sub_layers))) return std::nullopt;
    for (unsigned i = 0; i < sub_layers; ++i) {
        const unsigned p = (present >> (2 * (sub_layers - 1 - i))) & 3;
        if ((p & 2) && (!r.bits(32) || !r.bits(32) || !r.bits(24))) return std::nullopt;
        if ((p & 1) && !r.bits(8)) return std::nullopt;
    }
    auto id = r.ue();
    auto chroma = r.ue();
    if (!id || !chroma || *chroma > 3) return std::nullopt;
    if (*chroma == 3 && !r.bits(1)) return std::nullopt;
    auto w = r.ue();
    auto h = r.ue();
    auto window = r.bits(1);
    if (!w || !h || !window) return std::nullopt;
    std::uint64_t width = *w, height = *h;
    if (*window) {
        const std::uint64_t sub_w = *chroma == 1 || *chroma == 2 ? 2 : 1, sub_h = *chroma == 1 ? 2 : 1;
        auto left = r.ue(), right = r.ue(), top = r.ue(), bottom = r.ue();
        if (!left || !right || !top || !bottom) return std::nullopt;
        const std::uint64_t cut_w = sub_w * (std::uint64_t{*left} + *right), cut_h = sub_h * (std::uint64_t{*top} + *bottom);
        width = cut_w < width ? width - cut_w : 0;
        height = cut_h < height ? height - cut_h : 0;
    }
    if (width == 0 || height == 0 || width > UINT32_MAX || height > UINT32_MAX) return std::nullopt;
    return Size{std::uint32_t(width), std::uint32_t(height)};
}

// The items libheif decodes for the primary picture, sorted: the primary itself, the auxiliary
// pictures that belong to it ('auxl', its alpha) and the tiles either is made of ('dimg'). Nothing
// when the file names no primary.
std::optional<std::vector<std::uint32_t>> primary_items(std::span<const std::uint8_t> meta_children) {
    namespace boxes = video::boxes;
    std::optional<std::span<const std::uint8_t>> pitm, iref;
    boxes::BoxWalker walk(meta_children);
    while (auto b = walk.next()) {
        if (!pitm && boxes::type_is(b->type, "pitm")) pitm = b->content;
        if (!iref && boxes::type_is(b->type, "iref")) iref = b->content;
    }
    if (!pitm || pitm->size() < 6) return std::nullopt;
    const bool long_pitm = (*pitm)[0] != 0;
    if (long_pitm && pitm->size() < 8) return std::nullopt;
    const std::uint32_t primary = long_pitm ? boxes::be32(pitm->data() + 4) : boxes::be16(pitm->data() + 4);
    std::vector<std::uint32_t> pictures{primary};
    if (!iref || iref->size() < 4) return pictures;
    const std::size_t id_size = (*iref)[0] == 0 ? 2 : 4;
    // Calls f(type, from, to) for every reference.
    const auto each_reference = [&](auto&& f) {
        boxes::BoxWalker refs(iref->subspan(4));
        while (auto ref = refs.next()) {
            const auto r = ref->content;
            if (r.size() < id_size + 2) continue;
            const auto id_at = [&](std::size_t at) {
                return id_size == 2 ? std::uint32_t(boxes::be16(&r[at])) : boxes::be32(&r[at]);
            };
            const std::uint32_t from = id_at(0);
            const std::size_t count = boxes::be16(&r[id_size]);
            for (std::size_t k = 0, at = id_size + 2; k < count && at + id_size <= r.size(); ++k, at += id_size)
                f(ref->type, from, id_at(at));
        }
    };
    each_reference([&](const std::uint8_t* type, std::uint32_t from, std::uint32_t to) {
        if (boxes::type_is(type, "auxl") && to == primary) pictures.push_back(from);
    });
    std::sort(pictures.begin(), pictures.end());
    pictures.erase(std::unique(pictures.begin(), pictures.end()), pictures.end());
    std::vector<std::uint32_t> items = pictures;
    each_reference([&](const std::uint8_t* type, std::uint32_t from, std::uint32_t to) {
        if (boxes::type_is(type, "dimg") && std::binary_search(pictures.begin(), pictures.end(), from))
            items.push_back(to);
    });
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    return items;
}

// The largest picture the HEVC configurations (hvcC in meta/iprp/ipco) of the items decoded for the
// primary give: libheif decodes at the stream's size, whatever the container declares. Another
// picture of the file (a second image, a thumbnail) is not decoded and does not count; where the
// associations cannot be read, every configuration does.
std::optional<Size> largest_hevc_size(std::span<const std::uint8_t> file) {
    namespace boxes = video::boxes;
    auto child = [](std::span<const std::uint8_t> list, const char (&type)[5]) -> std::optional<std::span<const std::uint8_t>> {
        boxes::BoxWalker walk(list);
        while (auto b = walk.next())
            if (boxes::type_is(b->type, type)) return b->content;
        return std::nullopt;
    };
    auto meta = child(file, "meta");
    if (!meta || meta->size() < 4) return std::nullopt;
    auto iprp = child(meta->subspan(4), "iprp");
    if (!iprp) return std::nullopt;
    auto ipco = child(*iprp, "ipco");
    if (!ipco) return std::nullopt;
    // The 1-based indices of the properties the decoded items are associated with.
    std::optional<std::vector<bool>> used;
    if (auto items = primary_items(meta->subspan(4)); items)
        if (auto ipma = child(*iprp, "ipma"); ipma && ipma->size() >= 8) {
            const auto m = *ipma;
            const std::size_t id_size = m[0] < 1 ? 2 : 4;
            const bool wide_index = (m[3] & 1) != 0;
            std::vector<bool> marks;
            bool whole = true;
            std::size_t at = 8;
            for (std::uint32_t e = 0, entries = boxes::be32(&m[4]); e < entries && whole; ++e) {
                if (at + id_size + 1 > m.size()) {
                    whole = false;
                    break;
                }
                const std::uint32_t id = id_size == 2 ? std::uint32_t(boxes::be16(&m[at])) : boxes::be32(&m[at]);
                at += id_size;
                const bool decoded = std::binary_search(items->begin(), items->end(), id);
                for (unsigned k = 0, count = m[at++]; k < count; ++k) {
                    if (at + (wide_index ? 2 : 1) > m.size()) {
                        whole = false;
                        break;
                    }
                    const std::size_t index = wide_index ? boxes::be16(&m[at]) & 0x7FFF : m[at] & 0x7F;
                    at += wide_index ? 2 : 1;
                    if (!decoded || index == 0) continue;
                    if (marks.size() <= index) marks.resize(index + 1);
                    marks[index] = true;
                }
            }
            if (whole) used = std::move(marks);
        }
    std::optional<Size> largest;
    auto area = [](const Size& s) { return std::uint64_t{s.first} * s.second; };
    boxes::BoxWalker props(*ipco);
    for (std::size_t index = 1; auto prop = props.next(); ++index) {
        if (used && (index >= used->size() || !(*used)[index])) continue;
        if (!boxes::type_is(prop->type, "hvcC") || prop->content.size() < 23) continue;
        const auto c = prop->content;
        std::size_t at = 23;
        for (unsigned arrays = c[22]; arrays > 0 && at + 3 <= c.size(); --arrays) {
            const unsigned type = c[at] & 0x3F;
            unsigned nalus = boxes::be16(&c[at + 1]);
            at += 3;
            for (; nalus > 0 && at + 2 <= c.size(); --nalus) {
                const std::size_t len = boxes::be16(&c[at]);
                at += 2;
                if (len > c.size() - at) break;
                if (type == 33)
                    if (auto s = sps_size(c.subspan(at, len)); s && (!largest || area(*s) > area(*largest))) largest = s;
                at += len;
            }
        }
    }
    return largest;
}

}  // namespace

namespace detail {

std::optional<Size> heif_size(std::span<const std::uint8_t> bytes) {
    auto primary = open_primary(bytes);
    if (!primary) return std::nullopt;
    const int w = heif_image_handle_get_width(primary->handle.get());
    const int h = heif_image_handle_get_height(primary->handle.get());
    if (w <= 0 || h <= 0 || std::uint32_t(w) > kMaxStillSide || std::uint32_t(h) > kMaxStillSide) return std::nullopt;
    Size size{std::uint32_t(w), std::uint32_t(h)};
    // Memory is reserved by this size: it must never fall far short of what the decode makes, which a
    // stream coded larger than its container declares would. Encoders pad the coded picture to whole
    // blocks of up to 64 pixels a side; within that it is the declared size.
    const auto padded = [](std::uint64_t side) { return (side + 63) / 64 * 64; };
    if (auto coded = largest_hevc_size(bytes);
        coded && std::uint64_t{coded->first} * coded->second > padded(size.first) * padded(size.second)) {
        if (coded->first > kMaxStillSide || coded->second > kMaxStillSide) return std::nullopt;
        size = *coded;
    }
    return size;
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
