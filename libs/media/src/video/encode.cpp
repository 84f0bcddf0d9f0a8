/*
 * Drives ffmpeg as a child process to encode AV1, as single AVIF stills, as video from raw frames,
 * or by transcoding a whole file. Which encoder is used is found by trying candidates in order of
 * preference, once per process, and the result is shared by all later calls. A sink starts ffmpeg,
 * feeds raw pixels to its stdin while its stderr is drained on the side, and learns of success
 * only in finish, from the exit status. A still sink takes exactly one frame before finish; a
 * video sink takes frames until finish. A sink destroyed before finish gives up its ffmpeg.
 */
#include "media/video/encode.hpp"

#include <encoding/utf8.hpp>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "common/private_dir.hpp"
#include "media/video/avif.hpp"
#include "media/video/programs.hpp"

namespace media::video {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAvifNotFound = "ffmpeg with libaom-av1 or libsvtav1 not found in PATH";
constexpr const char* kVideoNotFound = "ffmpeg with an AV1 encoder not found in PATH";
// Side of the probe's test still.
constexpr std::uint32_t kProbeSide = 64;

// Returns the first candidate that ffmpeg both lists and passes test with, so the order of the
// list is the order of preference. The listing alone is not enough: a hardware encoder can be
// compiled in on a machine that has no such hardware.
std::optional<std::string> probe_encoders(const process::Command& ffmpeg, std::initializer_list<const char*> candidates,
                                          bool (*test)(const process::Command&, std::string_view)) {
    process::Command list = ffmpeg;
    list.args({"-hide_banner", "-encoders"}).stdin_to(process::Stdio::Null);
    auto out = list.output();
    if (!out) return std::nullopt;
    const std::string text = encoding::utf8::lossy(out->out);
    for (const char* name : candidates) {
        // The test starts another ffmpeg, so it runs only for names that were found in the
        // listing.
        if (text.find(name) != std::string::npos && test(ffmpeg, name)) return std::string(name);
    }
    return std::nullopt;
}

// Empty when the file cannot be opened or a read fails; an empty file gives an empty vector.
std::optional<std::vector<std::uint8_t>> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::string size_arg(std::uint32_t w, std::uint32_t h) { return fmt::format("{}x{}", w, h); }

// RGB input is turned into YUV with the BT.709 limited-range matrix that every reader here
// decodes with (ffmpeg's own default would be BT.601), and the file says so.
std::vector<std::string> rgb_to_yuv_args() {
    // The filter converts the pixels while -colorspace only labels the stream, so both have to
    // name the same matrix.
    return {"-vf", "scale=out_color_matrix=bt709:out_range=tv", "-colorspace", "bt709"};
}

}  // namespace

// Turns a frame rate into a numerator and denominator of at most 1001000 each. {0, 1} stands for
// no usable rate: zero, negative, infinite or not a number.
std::pair<std::uint32_t, std::uint32_t> frame_rate_fraction(double fps) {
    constexpr std::uint64_t kMaxTerm = 1'001'000;
    if (!std::isfinite(fps) || fps <= 0) return {0, 1};
    // Out of the terms' reach the nearest rate in reach: ffmpeg too delivers a larger rate at
    // 1001000, and "no rate" would make such a clip one frame a second.
    if (fps >= double(kMaxTerm)) return {static_cast<std::uint32_t>(kMaxTerm), 1};
    if (fps <= 1.0 / double(kMaxTerm)) return {1, static_cast<std::uint32_t>(kMaxTerm)};
    // The convergents of the rate's continued fraction, up to the largest whose terms fit: each is
    // the closest fraction with a denominator no larger than its own.
    std::uint64_t h0 = 1, k0 = 0;
    // 1/0 and the whole part seed the recurrence. For 12.5 that is 12/1 with rest 0.5; the next
    // term is 2, giving (2*12+1)/(2*1+0) = 25/2, and rest 0 ends the loop.
    std::uint64_t h1 = static_cast<std::uint64_t>(std::floor(fps)), k1 = 1;
    double rest = fps - std::floor(fps);
    // Stops once the fraction matches the rate to about 12 digits. Going on would invert a rest
    // that is only rounding error and add a huge, meaningless term.
    while (rest > 1e-12 && std::fabs(double(h1) / double(k1) - fps) > fps * 1e-12) {
        rest = 1.0 / rest;
        const double a = std::floor(rest);
        rest -= a;
        // Tested before the casts below: a double beyond 64 bits has no defined conversion, and
        // with both factors at most 1001000 the products cannot overflow.
        if (a > double(kMaxTerm)) break;
        const std::uint64_t h2 = static_cast<std::uint64_t>(a) * h1 + h0;
        const std::uint64_t k2 = static_cast<std::uint64_t>(a) * k1 + k0;
        // The convergent before this one is kept, as its terms still fit.
        if (h2 > kMaxTerm || k2 > kMaxTerm) break;
        h0 = h1, k0 = k1, h1 = h2, k1 = k2;
    }
    if (h1 == 0) return {0, 1};
    return {static_cast<std::uint32_t>(h1), static_cast<std::uint32_t>(k1)};
}

