// libFuzzer target for the still-image decoder's front: format detection (PNG, JPEG, GIF, AVIF,
// HEIF), the size limits and the decoders behind them. Nothing crashes, every picture that comes
// out has the size it claims, within the limit, and the header read promised at least as many
// pixels (the import's memory budget is sized from it).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/image.hpp"

namespace {

void check(const media::image::RgbaImage& img) {
    if (img.width == 0 || img.height == 0 || img.width > media::image::kMaxStillSide ||
        img.height > media::image::kMaxStillSide ||
        img.pixels.size() != std::size_t(img.width) * img.height * 4) {
        std::abort();
    }
}

}  // namespace

// libheif 1.15's AV1 plugin leaks its packet when dav1d refuses it (an item with no data); the
// leak is the library's own, allocated and lost inside it.
// libdav1d keeps no frame pointers, so leak stacks are taken the slow way to reach libheif's frames.
extern "C" const char* __lsan_default_suppressions() { return "leak:libheif.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)media::image::sniff_format(bytes);
    (void)media::image::is_heif(bytes);
    (void)media::image::orientation_in_container(bytes);
    const auto header = media::image::still_size(bytes);
    if (auto img = media::image::decode_still(bytes)) {
        check(*img);
        if (!header || std::uint64_t(header->first) * header->second < std::uint64_t(img->width) * img->height) std::abort();
    }
    if (auto frames = media::image::decode_frames(bytes, 4)) {
        if (frames->size() > 4) std::abort();
        for (const auto& f : *frames) check(f.image);
    }
    return 0;
}
