#pragma once
// AV1 video read straight from MP4 or Matroska files: the coded samples of the first AV1 track with
// their presentation times, one at a time, with seeking.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "media/duration.hpp"
#include "media/error.hpp"

namespace media::video {

struct VideoSample {
    std::vector<std::uint8_t> data;
    Duration pts;
    bool keyframe = false;
};

inline constexpr std::uint64_t kMaxSampleBytes = 67108864;

class VideoSource {
public:
    static std::expected<VideoSource, MediaError> open(const std::filesystem::path& path);

    VideoSource(VideoSource&&) noexcept;
    VideoSource& operator=(VideoSource&&) noexcept;
    ~VideoSource();

    // The next sample of the track; nothing at its end.
    std::expected<std::optional<VideoSample>, MediaError> next_sample();
    // Positions the source where decoding must start to reach the target: the key frame at or before
    // it (MP4), or the first sample of the track (Matroska; the consumer skips forward).
    std::expected<void, MediaError> seek(Duration target);

    std::uint32_t width() const;
    std::uint32_t height() const;
    // MP4: the AV1 configuration box without its 4-byte record header. Matroska: the track's CodecPrivate.
    const std::optional<std::vector<std::uint8_t>>& codec_private() const;
    // MP4 only: the track's duration.
    std::optional<Duration> duration() const;
    bool is_matroska() const;

    struct Impl;

private:
    explicit VideoSource(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace media::video