// A denominator of 0 or 1 means a whole rate: 30 gives "30", while 25 over 2 gives "25/2", a form
// ffmpeg reads exactly where a decimal would be rounded.
std::string rate_arg(const EncodeParams& params) {
    if (params.fps_den <= 1) return std::to_string(params.fps);
    return fmt::format("{}/{}", params.fps, params.fps_den);
}

// 63 is the top of the AV1 crf scale, so larger values are capped. The zero bitrate makes libaom
// work at constant quality instead of treating the crf as a floor under a target bitrate.
std::vector<std::string> crf_args(std::uint32_t quality) {
    return {"-crf", std::to_string(std::min<std::uint32_t>(quality, 63)), "-b:v", "0"};
}

// Maps 0 to 255 onto 0 to 63 by whole division, so 100 becomes 25 and 255 becomes 63; as with crf,
// lower means better. Each encoder has its own option for constant quality, and names not listed
// get a plain -crf.
std::vector<std::string> quality_args(std::string_view encoder, std::uint8_t quality) {
    const std::string q = std::to_string(quality / 4);
    if (encoder == "av1_qsv") return {"-global_quality", q};
    if (encoder == "av1_nvenc") return {"-cq", q};
    if (encoder == "av1_vaapi") return {"-qp", q};
    if (encoder == "libaom-av1") return {"-crf", q, "-b:v", "0"};
    return {"-crf", q};
}

// Encodes one generated black frame and discards the result, so neither an input nor an output
// file is needed. Failing to start, running into an error and exiting with a failure all count as
// not usable.
bool test_video_encoder(const process::Command& ffmpeg, std::string_view encoder) {
    // A copy, because the caller passes the same base command to the next candidate.
    process::Command c = ffmpeg;
    c.args({"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=black:size=64x36:rate=30", "-frames:v",
            "1", "-c:v", std::string(encoder), "-f", "null", "-"})
        .stdin_to(process::Stdio::Null)
        .stdout_to(process::Stdio::Null)
        .stderr_to(process::Stdio::Null);
    auto st = c.status();
    return st && st->success();
}

// Encodes a small grey still through the real sink and reads it back with the project's own AVIF
// decoder. An encoder passes only if both ends work.
bool test_avif_encoder(const process::Command& ffmpeg, std::string_view encoder) {
    // The test file lives in the per-user private directory, never at a guessable name in a
    // shared one.
    auto base = common::private_temp_dir();
    if (!base) return false;
    const fs::path dir = *base / "media-ffmpeg-probe";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return false;
    // The process id and the encoder name keep probes running at the same time from writing to
    // each other's file.
    const fs::path file = dir / fmt::format("avif-probe-{}-{}.avif", ::getpid(), encoder);

    // The sink itself encodes the test frame, so an encoder that passes here has accepted every
    // argument a real still is encoded with.
    bool ok = false;
    if (auto sink = ffmpeg_encode_sink_with(ffmpeg, encoder, kProbeSide, kProbeSide, true, 28, file)) {
        // Four bytes per pixel, to agree with the rgba argument above: 64 * 64 * 4 = 16384 bytes,
        // the exact size write_frame asks for.
        const std::vector<std::uint8_t> grey(std::size_t{kProbeSide} * kProbeSide * 4, 128);
        // The file is read only after finish has succeeded, that is, once ffmpeg has exited and
        // the file is complete.
        if (sink->write_frame(grey) && sink->finish()) {
            if (auto bytes = read_file(file)) ok = avif::decode_avif(*bytes).has_value();
        }
    }
    // Runs whatever the outcome, and after the sink has gone out of scope. A failed removal does
    // not change the result.
    fs::remove(file, ec);
    return ok;
}

