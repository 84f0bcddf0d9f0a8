#include "media/transcode/decode.hpp"

#include <utility>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/thread_name.hpp"
#include "media/video/programs.hpp"

namespace media::transcode::decode {

StderrDrain& StderrDrain::operator=(StderrDrain&& o) noexcept {
    if (this != &o) {
        if (thread_.joinable()) thread_.join();
        thread_ = std::move(o.thread_);
        bytes_ = std::move(o.bytes_);
    }
    return *this;
}

StderrDrain::~StderrDrain() {
    if (thread_.joinable()) thread_.join();
}

std::vector<std::uint8_t> StderrDrain::join() {
    if (thread_.joinable()) thread_.join();
    if (!bytes_) return {};
    return std::move(*bytes_);
}

std::expected<StderrDrain, MediaError> spawn_stderr_drain(process::UniqueFd fd) {
    StderrDrain drain;
    drain.bytes_ = std::make_shared<std::vector<std::uint8_t>>();
    try {
        drain.thread_ = std::thread([fd = std::move(fd), bytes = drain.bytes_]() mutable {
            common::set_current_thread_name("media-ffmpeg-stderr");
            bytes->reserve(4096);
            std::array<std::uint8_t, 8192> chunk{};
            for (;;) {
                ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                const std::size_t room = kStderrCap - bytes->size();
                const std::size_t keep = std::min<std::size_t>(room, std::size_t(n));
                bytes->insert(bytes->end(), chunk.data(), chunk.data() + keep);
            }
            fd.reset();
        });
    } catch (const std::system_error&) {
        return std::unexpected(MediaError::transcode("failed to spawn ffmpeg stderr drain thread"));
    }
    return drain;
}

FfmpegDecoder::FfmpegDecoder(FfmpegDecoder&& o) noexcept
    : child_(std::move(o.child_)),
      path_(std::move(o.path_)),
      info_(o.info_),
      fps_(o.fps_),
      width_(o.width_),
      height_(o.height_),
      buffer_(std::move(o.buffer_)),
      drain_(std::move(o.drain_)),
      next_index_(o.next_index_),
      finished_(o.finished_) {
    o.drain_.reset();
    o.finished_ = true;
}

FfmpegDecoder& FfmpegDecoder::operator=(FfmpegDecoder&& o) noexcept {
    if (this != &o) {
        stop();
        child_ = std::move(o.child_);
        path_ = std::move(o.path_);
        info_ = o.info_;
        fps_ = o.fps_;
        width_ = o.width_;
        height_ = o.height_;
        buffer_ = std::move(o.buffer_);
        drain_ = std::move(o.drain_);
        o.drain_.reset();
        next_index_ = o.next_index_;
        finished_ = o.finished_;
        o.finished_ = true;
    }
    return *this;
}

FfmpegDecoder::~FfmpegDecoder() { stop(); }

void FfmpegDecoder::stop() {
    if (!finished_ && child_.running()) {
        child_.kill();
        (void)child_.wait();
    }
    child_ = process::Child{};
    drain_.reset();  // the child is gone, so the pipe has ended and the join returns at once
    finished_ = true;
}

std::expected<FfmpegDecoder, MediaError> FfmpegDecoder::open(const std::filesystem::path& path) {
    return open_with(path, video::ffprobe_command(), video::ffmpeg_command());
}

std::expected<FfmpegDecoder, MediaError> FfmpegDecoder::open_with(const std::filesystem::path& path,
                                                                  const process::Command& ffprobe,
                                                                  const process::Command& ffmpeg) {
    return start(path, ffprobe, ffmpeg, 0);
}

std::expected<FfmpegDecoder, MediaError> FfmpegDecoder::open_fitted(const std::filesystem::path& path,
                                                                    std::uint32_t max_side) {
    return start(path, video::ffprobe_command(), video::ffmpeg_command(), std::max<std::uint32_t>(max_side, 2));
}

std::expected<FfmpegDecoder, MediaError> FfmpegDecoder::start(const std::filesystem::path& path,
                                                              const process::Command& ffprobe,
                                                              const process::Command& ffmpeg, std::uint32_t max_side) {
    auto info = video::probe_video_with(path, ffprobe, ffmpeg);
    if (!info) return std::unexpected(info.error());
    if (info->width == 0 || info->height == 0) {
        return std::unexpected(MediaError::transcode(fmt::format("no video stream in {}", path.string())));
    }
    // ffmpeg turns a clip stored on its side upright on output: its frames are the stored height wide.
    const bool turned = video::quarter_turned(info->rotation);
    const std::uint32_t w = (turned ? info->height : info->width) & ~1u;
    const std::uint32_t h = (turned ? info->width : info->height) & ~1u;
    if (w == 0 || h == 0 || w > kMaxFrameSide || h > kMaxFrameSide) {
        return std::unexpected(MediaError::dimensions(info->width, info->height, kMaxFrameSide));
    }

    std::string filter = "crop=trunc(iw/2)*2:trunc(ih/2)*2";
    std::uint32_t out_w = w, out_h = h;
    // Decoders that can (JPEG) decode at 1/2, 1/4 or 1/8 size, as far as the result still covers
    // the fitted size; the others ignore the request.
    unsigned lowres = 0;
    if (max_side != 0)
        while (lowres < 3 && (std::max(w, h) >> (lowres + 1)) >= max_side) ++lowres;
    if (max_side != 0 && std::max(w, h) > max_side) {
        // Even sides, the longer one max_side (rounded down to even), the other in proportion.
        const double scale = double(max_side & ~1u) / double(std::max(w, h));
        auto side = [&](std::uint32_t v) {
            return std::max<std::uint32_t>(2, static_cast<std::uint32_t>(std::lround(v * scale)) & ~1u);
        };
        out_w = side(w);
        out_h = side(h);
        filter += fmt::format(",scale={}:{}:flags=lanczos", out_w, out_h);
    } else {
        // The pipe carries no sizes, so every frame is made the size read here: a stream whose
        // frames are larger than its header says, or that changes size on the way, would otherwise
        // shift all later frames. A frame already of this size passes through untouched.
        filter += fmt::format(",scale={}:{}", out_w, out_h);
    }

    FfmpegDecoder d;
    d.path_ = path.string();
    d.info_ = *info;
    // A stream cannot average more frames a second than the rate its timestamps fit: an average
    // above it is a stated figure that the frames belie (a container's 1000 fps for frames 40 ms
    // apart), and delivering at it made ffmpeg repeat every frame up to that rate.
    double rate = info->fps;
    if (info->nominal_fps >= 1.0 && rate > info->nominal_fps) rate = info->nominal_fps;
    d.fps_ = std::isfinite(rate) && rate >= 1.0 ? rate : 30.0;
    d.width_ = out_w;
    d.height_ = out_h;

    process::Command cmd = ffmpeg;
    cmd.args({"-hide_banner", "-v", "error"});
    if (lowres != 0) cmd.args({"-lowres", std::to_string(lowres)});
    cmd.arg("-i")
        .arg(process::path_arg(path))
        .args({"-map", "0:v:0", "-vf", filter})
        // Frames are stamped at fps_, so ffmpeg must deliver them at that rate: left to itself it
        // repeats a variable-rate clip's frames up to the stream's nominal rate, and the clip ran
        // several times its length.
        .args({"-r", fmt::format("{}", d.fps_)})
        .args({"-f", "rawvideo", "-pix_fmt", "rgba", "pipe:1"})
        .stdin_to(process::Stdio::Null)
        .stdout_to(process::Stdio::Piped)
        .stderr_to(process::Stdio::Piped)
        // Sized from the frames as stored, which ffmpeg decodes before it scales them: a file that
        // makes it hold far more fails here like any other it cannot decode.
        .memory_limit(video::decode_memory_limit(std::uint64_t{info->width} * info->height * 4));
    auto child = cmd.spawn();
    if (!child) {
        return std::unexpected(MediaError::transcode(fmt::format("failed to start ffmpeg: {}", child.error().message())));
    }
    d.child_ = std::move(*child);
    if (!d.child_.stdout_pipe()) return std::unexpected(MediaError::transcode("ffmpeg stdout not piped"));
    if (d.child_.stderr_pipe()) {
        auto drain = spawn_stderr_drain(std::move(d.child_.stderr_pipe()));
        if (!drain) return std::unexpected(drain.error());
        d.drain_.emplace(std::move(*drain));
    }
    d.buffer_ = std::make_shared<std::vector<std::uint8_t>>(std::size_t(out_w) * out_h * 4);
    d.next_index_ = 0;
    d.finished_ = false;
    return d;
}

std::expected<std::optional<video::Frame>, MediaError> FfmpegDecoder::read_frame() { return next_frame(std::nullopt); }

std::expected<std::optional<video::Frame>, MediaError> FfmpegDecoder::read_frame_within(std::chrono::milliseconds within) {
    return next_frame(within);
}

std::expected<std::optional<video::Frame>, MediaError> FfmpegDecoder::next_frame(
    std::optional<std::chrono::milliseconds> within) {
    if (finished_) return std::optional<video::Frame>{};
    const auto end = within ? std::chrono::steady_clock::now() + *within : std::chrono::steady_clock::time_point{};
    auto too_long = [&] {
        stop();
        return std::unexpected(MediaError::transcode(
            fmt::format("ffmpeg did not produce a frame within {} ms for {}", within->count(), path_)));
    };
    auto got = within ? process::read_full_until(child_.stdout_pipe().get(), *buffer_, end)
                      : process::read_full(child_.stdout_pipe().get(), *buffer_);
    if (!got && got.error() == std::errc::timed_out) return too_long();
    if (!got) {
        return std::unexpected(MediaError::transcode(fmt::format("ffmpeg stdout read failed: {}", got.error().message())));
    }
    if (*got == 0) {
        // Its output has ended, but ffmpeg may still run.
        auto status = within ? child_.wait_until(end) : child_.wait();
        if (!status && status.error() == std::errc::timed_out) return too_long();
        finished_ = true;
        if (!status) {
            return std::unexpected(MediaError::transcode(fmt::format("ffmpeg wait failed: {}", status.error().message())));
        }
        std::vector<std::uint8_t> diagnostics;
        if (drain_) {
            diagnostics = drain_->join();
            drain_.reset();
        }
        if (status->success()) return std::optional<video::Frame>{};
        return std::unexpected(MediaError::transcode(fmt::format(
            "ffmpeg decode exited with {}: {}", status->describe(), process::lossy_trimmed(diagnostics))));
    }
    if (*got < buffer_->size()) {
        return std::unexpected(
            MediaError::transcode(fmt::format("truncated frame: {} of {} bytes", *got, buffer_->size())));
    }
    video::Frame frame;
    frame.pts = Duration::from_secs_f64(double(next_index_) / fps_).value_or(Duration{});
    ++next_index_;
    frame.width = width_;
    frame.height = height_;
    auto filled = std::exchange(buffer_, std::make_shared<std::vector<std::uint8_t>>(buffer_->size()));
    frame.pixels.form = video::FramePixels::Rgba{std::move(filled)};
    return std::optional<video::Frame>(std::move(frame));
}

}  // namespace media::transcode::decode
