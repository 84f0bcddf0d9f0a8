#pragma once
// The AV1 encoder built into the program (libaom), writing Matroska itself, and the factory that
// picks it or the ffmpeg sink.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/error.hpp"
#include "media/transcode/matroska.hpp"
#include "media/video/encode.hpp"

namespace media::video {

inline constexpr std::uint32_t kMaxEncodeDimension = 8192;

// Time of the packet made from input frame `frame` at fps / fps_den frames a second:
// frame × (10^9 × fps_den / fps) ns, and the frame number in whole seconds at 0 fps.
Duration encoded_frame_time(std::uint64_t frame, std::uint32_t fps, std::uint32_t fps_den = 1);

// The four header bytes of an av1C record (marker and version, profile and level, tier, depth,
// chroma layout) followed by the sequence header OBU they describe.
std::expected<std::vector<std::uint8_t>, MediaError> av1c_from_sequence_header(std::span<const std::uint8_t> obu);

class BuiltinAv1Encoder final : public VideoEncoder {
public:
    static std::expected<std::unique_ptr<BuiltinAv1Encoder>, MediaError> open(const EncodeParams& params,
                                                                             const std::filesystem::path& output);
    ~BuiltinAv1Encoder() override;
    BuiltinAv1Encoder(const BuiltinAv1Encoder&) = delete;
    BuiltinAv1Encoder& operator=(const BuiltinAv1Encoder&) = delete;

    std::expected<void, std::string> send_frame(std::span<const std::uint8_t> rgba) override;
    // Flushes the encoder and completes the file; the encoder is spent afterwards.
    std::expected<void, std::string> finish() override;
    std::string name() const override;

    // The codec configuration record (av1C content) the file carries.
    const std::vector<std::uint8_t>& codec_record() const { return record_; }

    // The steps beneath, for a caller that writes the packets itself (beside an audio track):
    // an encoder without a file, one frame in and the packets ready, and the end of the input.
    static std::expected<std::unique_ptr<BuiltinAv1Encoder>, MediaError> new_context(const EncodeParams& params);
    std::expected<std::vector<transcode::EncodedPacket>, MediaError> encode_frame(std::span<const std::uint8_t> rgba);
    std::expected<std::vector<transcode::EncodedPacket>, MediaError> flush();

private:
    struct Context;
    BuiltinAv1Encoder();
    std::expected<void, MediaError> receive_packets(std::vector<transcode::EncodedPacket>& out);

    std::unique_ptr<Context> ctx_;
    std::uint32_t width_ = 0, height_ = 0, fps_ = 0, fps_den_ = 1;
    std::uint32_t ticks_ = 1;  // time-base ticks a frame lasts
    std::uint64_t frames_ = 0;
    bool finished_ = false;
    std::optional<transcode::MatroskaWriter> writer_;
    std::vector<std::uint8_t> record_;
};

// The encoder the preference asks for: Cpu the built-in one, Ffmpeg (and any value above 1) the
// ffmpeg sink, Auto the ffmpeg sink when ffmpeg offers an AV1 encoder, else the built-in one.
std::expected<std::unique_ptr<VideoEncoder>, std::string> open_video_encoder(EncoderPreference preference,
                                                                             const EncodeParams& params,
                                                                             const std::filesystem::path& output);

}  // namespace media::video