// Hardware encoders come first, then the software ones, with SVT-AV1 ahead of libaom.
std::optional<std::string> probe_av1_encoders(const process::Command& ffmpeg) {
    return probe_encoders(ffmpeg, {"av1_nvenc", "av1_qsv", "av1_vaapi", "libsvtav1", "libaom-av1"},
                          &test_video_encoder);
}

// Stills use software encoders only, and here libaom comes first.
std::optional<std::string> probe_avif_encoders(const process::Command& ffmpeg) {
    return probe_encoders(ffmpeg, {"libaom-av1", "libsvtav1"}, &test_avif_encoder);
}

// The probe runs on the first call, which therefore can block for several ffmpeg runs; later calls
// return the stored answer. A failed search is stored too, so an ffmpeg installed afterwards is
// not noticed until the process restarts.
const std::optional<std::string>& video_encoder_name() {
    static const std::optional<std::string> cell = probe_av1_encoders(ffmpeg_command().deadline(kEncoderProbeDeadline));
    return cell;
}

// Kept apart from the video encoder's answer because both the candidates and the test differ; the
// two may name different encoders.
const std::optional<std::string>& avif_encoder_name() {
    static const std::optional<std::string> cell = probe_avif_encoders(ffmpeg_command().deadline(kEncoderProbeDeadline));
    return cell;
}

// Answers whether AVIF stills can be encoded, not whether the program exists: an ffmpeg without a
// working libaom or SVT-AV1 gives false. The first call pays for the probe.
bool ffmpeg_available() { return avif_encoder_name().has_value(); }

// Names what a preference leads to on this machine. Every choice but Cpu asks for the video
// encoder and so may start the probe.
std::string label(EncoderPreference preference) {
    switch (preference) {
        case EncoderPreference::Cpu: return fmt::format("CPU ({})", kBuiltinEncoderName);
        case EncoderPreference::Ffmpeg: {
            const auto& name = video_encoder_name();
            return name ? fmt::format("ffmpeg {}", *name) : std::string("ffmpeg (not found)");
        }
        case EncoderPreference::Auto: break;
    }
    const auto& name = video_encoder_name();
    return name ? fmt::format("Auto (ffmpeg {})", *name) : fmt::format("Auto (CPU {})", kBuiltinEncoderName);
}

// ---- AVIF still sink ----

std::vector<std::string> avif_speed_args(std::string_view encoder) {
    // Chosen by bench/import on 12-megapixel photos: the fastest setting whose SSIM stays within
    // 0.005 of the encoder default's and whose file within +20 % (libaom: about 0.12x the default's
    // CPU time). They change neither the format, the pixel format nor the crf.
    if (encoder == "libaom-av1") return {"-usage", "allintra", "-cpu-used", "6", "-row-mt", "1", "-tune", "ssim"};
    if (encoder == "libsvtav1") return {"-preset", "10"};
    // Other encoders run at their own default speed.
    return {};
}

