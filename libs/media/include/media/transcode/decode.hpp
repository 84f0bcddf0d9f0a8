#pragma once
// Video frames through an ffmpeg child writing raw RGBA to a pipe, with its standard error drained.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "media/error.hpp"
#include "media/process.hpp"
#include "media/video/frame.hpp"
#include "media/video/probe.hpp"

namespace media::transcode::decode {

// Most diagnostics kept of one child.
inline constexpr std::size_t kStderrCap = 65536;

// The thread that reads a child's standard error to its end, keeping the first 64 KiB.
class StderrDrain {
public:
    StderrDrain(StderrDrain&&) noexcept = default;
    StderrDrain& operator=(StderrDrain&&) noexcept;
    ~StderrDrain();
    // Waits for the end of the pipe and returns the collected bytes.
    std::vector<std::uint8_t> join();

private:
    friend std::expected<StderrDrain, MediaError> spawn_stderr_drain(process::UniqueFd);
    StderrDrain() = default;
    std::thread thread_;
    std::shared_ptr<std::vector<std::uint8_t>> bytes_;
};

// Fails (MediaError::Transcode "failed to spawn ffmpeg stderr drain thread") only when no thread can start.
std::expected<StderrDrain, MediaError> spawn_stderr_drain(process::UniqueFd stderr_read_end);

// Largest accepted output width and height.
inline constexpr std::uint32_t kMaxFrameSide = 8192;

// How long a caller that wants a single picture lets ffmpeg take for it: a real file's first frame,
// a huge picture's included, comes in a few seconds.
inline constexpr std::chrono::milliseconds kFrameDeadline{60'000};

class FfmpegDecoder {
public:
    static std::expected<FfmpegDecoder, MediaError> open(const std::filesystem::path& path);
    // With explicit programs (ffprobe for the probe, ffmpeg for decoding).
    static std::expected<FfmpegDecoder, MediaError> open_with(const std::filesystem::path& path,
                                                              const process::Command& ffprobe,
                                                              const process::Command& ffmpeg);
    // Frames scaled down (never up) by ffmpeg to fit within max_side by max_side, so neither ffmpeg's
    // output nor this process ever holds a huge picture at its full size. info() keeps the stream's
    // own size; width() and height() are those of the frames.
    static std::expected<FfmpegDecoder, MediaError> open_fitted(const std::filesystem::path& path,
                                                                std::uint32_t max_side);

    FfmpegDecoder(FfmpegDecoder&&) noexcept;
    FfmpegDecoder& operator=(FfmpegDecoder&&) noexcept;
    // An unfinished decoder kills its child, reaps it and joins the drain.
    ~FfmpegDecoder();

    // The next frame, nothing at the end of the stream (and ever after), or an error.
    std::expected<std::optional<video::Frame>, MediaError> read_frame();
    // Same, but a frame (or the end) that has not come within `within` stops the decoder: ffmpeg
    // can wait for ever on some inputs (a pipe, a stalled mount, a stream that never ends), and a
    // caller that wants one picture would wait with it.
    std::expected<std::optional<video::Frame>, MediaError> read_frame_within(std::chrono::milliseconds within);

    const video::VideoInfo& info() const { return info_; }
    double fps() const { return fps_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    bool finished() const { return finished_; }

private:
    FfmpegDecoder() = default;
    static std::expected<FfmpegDecoder, MediaError> start(const std::filesystem::path& path,
                                                          const process::Command& ffprobe,
                                                          const process::Command& ffmpeg, std::uint32_t max_side);
    void stop();
    std::expected<std::optional<video::Frame>, MediaError> next_frame(
        std::optional<std::chrono::milliseconds> within);
    process::Child child_;
    std::string path_;
    video::VideoInfo info_;
    double fps_ = 30.0;
    std::uint32_t width_ = 0, height_ = 0;
    std::shared_ptr<std::vector<std::uint8_t>> buffer_;
    std::optional<StderrDrain> drain_;
    std::uint64_t next_index_ = 0;
    bool finished_ = false;
};

inline std::expected<std::optional<video::Frame>, MediaError> read_frame(FfmpegDecoder& decoder) {
    return decoder.read_frame();
}

}  // namespace media::transcode::decode
