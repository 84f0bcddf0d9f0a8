/*
 * Turns an audio source into 48 kHz Opus packets and places them between video packets for a
 * Matroska writer. The work is pulled by the muxing step: a request for a packet first uses queued
 * samples, then those already decoded, and only then reads on in the source. Decoded samples are
 * folded to stereo if they have more than two channels, resampled if their rate differs, and
 * queued until a full Opus frame can be cut. At the end of the source the resampler gives up its
 * tail and the last frame is filled with silence.
 */
#include "media/transcode/audio.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace media::transcode {

namespace {

// Output rate in Hz, and also the resampler's unit of position: one input frame is 48000 steps,
// and each output frame advances by the input rate. Integers keep this exact over any number of
// packets.
constexpr std::uint64_t kOut = 48000;

MediaError opus_error(std::string_view what, int code) {
    return MediaError::audio_decode(fmt::format("{}: {}", what, opus_strerror(code)));
}

}  // namespace

// Start time of packet n at 20 ms each, in integers so that it cannot drift: n = 51 gives 1 s and
// 255 % 250 = 5, times 4000000, so 20000000 ns.
Duration opus_packet_time(std::uint64_t n) {
    return Duration{n / 50, static_cast<std::uint32_t>((n * 5 % 250) * 4'000'000)};
}

// ---- resampling -------------------------------------------------------------------------------

Resampler48k::Resampler48k(std::uint32_t rate, std::uint16_t channels)
    : rate_(std::max<std::uint32_t>(rate, 1)), channels_(std::max<std::uint16_t>(channels, 1)), prev_(channels_) {}

// Interpolates linearly across packet borders by keeping the last frame and the position relative
// to it. At 24000 Hz, a first call with 3 frames emits positions 0, 0.5, 1 and 1.5; position 2
// waits for a following frame or for finish().
void Resampler48k::push(std::span<const float> in, std::vector<float>& out) {
    const std::size_t frames = in.size() / channels_;
    if (frames == 0) return;
    // Input frame j of the joined sequence: the previous packet's last frame first, if any.
    const std::size_t offset = have_prev_ ? 1 : 0;
    const std::size_t total = frames + offset;
    auto frame = [&](std::size_t j) -> const float* {
        if (have_prev_ && j == 0) return prev_.data();
        return in.data() + (j - offset) * channels_;
    };
    // Output frame k sits at input position k × rate / 48000; both neighbours must be here.
    while (pos_ / kOut + 1 < total) {
        const std::size_t i = pos_ / kOut;
        const float f = float(pos_ % kOut) / float(kOut);
        const float* a = frame(i);
        const float* b = frame(i + 1);
        for (std::size_t c = 0; c < channels_; ++c) out.push_back(a[c] + (b[c] - a[c]) * f);
        pos_ += rate_;
    }
    // The last frame becomes frame 0 of the next call.
    pos_ -= (total - 1) * kOut;
    // The loop ends only once pos_ has reached the last frame, so the subtraction above cannot go
    // below zero.
    std::copy_n(in.data() + (frames - 1) * channels_, channels_, prev_.begin());
    have_prev_ = true;
}

// Holds the last frame for the rest of its own duration. In the 24000 Hz example this adds
// positions 2 and 2.5, making 6 output frames from 3.
void Resampler48k::finish(std::vector<float>& out) {
    if (!have_prev_) return;
    // Positions on the last frame itself (nothing after it to blend with).
    while (pos_ < kOut) {
        for (std::size_t c = 0; c < channels_; ++c) out.push_back(prev_[c]);
        pos_ += rate_;
    }
    have_prev_ = false;
}

// Returns two rows of in_channels factors, left then right: output o is the sum of result[o *
// in_channels + i] times input channel i.
std::vector<float> stereo_downmix_matrix(std::uint64_t mask, std::uint16_t in_channels) {
    AVChannelLayout in{}, out{};
    // A mask that is empty, disagrees with the channel count or is refused by the library gives
    // way to the default layout for that count.
    if (mask == 0 || std::popcount(mask) != in_channels || av_channel_layout_from_mask(&in, mask) < 0) {
        av_channel_layout_default(&in, in_channels);
    }
    av_channel_layout_from_mask(&out, AV_CH_LAYOUT_STEREO);
    // The library scales its result over a whole 64 × 64 table when it normalises, whatever the
    // layouts, so the table has that size.
    constexpr std::size_t kStride = 64;
    std::vector<double> m(kStride * kStride, 0.0);
    // The usual levels: centre and surrounds at −3 dB, LFE left out, rows scaled so that no
    // output can exceed full scale.
    const int err = in_channels <= kStride
                        ? swr_build_matrix2(&in, &out, M_SQRT1_2, M_SQRT1_2, 0.0, 1.0, 1.0, m.data(), kStride,
                                            AV_MATRIX_ENCODING_NONE, nullptr)
                        : -1;
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&out);
    std::vector<float> result(2 * std::size_t(in_channels), 0.0f);
    if (err < 0) {
        // A layout the library cannot fold: the first two channels as they are.
        result[0] = 1.0f;
        // With a single input channel the second row also takes channel 0, so both outputs carry
        // it.
        result[std::size_t(in_channels) + (in_channels > 1 ? 1 : 0)] = 1.0f;
        return result;
    }
    for (std::size_t o = 0; o < 2; ++o) {
        // Packs the rows from the library's stride of 64 down to in_channels.
        for (std::size_t i = 0; i < in_channels; ++i) result[o * in_channels + i] = float(m[o * kStride + i]);
    }
    return result;
}