// Builds the arguments up to, but not including, the output path, which the caller has to add
// last. Order carries meaning to ffmpeg: -pix_fmt and -s ahead of -i describe the raw pixels
// coming in, while the -pix_fmt near the end sets the format of the encoded picture.
std::vector<std::string> avif_still_args(std::string_view encoder, std::uint32_t width, std::uint32_t height,
                                         bool rgba, std::uint32_t crf, std::span<const std::string> speed) {
    std::vector<std::string> a = {"-y", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt",
                                  rgba ? "rgba" : "rgb24", "-s", size_arg(width, height), "-i", "-", "-c:v",
                                  std::string(encoder), "-frames:v", "1"};
    auto append = [&a](const auto& more) { a.insert(a.end(), more.begin(), more.end()); };
    append(crf_args(crf));
    append(speed);
    append(rgb_to_yuv_args());
    append(std::vector<std::string>{"-pix_fmt", "yuv420p", "-f", "avif"});
    // An option of the libaom wrapper only; another encoder must not be given it.
    if (encoder == "libaom-av1") append(std::vector<std::string>{"-still-picture", "1"});
    return a;
}

// Starts ffmpeg and returns a sink waiting for its one frame. A null speed picks the encoder's
// preset from avif_speed_args, while a pointer to an empty list means no speed arguments at all.
std::expected<AvifSink, MediaError> ffmpeg_encode_sink_with(const process::Command& ffmpeg, std::string_view encoder,
                                                            std::uint32_t width, std::uint32_t height, bool rgba,
                                                            std::uint32_t crf, const fs::path& output,
                                                            const std::vector<std::string>* speed) {
    if (encoder.empty()) return std::unexpected(MediaError::transcode(kAvifNotFound));
    const std::vector<std::string> chosen = speed ? *speed : avif_speed_args(encoder);
    process::Command c = ffmpeg;
    c.args(avif_still_args(encoder, width, height, rgba, crf, chosen))
        .arg(process::path_arg(output))
        .stdin_to(process::Stdio::Piped)
        .stdout_to(process::Stdio::Null)
        .stderr_to(process::Stdio::Piped);
    auto child = c.spawn();
    if (!child) {
        return std::unexpected(MediaError::transcode(fmt::format("failed to start ffmpeg: {}", child.error().message())));
    }
    AvifSink sink;
    // A fixed point in time, not a span that starts in finish: the time spent writing the frame
    // counts against the limit as well.
    if (c.time_limit()) sink.end_ = std::chrono::steady_clock::now() + *c.time_limit();
    sink.child_ = std::move(*child);
    // Diagnostics are drained while the frame is written, so a chatty ffmpeg can never stall on a
    // full stderr pipe while we block writing its stdin.
    auto drain = transcode::decode::spawn_stderr_drain(std::move(sink.child_.stderr_pipe()));
    // Returning here destroys the sink with done_ still false, so the ffmpeg already started is
    // given up by the destructor.
    if (!drain) return std::unexpected(drain.error());
    sink.drain_.emplace(std::move(*drain));
    sink.width_ = width;
    sink.height_ = height;
    sink.rgba_ = rgba;
    sink.encoder_ = std::string(encoder);
    return sink;
}

std::expected<AvifSink, MediaError> ffmpeg_encode_sink(std::uint32_t width, std::uint32_t height, bool rgba,
                                                       std::uint32_t crf, const fs::path& output) {
    const auto& enc = avif_encoder_name();
    if (!enc) return std::unexpected(MediaError::transcode(kAvifNotFound));
    return ffmpeg_encode_sink_with(ffmpeg_command(), *enc, width, height, rgba, crf, output);
}

std::expected<AvifSink, MediaError> ffmpeg_encode_sink_rgba(std::uint32_t width, std::uint32_t height,
                                                            std::uint32_t crf, const fs::path& output) {
    return ffmpeg_encode_sink(width, height, true, crf, output);
}

AvifSink::~AvifSink() {
    // An abandoned sink: its ffmpeg is stopped and reaped rather than left behind.
    if (!done_) child_ = process::Child{};
    // Comes after the child is dropped: with ffmpeg gone its end of the stderr pipe is closed, and
    // the drain meets the end of its input.
    drain_.reset();
}

