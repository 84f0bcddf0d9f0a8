#pragma once
// Measuring a video through ffprobe (or, when ffprobe is missing, ffmpeg's stream line).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "media/duration.hpp"
#include "media/error.hpp"
#include "media/process.hpp"

namespace media::video {

struct VideoInfo {
    std::optional<std::uint64_t> frames;
    std::optional<Duration> duration;
    double fps = 0.0;
    // The rate all of the stream's timestamps fit ("r_frame_rate"); 0 when not stated.
    double nominal_fps = 0.0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Degrees of the stream's display matrix (a phone's portrait clip is stored on its side); 0
    // when it has none. width and height are the stored size, before the turn.
    double rotation = 0.0;
};

// Whether ffmpeg turns the frames a quarter (or three quarters) on output, so that they come out
// height wide: it does so for an angle within a degree of 90 or 270, and keeps the box otherwise.
bool quarter_turned(double rotation_degrees);

// How long the measuring program may run before it is killed. A few bytes can keep it waiting
// for ever (a live playlist that it reloads for segments that never come), and every caller
// would wait with it; a real file is measured from its first megabytes, in well under a second.
inline constexpr std::chrono::milliseconds kProbeDeadline{60'000};

std::expected<VideoInfo, MediaError> probe_video(const std::filesystem::path& path);
// Same, with the two programs given (ffprobe first) and how long each may run.
std::expected<VideoInfo, MediaError> probe_video_with(const std::filesystem::path& path,
                                                      const process::Command& ffprobe,
                                                      const process::Command& ffmpeg,
                                                      std::chrono::milliseconds deadline = kProbeDeadline);

// The value of the first line "key=value" of ffprobe's output.
std::optional<std::string_view> probe_value(std::string_view text, std::string_view key);

// The readings of the two programs' outputs, for the probe and its tests.
VideoInfo parse_ffprobe_output(std::string_view stdout_text);
std::expected<VideoInfo, MediaError> parse_ffmpeg_stream_line(std::string_view stderr_text,
                                                              const std::filesystem::path& path);

}  // namespace media::video
