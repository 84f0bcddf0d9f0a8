// libFuzzer target for the AVIF still reader: recognising, reading the boxes and decoding never
// crash; a decoded picture has the size it claims, within the still limit.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/image.hpp"
#include "media/video/avif.hpp"

// libheif 1.15's AV1 plugin leaks its packet when dav1d refuses it (an item with no data); the
// leak is the library's own, allocated and lost inside it.
// libdav1d keeps no frame pointers, so leak stacks are taken the slow way to reach libheif's frames.
extern "C" const char* __lsan_default_suppressions() { return "leak:libheif.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)media::video::avif::is_avif(bytes);
    (void)media::video::avif::primary_item_transformed(bytes);
    // The box list itself as the children of a meta box.
    if (auto c = media::video::avif::find_av1_config(bytes)) {
        if (c->data() < data || c->data() + c->size() > data + size) std::abort();
    }
    auto img = media::video::avif::decode_avif(bytes);
    if (img) {
        if (img->width == 0 || img->height == 0 || img->width > media::image::kMaxStillSide ||
            img->height > media::image::kMaxStillSide ||
            img->pixels.size() != std::size_t(img->width) * img->height * 4) {
            std::abort();
        }
    }
    return 0;
}