// Takes the whole picture in one call, in the layout chosen when the sink was made. For 64 by 64
// that is 16384 bytes as RGBA or 12288 as RGB. The size is computed in 64 bits, so large
// dimensions do not wrap to a small number.
std::expected<void, MediaError> AvifSink::write_frame(std::span<const std::uint8_t> bytes) {
    const std::uint64_t expected =
        std::uint64_t(width_) * height_ * (rgba_ ? 4u : 3u);
    if (bytes.size() != expected) {
        return std::unexpected(
            MediaError::transcode(fmt::format("avif input frame has {} bytes, expected {}", bytes.size(), expected)));
    }
    if (written_) return std::unexpected(MediaError::transcode("avif sink accepts exactly one frame"));
    if (!child_.stdin_pipe()) return std::unexpected(MediaError::transcode("ffmpeg stdin closed"));
    auto w = process::write_all(child_.stdin_pipe().get(), bytes);
    if (!w) {
        return std::unexpected(MediaError::transcode(fmt::format("ffmpeg pipe write failed: {}", w.error().message())));
    }
    // Set only after every byte went out, so after a failed write finish gives up the child
    // instead of waiting for a picture from partial input.
    written_ = true;
    return {};
}

// Can be called once. done_ is set before anything can fail, so a second call is refused and the
// destructor does not touch the child again.
std::expected<void, MediaError> AvifSink::finish() {
    if (done_) return std::unexpected(MediaError::transcode("avif sink already finished"));
    done_ = true;
    if (!written_) {
        child_ = process::Child{};
        drain_.reset();
        return std::unexpected(MediaError::transcode("avif sink finished before a frame was written"));
    }
    auto st = end_ ? child_.wait_until(*end_) : child_.wait();
    std::vector<std::uint8_t> diagnostics;
    if (drain_) {
        // Collected before the status is looked at, so the text is at hand for the failure message
        // and the drain is released on every path below.
        diagnostics = drain_->join();
        drain_.reset();
    }
    // A timeout gets its own message, apart from other failures to wait, because it means ffmpeg
    // was too slow and not that the wait itself broke.
    if (!st && st.error() == std::errc::timed_out)
        return std::unexpected(MediaError::transcode(fmt::format("ffmpeg ({} avif) did not finish in time", encoder_)));
    if (!st) return std::unexpected(MediaError::transcode(fmt::format("ffmpeg wait failed: {}", st.error().message())));
    if (!st->success()) {
        return std::unexpected(MediaError::transcode(
            fmt::format("ffmpeg ({} avif) failed: {}", encoder_, process::lossy_trimmed(diagnostics))));
    }
    return {};
}

std::expected<void, MediaError> encode_avif_still(const image::RgbaImage& image, std::uint32_t crf,
                                                  const fs::path& output) {
    auto sink = ffmpeg_encode_sink(image.width, image.height, true, crf, output);
    if (!sink) return std::unexpected(sink.error());
    // Leaving early destroys the unfinished sink, which stops its ffmpeg.
    if (auto w = sink->write_frame(image.pixels); !w) return std::unexpected(w.error());
    return sink->finish();
}

// ---- AV1 video sink ----

std::expected<std::unique_ptr<FfmpegVideoSink>, std::string> ffmpeg_video_sink_with(const process::Command& ffmpeg,
                                                                                    std::string_view encoder,
                                                                                    const EncodeParams& params,
                                                                                    const fs::path& output) {
    if (encoder.empty()) return std::unexpected(std::string(kVideoNotFound));
    process::Command c = ffmpeg;
    // Raw frames carry neither size nor timing, so -s and -r stand ahead of -i to tell ffmpeg how
    // to cut the byte stream into pictures and how far apart they are. No output format is named,
    // so ffmpeg takes the container from the extension of output.
    c.args({"-y", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgba", "-s",
            size_arg(params.width, params.height), "-r", rate_arg(params), "-i", "-", "-c:v",
            std::string(encoder)})
        .args(quality_args(encoder, params.quality))
        .args(rgb_to_yuv_args())
        .args({"-pix_fmt", "yuv420p"})
        .arg(process::path_arg(output))
        .stdin_to(process::Stdio::Piped)
        .stdout_to(process::Stdio::Null)
        .stderr_to(process::Stdio::Piped);
    auto child = c.spawn();
    if (!child) return std::unexpected(fmt::format("failed to start ffmpeg: {}", child.error().message()));
    std::unique_ptr<FfmpegVideoSink> sink(new FfmpegVideoSink());
    sink->child_ = std::move(*child);
    // Started before the first frame is sent, for the same reason as in the still sink.
    auto drain = transcode::decode::spawn_stderr_drain(std::move(sink->child_.stderr_pipe()));
    if (!drain) return std::unexpected(drain.error().message());
    sink->drain_.emplace(std::move(*drain));
    sink->encoder_ = std::string(encoder);
    return sink;
}

