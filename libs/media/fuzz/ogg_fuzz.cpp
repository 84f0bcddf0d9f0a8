// libFuzzer target for audio files (Ogg pages and the Opus header inside them, and the other
// containers the audio reader probes): opening, reading every packet, decoding and seeking never
// crash.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_file.hpp"
#include "media/audio/source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pixora_fuzz::MemFile file(data, size);
    auto src = media::audio::open_audio(file.path());
    if (!src) return 0;
    media::audio::AudioPacket packet;
    std::vector<float> out;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 512; ++i) {
            auto more = src->next_packet(packet);
            if (!more || !*more) break;
            if (packet.track_id != src->track_id()) continue;
            if (!src->decode_packet(packet, out)) break;
            if (src->channels() != 0 && out.size() % src->channels() != 0) std::abort();
        }
        (void)src->seek(media::Duration{});
    }
    return 0;
}
