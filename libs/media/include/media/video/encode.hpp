#pragma once
// AV1 video and AVIF still encoding through the ffmpeg program, fed over its standard input.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/error.hpp"
#include "media/image.hpp"
#include "media/process.hpp"
#include "media/transcode/decode.hpp"

namespace media::video {

struct EncodeParams {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint8_t quality = 0;  // lower is better
    std::uint8_t speed = 0;    // built-in encoder only
    // The rate is fps / fps_den frames a second: a clip's average is seldom whole (10.64 fps is
    // 266/25), and rounded it made the output that much shorter or longer.
    std::uint32_t fps_den = 1;
};

// A rate in frames a second as a fraction whose terms are at most 1001000 (as far as ffmpeg reads
// a rate): the last convergent of its continued fraction that fits, so whole rates stay whole and
// 30000/1001 and 266/25 come out exact. A rate beyond the terms' reach is the nearest in reach
// (1001000/1, 1/1001000); {0, 1} for a rate that is not positive and finite.
std::pair<std::uint32_t, std::uint32_t> frame_rate_fraction(double fps);
// The rate of the parameters as ffmpeg's -r reads it: "25", or "266/25".
std::string rate_arg(const EncodeParams& params);

enum class EncoderPreference : std::uint8_t { Auto = 0, Cpu = 1, Ffmpeg = 2 };
// Display text of a preference; Auto and Ffmpeg run the video-encoder probe on first use.
std::string label(EncoderPreference preference);
// Name of the built-in AV1 encoder library shown in the labels.
inline constexpr std::string_view kBuiltinEncoderName = "libaom";

// Turns RGBA frames into an AV1 video; errors are plain texts.
class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;
    virtual std::expected<void, std::string> send_frame(std::span<const std::uint8_t> rgba) = 0;
    virtual std::expected<void, std::string> finish() = 0;
    virtual std::string name() const = 0;
};

std::vector<std::string> crf_args(std::uint32_t quality);
std::vector<std::string> quality_args(std::string_view encoder, std::uint8_t quality);

// How long each of the cells' probing runs of ffmpeg may take (a listing, a test encode of a tiny
// picture): a hardware encoder whose driver hangs, or a broken ffmpeg, would otherwise hold every
// caller of the cells for ever.
inline constexpr std::chrono::milliseconds kEncoderProbeDeadline{60'000};

// The cells' initialisers (uncached): listing plus test encodes with the given ffmpeg. A deadline
// set on the command bounds each run, the test encode's sink included.
std::optional<std::string> probe_av1_encoders(const process::Command& ffmpeg);
std::optional<std::string> probe_avif_encoders(const process::Command& ffmpeg);
bool test_video_encoder(const process::Command& ffmpeg, std::string_view encoder);
bool test_avif_encoder(const process::Command& ffmpeg, std::string_view encoder);

// Cached per process (probing with ffmpeg_command() on first use).
bool ffmpeg_available();
const std::optional<std::string>& video_encoder_name();
const std::optional<std::string>& avif_encoder_name();

// The encoder's speed arguments of an AVIF still (none for an encoder without a measured choice).
std::vector<std::string> avif_speed_args(std::string_view encoder);
// The whole argument list of an AVIF still encode, all but the output path that ends it: one raw
// frame on standard input, the crf, the speed arguments, the BT.709 conversion, yuv420p, AVIF.
std::vector<std::string> avif_still_args(std::string_view encoder, std::uint32_t width, std::uint32_t height,
                                         bool rgba, std::uint32_t crf, std::span<const std::string> speed);

// A running ffmpeg that encodes exactly one raw frame into an AVIF still.
class AvifSink {
public:
    AvifSink(AvifSink&&) noexcept = default;
    AvifSink& operator=(AvifSink&&) noexcept = default;
    ~AvifSink();

    std::expected<void, MediaError> write_frame(std::span<const std::uint8_t> bytes);
    std::expected<void, MediaError> finish();

private:
    friend std::expected<AvifSink, MediaError> ffmpeg_encode_sink_with(const process::Command&, std::string_view,
                                                                       std::uint32_t, std::uint32_t, bool,
                                                                       std::uint32_t,
                                                                       const std::filesystem::path&,
                                                                       const std::vector<std::string>*);
    AvifSink() = default;
    process::Child child_;
    std::optional<transcode::decode::StderrDrain> drain_;
    std::uint32_t width_ = 0, height_ = 0;
    bool rgba_ = true;
    std::string encoder_;
    bool written_ = false;
    bool done_ = false;
    std::optional<std::chrono::steady_clock::time_point> end_;  // the command's deadline, if any
};

std::expected<AvifSink, MediaError> ffmpeg_encode_sink(std::uint32_t width, std::uint32_t height, bool rgba,
                                                       std::uint32_t crf, const std::filesystem::path& output);
std::expected<AvifSink, MediaError> ffmpeg_encode_sink_rgba(std::uint32_t width, std::uint32_t height,
                                                            std::uint32_t crf, const std::filesystem::path& output);
// With an explicit ffmpeg and encoder (an empty encoder name fails as "not found"); `speed`, when
// given, replaces the encoder's speed arguments (the benchmark compares settings with it).
std::expected<AvifSink, MediaError> ffmpeg_encode_sink_with(const process::Command& ffmpeg, std::string_view encoder,
                                                            std::uint32_t width, std::uint32_t height, bool rgba,
                                                            std::uint32_t crf, const std::filesystem::path& output,
                                                            const std::vector<std::string>* speed = nullptr);

std::expected<void, MediaError> encode_avif_still(const image::RgbaImage& image, std::uint32_t crf,
                                                  const std::filesystem::path& output);

class FfmpegVideoSink final : public VideoEncoder {
public:
    ~FfmpegVideoSink() override;
    std::expected<void, std::string> send_frame(std::span<const std::uint8_t> rgba) override;
    std::expected<void, std::string> finish() override;
    std::string name() const override;

private:
    friend std::expected<std::unique_ptr<FfmpegVideoSink>, std::string> ffmpeg_video_sink_with(
        const process::Command&, std::string_view, const EncodeParams&, const std::filesystem::path&);
    FfmpegVideoSink() = default;
    process::Child child_;
    std::optional<transcode::decode::StderrDrain> drain_;
    std::string encoder_;
    bool done_ = false;
};

std::expected<std::unique_ptr<FfmpegVideoSink>, std::string> ffmpeg_video_sink(const EncodeParams& params,
                                                                               const std::filesystem::path& output);
std::expected<std::unique_ptr<FfmpegVideoSink>, std::string> ffmpeg_video_sink_with(
    const process::Command& ffmpeg, std::string_view encoder, const EncodeParams& params,
    const std::filesystem::path& output);

std::expected<void, std::string> ffmpeg_transcode_file(const std::filesystem::path& input,
                                                       const std::filesystem::path& output,
                                                       const EncodeParams& params);

}  // namespace media::video