// ---- the transcoder ---------------------------------------------------------------------------

struct OpusTranscoder::Encoder {
    OpusEncoder* enc = nullptr;
    ~Encoder() {
        if (enc) opus_encoder_destroy(enc);
    }
};

OpusTranscoder::OpusTranscoder(audio::AudioSource source) : source_(std::move(source)) {}
// Defaulted here because Encoder is complete only from this point on, and deleting it through its
// owner needs the full type.
OpusTranscoder::OpusTranscoder(OpusTranscoder&&) noexcept = default;
OpusTranscoder& OpusTranscoder::operator=(OpusTranscoder&&) noexcept = default;
OpusTranscoder::~OpusTranscoder() = default;

std::expected<OpusTranscoder, MediaError> OpusTranscoder::open(const std::filesystem::path& path) {
    auto src = audio::open_audio(path);
    if (!src) return std::unexpected(std::move(src.error()));
    OpusTranscoder t(std::move(*src));
    const std::uint16_t in_ch = std::max<std::uint16_t>(t.source_.channels(), 1);
    t.out_channels_ = in_ch == 1 ? 1 : 2;
    int err = OPUS_OK;
    // The owner exists before the encoder does, so each early return below destroys whatever was
    // created.
    t.enc_ = std::make_unique<Encoder>();
    t.enc_->enc = opus_encoder_create(48000, t.out_channels_, OPUS_APPLICATION_AUDIO, &err);
    if (!t.enc_->enc || err != OPUS_OK) return std::unexpected(opus_error("opus encoder", err));
    if (int rc = opus_encoder_ctl(t.enc_->enc, OPUS_SET_BITRATE(96000)); rc != OPUS_OK) {
        return std::unexpected(opus_error("opus bitrate", rc));
    }
    if (in_ch > 2) t.downmix_ = stereo_downmix_matrix(t.source_.channel_mask(), in_ch);
    // Takes the output channel count, not the source's, because the downmix runs before
    // resampling.
    if (t.source_.sample_rate() != 48000) t.resampler_.emplace(t.source_.sample_rate(), t.out_channels_);
    t.queue_.reserve(OPUS_QUEUE_BOUND);
    return t;
}

// Builds the 19-byte identification header, numbers in little-endian order: a pre-skip of 312 is
// stored as 0x38, 0x01. The rate is the source's own, not the 48000 Hz being encoded. If the
// lookahead query fails, pre-skip stays 0.
std::vector<std::uint8_t> OpusTranscoder::opus_head() const {
    opus_int32 lookahead = 0;
    std::uint16_t pre_skip = 0;
    if (opus_encoder_ctl(enc_->enc, OPUS_GET_LOOKAHEAD(&lookahead)) == OPUS_OK && lookahead > 0) {
        pre_skip = static_cast<std::uint16_t>(std::min<opus_int32>(lookahead, 65535));
    }
    const std::uint32_t rate = source_.sample_rate();
    return {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, static_cast<std::uint8_t>(out_channels_),
            static_cast<std::uint8_t>(pre_skip), static_cast<std::uint8_t>(pre_skip >> 8),
            static_cast<std::uint8_t>(rate), static_cast<std::uint8_t>(rate >> 8),
            static_cast<std::uint8_t>(rate >> 16), static_cast<std::uint8_t>(rate >> 24), 0, 0, 0};
}

// Replaces adapted_ and rewinds its read position, so the previous samples must be used up first;
// encode_opus() decodes again only when they are. Without a downmix the channel count already
// equals the output's and samples are copied as they are.
void OpusTranscoder::take_samples(const std::vector<float>& decoded) {
    const std::size_t in_ch = std::max<std::uint16_t>(source_.channels(), 1);
    const std::size_t frames = decoded.size() / in_ch;
    adapted_at_ = 0;
    if (!downmix_.empty()) {
        adapted_.clear();
        for (std::size_t f = 0; f < frames; ++f) {
            const float* x = decoded.data() + f * in_ch;
            for (std::size_t o = 0; o < 2; ++o) {
                float sum = 0.0f;
                for (std::size_t i = 0; i < in_ch; ++i) sum += downmix_[o * in_ch + i] * x[i];
                adapted_.push_back(sum);
            }
        }
    } else {
        adapted_.assign(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(frames * in_ch));
    }
}

