// libFuzzer target for the Opus identification header and the decoder it sets up: the first
// bytes are the header (its length in the first byte), the rest are packets of up to 255 bytes,
// each led by its length and two trim bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "media/audio/opus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t head_len = std::min<std::size_t>(data[0], size - 1);
    const std::span<const std::uint8_t> head(data + 1, head_len);
    // The whole input as a header too: lengths beyond 255 reach the mapping table's bounds.
    (void)media::audio::opus::read_opus_head(std::span(data, size));
    auto parsed = media::audio::opus::read_opus_head(head);
    auto dec = media::audio::opus::parse_opus_head(head, media::audio::TimeBase{1, 48000});
    // The decoder may still refuse a layout the header reader accepts, never the other way round.
    if (dec && !parsed) std::abort();
    if (!dec) return 0;
    if (dec->channels() != parsed->channels) std::abort();
    std::size_t at = 1 + head_len;
    media::audio::AudioPacket packet;
    std::vector<float> out;
    while (size - at >= 3) {
        const std::size_t len = std::min<std::size_t>(data[at], size - at - 3);
        packet.trim_start = data[at + 1] * 8;
        packet.trim_end = data[at + 2] * 8;
        packet.data.assign(data + at + 3, data + at + 3 + len);
        at += 3 + len;
        if (!dec->decode_packet(packet, out)) break;
        if (out.size() % dec->channels() != 0 || out.size() > dec->channels() * std::size_t(5760)) std::abort();
        if (len == 0) dec->reset();
    }
    return 0;
}
