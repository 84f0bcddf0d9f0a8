#pragma once
// Audio files opened for decoding: the container read by libavformat, one audio track, decoded
// into interleaved 32-bit floats by libavcodec, or by our Opus decoder for Opus tracks.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/audio/opus.hpp"
#include "media/duration.hpp"
#include "media/error.hpp"

namespace media::audio {

struct Waveform {
    std::vector<std::pair<float, float>> peaks;  // (minimum, maximum) per bucket, within [-1, 1]
    Duration bucket;
    Duration duration;
};

struct DecodedAudio {
    std::vector<float> samples;  // interleaved
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    Duration duration() const;
};

class AudioSource {
public:
    AudioSource(AudioSource&&) noexcept;
    AudioSource& operator=(AudioSource&&) noexcept;
    ~AudioSource();

    // The next packet of the file into `packet` (its buffer reused); false at the end. Packets of
    // other tracks are handed over too, with their own track id.
    std::expected<bool, MediaError> next_packet(AudioPacket& packet);
    // Empties `out`, then appends the packet's samples interleaved. A malformed packet appends
    // nothing and is no failure.
    std::expected<void, MediaError> decode_packet(const AudioPacket& packet, std::vector<float>& out);
    // Moves to about `position` (the key point at or before it); the position reached, or nothing
    // when the reader refused (then nothing changed).
    std::optional<Duration> seek(Duration position);

    const std::optional<std::string>& title() const { return title_; }
    const std::optional<std::string>& artist() const { return artist_; }
    const std::optional<std::string>& album() const { return album_; }
    const std::optional<Duration>& duration() const { return duration_; }
    TimeBase time_base() const { return time_base_; }
    std::uint32_t track_id() const { return track_id_; }
    std::uint32_t sample_rate() const { return sample_rate_; }
    std::uint16_t channels() const { return channels_; }
    // The speaker positions of the channels as a bit mask in the usual WAVE order (front left
    // first), or 0 when the file names none.
    std::uint64_t channel_mask() const { return channel_mask_; }
    bool is_opus() const { return opus_.has_value(); }

private:
    friend std::expected<AudioSource, MediaError> open_audio(const std::filesystem::path& path);
    AudioSource();
    struct Reader;
    std::unique_ptr<Reader> reader_;
    std::optional<opus::OpusDecoder> opus_;
    std::optional<std::string> title_, artist_, album_;
    std::optional<Duration> duration_;
    TimeBase time_base_;
    std::uint32_t track_id_ = 0;
    std::uint32_t sample_rate_ = 0;
    std::uint16_t channels_ = 0;
    std::uint64_t channel_mask_ = 0;
};

std::expected<AudioSource, MediaError> open_audio(const std::filesystem::path& path);

// Minimum and maximum per bucket over at most `longest` of the source.
std::expected<Waveform, MediaError> waveform(AudioSource source, std::uint32_t peaks_per_second, Duration longest);

// The whole file decoded into memory.
std::expected<DecodedAudio, MediaError> decode_all(const std::filesystem::path& path);

}  // namespace media::audio
