// libFuzzer target for the AV1 container reader: any file opens as Matroska or MP4 or fails with an
// error; reading samples, seeking and reading again never crash, and every sample stays within
// the sample limit.
#include <cstdint>
#include <cstdlib>

#include "fuzz_file.hpp"
#include "media/video/source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pixora_fuzz::MemFile file(data, size);
    auto src = media::video::VideoSource::open(file.path());
    if (!src) return 0;
    (void)src->width();
    (void)src->height();
    (void)src->codec_private();
    (void)src->duration();
    // Every sample once, then again after a seek to the start and to a later time.
    for (int pass = 0; pass < 3; ++pass) {
        for (int i = 0; i < 256; ++i) {
            auto s = src->next_sample();
            if (!s) continue;  // a failed sample moves past it
            if (!*s) break;
            if ((*s)->data.size() > media::video::kMaxSampleBytes) std::abort();
        }
        const auto target = pass == 0 ? media::Duration{} : media::Duration::from_nanos(1500000000);
        (void)src->seek(target);
    }
    return 0;
}