std::expected<void, MediaError> OpusTranscoder::queue_kept() {
    const std::size_t ch = out_channels_;
    const std::size_t frame = ch * OPUS_FRAME_SAMPLES;
    // Input frames of one piece: about one Opus frame's worth at the input rate.
    const std::size_t rate = resampler_ ? source_.sample_rate() : 48000;
    // For 960-sample frames at 44100 Hz this is 882 input frames. The minimum of 1 keeps the loop
    // below advancing when the division gives 0.
    const std::size_t piece = ch * std::max<std::size_t>(OPUS_FRAME_SAMPLES * rate / 48000, 1);
    // Stops as soon as one frame can be encoded and leaves the rest in adapted_, so a large
    // decoded packet does not swell the queue.
    while (adapted_at_ < adapted_.size() && queue_.size() < frame) {
        const std::size_t n = std::min(piece, adapted_.size() - adapted_at_);
        const std::span<const float> in(adapted_.data() + adapted_at_, n);
        adapted_at_ += n;
        if (resampler_) {
            resampled_.clear();
            resampler_->push(in, resampled_);
            queue_.insert(queue_.end(), resampled_.begin(), resampled_.end());
        } else {
            queue_.insert(queue_.end(), in.begin(), in.end());
        }
        if (queue_.size() > OPUS_QUEUE_BOUND) {
            return std::unexpected(MediaError::audio_decode("opus frame buffer exceeded its bound"));
        }
    }
    return {};
}

std::expected<std::optional<EncodedPacket>, MediaError> OpusTranscoder::encode_frame(bool flush) {
    const std::size_t n = std::size_t(out_channels_) * OPUS_FRAME_SAMPLES;
    if (queue_.size() < n) {
        // An empty result means more samples are needed or, when flushing, that nothing is left. A
        // partial frame is padded with silence only when flushing, as padding earlier would put
        // gaps into the sound.
        if (!flush || queue_.empty()) return std::nullopt;
        queue_.resize(n, 0.0f);
    }
    std::int16_t pcm[2 * OPUS_FRAME_SAMPLES];
    for (std::size_t i = 0; i < n; ++i) {
        const float v = std::clamp(queue_[i], -1.0f, 1.0f) * 32767.0f;
        pcm[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
    }
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    std::uint8_t buf[OPUS_MAX_PACKET];
    // The size passed is samples per channel, whereas n counts both channels.
    const int len = opus_encode(enc_->enc, pcm, static_cast<int>(OPUS_FRAME_SAMPLES), buf, sizeof buf);
    if (len < 0) return std::unexpected(opus_error("opus encode", len));
    EncodedPacket p;
    p.data.assign(buf, buf + len);
    // Uses the count before it is raised, so the first packet starts at 0.
    p.pts = opus_packet_time(packets_);
    p.keyframe = true;
    ++packets_;
    return p;
}

// Loops until a packet is ready; an empty optional means the audio has ended, and further calls
// return the same.
std::expected<std::optional<EncodedPacket>, MediaError> encode_opus(OpusTranscoder& t) {
    for (;;) {
        auto ready = t.encode_frame(false);
        if (!ready || *ready) return ready;
        // Must come before reading on: the next decoded packet would overwrite these samples.
        if (t.adapted_at_ < t.adapted_.size()) {
            if (auto q = t.queue_kept(); !q) return std::unexpected(std::move(q.error()));
            continue;
        }
        // Fewer samples than a full frame remain here, so a single flush empties the queue.
        if (t.ended_) return t.encode_frame(true);
        auto more = t.source_.next_packet(t.packet_);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) {
            t.ended_ = true;
            // What the resampler still owes up to the last input frame.
            if (t.resampler_) {
                t.resampled_.clear();
                t.resampler_->finish(t.resampled_);
                t.queue_.insert(t.queue_.end(), t.resampled_.begin(), t.resampled_.end());
            }
            // Goes round again instead of flushing at once, since the resampler's tail may have
            // completed a whole frame.
            continue;
        }
        if (t.packet_.track_id != t.source_.track_id()) continue;
        if (auto d = t.source_.decode_packet(t.packet_, t.decoded_); !d) return std::unexpected(std::move(d.error()));
        t.take_samples(t.decoded_);
    }
}

}  // namespace media::transcode

namespace media::transcode {

// Writes all audio due up to and including the video packet's time, then the video, so equal times
// put audio first. With video at 33 ms, audio at 0 and 20 ms is written and the packet at 40 ms is
// held for the next call. A null transcoder means video only.
std::expected<void, MediaError> mux_video_packet(MatroskaWriter& writer, OpusTranscoder* audio,
                                                 const EncodedPacket& video) {
    while (audio) {
        std::optional<EncodedPacket> next = std::move(audio->held);
        // Moving out of an optional leaves it engaged, so without the reset a spent packet would
        // be taken again.
        audio->held.reset();
        if (!next) {
            auto p = encode_opus(*audio);
            if (!p) return std::unexpected(std::move(p.error()));
            next = std::move(*p);
        }
        if (!next) break;
        if (next->pts > video.pts) {
            audio->held = std::move(next);
            break;
        }
        if (auto w = writer.write_audio(*next); !w) return w;
    }
    return writer.write_video(video);
}

}  // namespace media::transcode