std::expected<std::unique_ptr<FfmpegVideoSink>, std::string> ffmpeg_video_sink(const EncodeParams& params,
                                                                               const fs::path& output) {
    const auto& enc = video_encoder_name();
    if (!enc) return std::unexpected(std::string(kVideoNotFound));
    return ffmpeg_video_sink_with(ffmpeg_command(), *enc, params, output);
}

FfmpegVideoSink::~FfmpegVideoSink() {
    if (!done_) child_ = process::Child{};
    drain_.reset();
}

// rgba must hold exactly one frame of width * height * 4 bytes. ffmpeg splits the stream by byte
// count alone, so a frame of another length would shift every picture after it. The call blocks
// while ffmpeg is behind with its reading.
std::expected<void, std::string> FfmpegVideoSink::send_frame(std::span<const std::uint8_t> rgba) {
    if (done_ || !child_.stdin_pipe()) return std::unexpected(std::string("ffmpeg stdin closed"));
    auto w = process::write_all(child_.stdin_pipe().get(), rgba);
    if (!w) return std::unexpected(fmt::format("ffmpeg pipe write failed: {}", w.error().message()));
    return {};
}

// Unlike the still sink, this one does not ask whether a frame was sent; ffmpeg's exit status
// alone decides.
std::expected<void, std::string> FfmpegVideoSink::finish() {
    if (done_) return std::unexpected(std::string("ffmpeg stdin closed"));
    done_ = true;
    auto st = child_.wait();
    std::vector<std::uint8_t> diagnostics;
    if (drain_) {
        diagnostics = drain_->join();
        drain_.reset();
    }
    if (!st) return std::unexpected(fmt::format("ffmpeg wait failed: {}", st.error().message()));
    if (!st->success()) {
        return std::unexpected(fmt::format("ffmpeg ({}) failed: {}", encoder_, process::lossy_trimmed(diagnostics)));
    }
    return {};
}

std::string FfmpegVideoSink::name() const { return fmt::format("ffmpeg {}", encoder_); }

// Lets ffmpeg do both the decoding and the encoding, so no frame passes through this process, and
// returns when it is done. The result has no sound, because of -an.
std::expected<void, std::string> ffmpeg_transcode_file(const fs::path& input, const fs::path& output,
                                                       const EncodeParams& params) {
    const auto& enc = video_encoder_name();
    if (!enc) return std::unexpected(std::string(kVideoNotFound));
    process::Command c = ffmpeg_command();
    // Here -s and -r follow the input, so they resize the output and change its frame rate, where
    // in the raw video sink they describe what comes in.
    c.args({"-y", "-hide_banner", "-loglevel", "error", "-i"})
        .arg(process::path_arg(input))
        .args({"-c:v", *enc})
        .args(quality_args(*enc, params.quality))
        .args({"-s", size_arg(params.width, params.height), "-r", rate_arg(params), "-pix_fmt", "yuv420p",
               "-an"})
        .arg(process::path_arg(output))
        .stdin_to(process::Stdio::Null);
    auto out = c.output();
    if (!out) return std::unexpected(fmt::format("failed to start ffmpeg: {}", out.error().message()));
    // output() succeeding only means that ffmpeg ran; whether it produced the file is told by its
    // exit status.
    if (!out->status.success()) {
        return std::unexpected(fmt::format("ffmpeg transcode failed: {}", process::lossy_trimmed(out->err)));
    }
    return {};
}

}  // namespace media::video
