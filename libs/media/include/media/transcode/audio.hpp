#pragma once
// The audio track of a file as 20 ms Opus packets at 48 kHz, mono or stereo, for Matroska and
// Ogg output, and the OpusHead that describes them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "media/audio/source.hpp"
#include "media/error.hpp"
#include "media/transcode/matroska.hpp"

namespace media::transcode {

inline constexpr std::size_t OPUS_FRAME_SAMPLES = 960;  // per channel: 20 ms at 48 kHz
inline constexpr std::size_t OPUS_QUEUE_BOUND = 15360;
inline constexpr std::size_t OPUS_MAX_PACKET = 1500;

// Linear resampling to 48 kHz that carries its position and the last frame from one packet to
// the next, so packet edges leave no seam and no drift.
class Resampler48k {
public:
    Resampler48k(std::uint32_t rate, std::uint16_t channels);
    // Appends the 48 kHz frames the given whole frames complete.
    void push(std::span<const float> frames, std::vector<float>& out);
    // At the end of the input: the frames still due up to the last input frame.
    void finish(std::vector<float>& out);

private:
    std::uint64_t rate_;
    std::size_t channels_;
    std::vector<float> prev_;  // the last frame of the previous packet
    bool have_prev_ = false;
    // Position of the next output frame in input frames × 48000, counted from prev_ (or from
    // the packet's first frame before any packet).
    std::uint64_t pos_ = 0;
};

// The matrix that folds `in_channels` channels (speaker mask `mask`, 0 for the usual layout of
// that count) into stereo: out[o] = Σ m[o × in + i] × in[i]. libswresample's standard down-mix.
std::vector<float> stereo_downmix_matrix(std::uint64_t mask, std::uint16_t in_channels);

class OpusTranscoder {
public:
    static std::expected<OpusTranscoder, MediaError> open(const std::filesystem::path& path);
    OpusTranscoder(OpusTranscoder&&) noexcept;
    OpusTranscoder& operator=(OpusTranscoder&&) noexcept;
    ~OpusTranscoder();

    // One frame from the queue: with `flush` a short remainder is padded with silence.
    std::expected<std::optional<EncodedPacket>, MediaError> encode_frame(bool flush);
    // The 19-byte identification header (version 1, little-endian, family 0).
    std::vector<std::uint8_t> opus_head() const;
    std::uint16_t channels() const { return out_channels_; }
    std::uint32_t input_rate() const { return source_.sample_rate(); }

    // The packet the muxer took but has not written yet.
    std::optional<EncodedPacket> held;

private:
    friend std::expected<std::optional<EncodedPacket>, MediaError> encode_opus(OpusTranscoder& t);
    explicit OpusTranscoder(audio::AudioSource source);
    // Adapts a decoded packet's channels and keeps it to be queued.
    void take_samples(const std::vector<float>& decoded);
    // Queues what is kept, through the resampler, until a frame can be encoded: one packet at a
    // low rate makes many times its own length, so it goes in pieces rather than at once.
    std::expected<void, MediaError> queue_kept();

    std::vector<float> queue_;
    audio::AudioSource source_;
    struct Encoder;
    std::unique_ptr<Encoder> enc_;
    std::uint64_t packets_ = 0;
    std::uint16_t out_channels_ = 2;
    bool ended_ = false;
    std::optional<Resampler48k> resampler_;
    std::vector<float> downmix_;  // empty: channels pass through
    audio::AudioPacket packet_;
    std::vector<float> decoded_, adapted_, resampled_;
    std::size_t adapted_at_ = 0;  // the first sample of adapted_ not queued yet
};

// The next packet; nothing once the source is exhausted and everything was encoded.
std::expected<std::optional<EncodedPacket>, MediaError> encode_opus(OpusTranscoder& t);

// Time of Opus packet n: n × 20 ms.
Duration opus_packet_time(std::uint64_t n);

}  // namespace media::transcode

namespace media::transcode {

// The Matroska output with an Opus track beside the video when a transcoder is given: its
// OpusHead, 48 kHz and its channel count. `codec_record` gives the video's av1C content (an
// empty one is left out).
template <typename RecordProvider>
std::expected<MatroskaWriter, MediaError> open_writer_with_audio(OpusTranscoder* audio, const std::filesystem::path& output,
                                                                 std::uint32_t width, std::uint32_t height,
                                                                 RecordProvider&& codec_record) {
    std::optional<AudioTrackConfig> track;
    if (audio) track = AudioTrackConfig{audio->opus_head(), 48000, audio->channels()};
    const std::vector<std::uint8_t> record = codec_record();
    std::optional<std::span<const std::uint8_t>> av1c;
    if (!record.empty()) av1c = std::span<const std::uint8_t>(record);
    return write_matroska_header(output, width, height, av1c, track);
}

// The writer in `slot`, opened the first time it is needed.
template <typename RecordProvider>
std::expected<MatroskaWriter*, MediaError> writer_slot(std::optional<MatroskaWriter>& slot, OpusTranscoder* audio,
                                                       const std::filesystem::path& output, std::uint32_t width,
                                                       std::uint32_t height, RecordProvider&& codec_record) {
    if (!slot) {
        auto w = open_writer_with_audio(audio, output, width, height, std::forward<RecordProvider>(codec_record));
        if (!w) return std::unexpected(std::move(w.error()));
        slot.emplace(std::move(*w));
    }
    return &*slot;
}

// Writes every audio packet not later than the video packet, then the video packet; a later
// audio packet is held back for the next call.
std::expected<void, MediaError> mux_video_packet(MatroskaWriter& writer, OpusTranscoder* audio,
                                                 const EncodedPacket& video);

}  // namespace media::transcode
