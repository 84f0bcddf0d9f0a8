/*
 * Reads the OpusHead setup data and decodes Opus packets through libopus into interleaved 48 kHz
 * floats, with trims and gain applied. parse_opus_head has read_opus_head check the header, then
 * creates the libopus decoder and wraps it in an OpusDecoder. The pre-skip still owed is carried
 * from one decode_packet call to the next, so packets must come in stream order and a jump needs
 * reset() first. The time base helpers at the top serve both the trims here and the file reader's
 * timestamps.
 */
#include "media/audio/opus.hpp"

#include <opus/opus_multistream.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace media::audio {

// Multiplies before dividing to keep precision, which is why each product is checked for overflow.
// 312 ticks at 1/48000 give 6,500,000 ns; a fraction of a nanosecond is cut off.
std::optional<std::int64_t> time_base_nanos(std::int64_t t, TimeBase tb) {
    if (tb.den == 0) return std::nullopt;
    std::int64_t a = 0, b = 0;
    if (__builtin_mul_overflow(t, static_cast<std::int64_t>(tb.num), &a)) return std::nullopt;
    if (__builtin_mul_overflow(a, std::int64_t{1'000'000'000}, &b)) return std::nullopt;
    return b / static_cast<std::int64_t>(tb.den);
}

// Times before zero count as zero. Whole seconds and the remainder are converted separately, so
// the large nanosecond count itself is never squeezed into a double.
std::optional<double> time_base_seconds(std::int64_t t, TimeBase tb) {
    const auto ns = time_base_nanos(t, tb);
    if (!ns) return std::nullopt;
    if (*ns <= 0) return 0.0;
    return double(*ns / 1'000'000'000) + double(*ns % 1'000'000'000) * 1e-9;
}

namespace opus {

namespace {

MediaError header_error(std::string_view what) { return MediaError::audio_decode(fmt::format("opus header: {}", what)); }

// Trim counts in the track's time base as 48 kHz frames; without a time base the count itself.
std::uint64_t trim_frames(std::int64_t trim, TimeBase tb) {
    // Rounding undoes the cut-off nanoseconds: 1 tick at 1/48000 becomes 20833 ns, then 0.99998
    // frames, then 1. In a millisecond time base a trim of 7 is 336 frames. A trim too large for
    // the conversion falls through and is used as a plain count.
    if (tb.num != 0) {
        if (const auto secs = time_base_seconds(trim, tb)) {
            const double f = std::round(*secs * 48000.0);
            if (!(f > 0)) return 0;
            if (f >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
            return static_cast<std::uint64_t>(f);
        }
    }
    return trim > 0 ? static_cast<std::uint64_t>(trim) : 0;
}

}  // namespace

struct OpusDecoder::Handle {
    OpusMSDecoder* dec = nullptr;
    ~Handle() {
        if (dec) opus_multistream_decoder_destroy(dec);
    }
};

// The first check guarantees the 19 fixed bytes, so the reads up to e[18] need no further test.
std::expected<OpusHead, MediaError> read_opus_head(std::span<const std::uint8_t> e) {
    if (e.size() < 19 || std::memcmp(e.data(), "OpusHead", 8) != 0) return std::unexpected(header_error("missing OpusHead"));
    OpusHead h;
    h.version = e[8];
    if (h.version > 15) return std::unexpected(header_error("unsupported version"));
    h.channels = e[9];
    if (h.channels == 0) return std::unexpected(header_error("zero channels"));
    // Version 0 stores its 16-bit fields big-endian (the ISO-BMFF form); later versions follow
    // the little-endian Ogg form.
    auto u16 = [&](std::size_t at) -> std::uint16_t {
        return h.version == 0 ? std::uint16_t(e[at] << 8 | e[at + 1]) : std::uint16_t(e[at] | e[at + 1] << 8);
    };
    h.pre_skip = u16(10);
    // The gain is signed; the cast turns 0xFF00 into -256.
    h.output_gain = static_cast<std::int16_t>(u16(16));
    h.family = e[18];
    if (h.family != 0) {
        // The table starts at byte 21 with one byte per channel, so six channels need at least 27
        // bytes.
        if (e.size() < 21u + h.channels) return std::unexpected(header_error("truncated channel mapping table"));
        h.streams = e[19];
        h.coupled = e[20];
        h.mapping.assign(e.begin() + 21, e.begin() + 21 + h.channels);
    } else {
        // Family 0 carries no table, so its layout is filled in here: a single stream, coupled for
        // stereo and uncoupled for mono.
        if (h.channels > 2) return std::unexpected(header_error("family 0 with more than 2 channels"));
        for (std::uint8_t c = 0; c < h.channels; ++c) h.mapping.push_back(c);
        h.streams = 1;
        h.coupled = static_cast<std::uint8_t>(h.channels - 1);
    }
    return h;
}

std::expected<OpusDecoder, MediaError> parse_opus_head(std::span<const std::uint8_t> extra, TimeBase time_base) {
    auto head = read_opus_head(extra);
    if (!head) return std::unexpected(std::move(head.error()));
    int err = OPUS_OK;
    // Stream counts and mapping come straight from the file; libopus checks that they fit together
    // and reports a bad combination through err.
    OpusMSDecoder* dec = opus_multistream_decoder_create(48000, head->channels, head->streams, head->coupled,
                                                         head->mapping.data(), &err);
    if (!dec || err != OPUS_OK) {
        if (dec) opus_multistream_decoder_destroy(dec);
        return std::unexpected(MediaError::audio_decode(fmt::format("opus init failed: {}", opus_strerror(err))));
    }
    OpusDecoder d;
    d.dec_ = std::make_unique<OpusDecoder::Handle>();
    // From here on the Handle owns the decoder and destroys it together with d.
    d.dec_->dec = dec;
    d.channels_ = head->channels;
    d.buffer_.assign(std::size_t(head->channels) * kMaxPacketFrames, 0.0f);
    d.pre_skip_ = head->pre_skip;
    d.time_base_ = time_base;
    // The gain is stored in 1/256 dB, and 5120 is 20 * 256: a stored 1536 means 6 dB, a factor of
    // about 1.995.
    d.gain_ = std::pow(10.0f, float(head->output_gain) / 5120.0f);
    return d;
}

OpusDecoder::OpusDecoder(OpusDecoder&&) noexcept = default;
OpusDecoder& OpusDecoder::operator=(OpusDecoder&&) noexcept = default;
OpusDecoder::~OpusDecoder() = default;

std::expected<void, MediaError> OpusDecoder::decode_packet(const AudioPacket& packet, std::vector<float>& out) {
    out.clear();
    const int got = opus_multistream_decode_float(dec_->dec, packet.data.data(),
                                                  static_cast<opus_int32>(packet.data.size()), buffer_.data(),
                                                  static_cast<int>(kMaxPacketFrames), 0);
    // A malformed packet gives no samples and no error, and leaves the pending pre-skip as it was.
    if (got == OPUS_INVALID_PACKET) return {};
    if (got < 0) return std::unexpected(MediaError::audio_decode(fmt::format("opus decode failed: {}", opus_strerror(got))));
    const std::uint64_t n = static_cast<std::uint64_t>(got);
    // The pre-skip can span packets. With 312 owed, a 960-frame packet yields 648 frames; with
    // 3840 owed, four such packets yield nothing.
    const std::uint64_t skip = std::min(n, pre_skip_);
    pre_skip_ -= skip;
    // The pre-skip and the container's start trim overlap: the larger one wins.
    const std::uint64_t start = std::min(std::max(trim_frames(packet.trim_start, time_base_), skip), n);
    // Limited to what the start trim left over, so first never passes last even when both trims
    // exceed the packet.
    const std::uint64_t end_cut = std::min(trim_frames(packet.trim_end, time_base_), n - start);
    const float* first = buffer_.data() + start * channels_;
    const float* last = buffer_.data() + (n - end_cut) * channels_;
    // A gain within float precision of 1 is skipped, so the samples are copied unchanged.
    if (std::abs(gain_ - 1.0f) < 0x1p-23f) {
        out.insert(out.end(), first, last);
    } else {
        out.reserve(std::size_t(last - first));
        for (const float* p = first; p < last; ++p) out.push_back(*p * gain_);
    }
    return {};
}

// After a jump the decoder needs some audio to settle, so the next kSeekPreSkip frames are decoded
// but dropped. This replaces whatever was left of the header's pre-skip.
void OpusDecoder::reset() {
    opus_multistream_decoder_ctl(dec_->dec, OPUS_RESET_STATE);
    pre_skip_ = kSeekPreSkip;
}

}  // namespace opus
}  // namespace media::audio
