#pragma once
// Opus tracks decoded by our own wrapper around libopus: the OpusHead of the track's extra data,
// a 48 kHz multistream decoder, pre-skip, container trims and the header's output gain.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "media/duration.hpp"
#include "media/error.hpp"

namespace media::audio {

// A track's time base; a numerator of 0 means the track has none.
struct TimeBase {
    std::uint32_t num = 0;
    std::uint32_t den = 0;
};

// t × num × 10^9 ÷ den nanoseconds (signed, truncated); nothing when the product overflows or
// the denominator is 0.
std::optional<std::int64_t> time_base_nanos(std::int64_t t, TimeBase tb);
// The same as seconds (whole seconds + nanoseconds × 10^-9), negative taken as 0.
std::optional<double> time_base_seconds(std::int64_t t, TimeBase tb);

// One packet of the chosen track as the container reader hands it over; trims are counts in the
// track's time base.
struct AudioPacket {
    std::uint32_t track_id = 0;
    std::vector<std::uint8_t> data;
    std::int64_t trim_start = 0;
    std::int64_t trim_end = 0;
    std::int64_t pts = 0;  // in the track's time base
};

namespace opus {

inline constexpr std::uint32_t kMaxPacketFrames = 5760;  // 120 ms at 48 kHz
inline constexpr std::uint64_t kSeekPreSkip = 3840;      // 80 ms at 48 kHz

struct OpusHead {
    std::uint8_t version = 0;
    std::uint8_t channels = 0;
    std::uint16_t pre_skip = 0;
    std::int16_t output_gain = 0;  // Q7.8 dB
    std::uint8_t family = 0;
    std::uint8_t streams = 0;
    std::uint8_t coupled = 0;
    std::vector<std::uint8_t> mapping;
};

// Reads the identification header (16-bit fields big-endian for version 0, little-endian for
// versions 1 to 15); errors are "opus header: …" audio decode errors.
std::expected<OpusHead, MediaError> read_opus_head(std::span<const std::uint8_t> extra);

class OpusDecoder {
public:
    OpusDecoder(OpusDecoder&&) noexcept;
    OpusDecoder& operator=(OpusDecoder&&) noexcept;
    ~OpusDecoder();

    // Empties `out`, then appends the packet's samples interleaved. An invalid packet appends
    // nothing and is no failure.
    std::expected<void, MediaError> decode_packet(const AudioPacket& packet, std::vector<float>& out);
    // After a seek: decoder state cleared and 80 ms of pre-skip armed.
    void reset();

    std::uint16_t channels() const { return channels_; }
    float gain() const { return gain_; }
    std::uint64_t pre_skip_remaining() const { return pre_skip_; }

private:
    friend std::expected<OpusDecoder, MediaError> parse_opus_head(std::span<const std::uint8_t>, TimeBase);
    OpusDecoder() = default;
    struct Handle;
    std::unique_ptr<Handle> dec_;
    std::vector<float> buffer_;
    std::uint64_t pre_skip_ = 0;
    TimeBase time_base_;
    float gain_ = 1.0f;
    std::uint16_t channels_ = 0;
};

std::expected<OpusDecoder, MediaError> parse_opus_head(std::span<const std::uint8_t> extra, TimeBase time_base);

}  // namespace opus
}  // namespace media::audio
