/*
 * Finds a video's size, frame rate, length and rotation by running ffprobe and reading its
 * key=value lines or, when ffprobe can't be found, by reading the stream line that ffmpeg prints
 * about its input. Both routes first check the demuxer's name and refuse inputs that only list
 * other files. The text helpers return views into the program's output, so that text must outlive
 * them. The number parsers turn malformed text into an empty optional, and the callers decide
 * whether that means a default, a fallback or an error.
 */
#include "media/video/probe.hpp"

#include <encoding/utf8.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "media/video/programs.hpp"

namespace media::video {

namespace {

// from_chars takes no leading plus, so one is dropped first. The whole text must be a number:
// "25x" gives nothing. "inf" and "nan" do parse, so callers that need a finite value must check.
std::optional<double> parse_f64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// A minus sign, trailing characters and values too large for T all give nothing, as does "N/A".
template <class T>
std::optional<T> parse_uint(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Splits a fraction such as "30000/1001" into 30000 and 1001 without dividing. "0/0" comes back as
// a pair of zeros, so callers check both parts before they divide.
std::optional<std::pair<double, double>> parse_rate(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    auto slash = text->find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto n = parse_f64(text->substr(0, slash));
    auto d = parse_f64(text->substr(slash + 1));
    if (!n || !d) return std::nullopt;
    return std::pair{*n, *d};
}

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// Calls f on each line until it returns true. A last line without a newline is still visited,
// while a final newline adds no empty line: "a\r\nb\n" gives "a" and "b".
template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (f(line)) return;
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

// Demuxers whose input is a list of other files or addresses (a playlist, a concatenation script, a
// manifest, a session description) and not pictures of its own. Any file may be such a text under
// a video's name, and ffmpeg would read the files it names, e.g. a video elsewhere in the user's
// home, whose frames would then be taken for this file's.
bool names_other_inputs(std::string_view format_names) {
    static constexpr std::string_view kRefused[] = {"hls",  "applehttp", "concat", "dash", "imf",
                                                    "sdp",  "rtp",       "rtsp",   "sap",  "webm_dash_manifest"};
    // A demuxer may carry several names, as in "mov,mp4,m4a"; one refused name among them is
    // enough. Names must match whole, so a longer name that merely contains "rtp" passes.
    for (;;) {
        auto comma = format_names.find(',');
        const std::string_view name = trim(format_names.substr(0, comma));
        for (auto refused : kRefused)
            if (name == refused) return true;
        if (comma == std::string_view::npos) return false;
        format_names.remove_prefix(comma + 1);
    }
}

// The demuxer that ffmpeg names on its input line: "Input #0, hls, from '...':".
std::optional<std::string_view> ffmpeg_input_format(std::string_view text) {
    std::optional<std::string_view> found;
    for_each_line(text, [&](std::string_view line) {
        constexpr std::string_view kHead = "Input #0, ";
        if (!line.starts_with(kHead)) return false;
        line.remove_prefix(kHead.size());
        // The first ", from " ends the format list, so the same words inside a file name don't
        // matter.
        auto end = line.find(", from ");
        if (end != std::string_view::npos) found = line.substr(0, end);
        // Stops at the first input line even when no format was found in it, so later text can't
        // supply one.
        return true;
    });
    return found;
}

}  // namespace

// The '=' right after the key keeps "width" from matching "widths=1". The first match wins, and an
// empty value is returned as an empty view, not as absent.
std::optional<std::string_view> probe_value(std::string_view text, std::string_view key) {
    std::optional<std::string_view> found;
    for_each_line(text, [&](std::string_view line) {
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            found = line.substr(key.size() + 1);
            return true;
        }
        return false;
    });
    return found;
}

// Half turns fold away: 270 and -90 both reduce to 90 and count, while 180 reduces to 0 and
// doesn't. Angles less than one degree off, such as 89.5, still count.
bool quarter_turned(double rotation_degrees) {
    if (!std::isfinite(rotation_degrees)) return false;
    const double a = std::fmod(std::fabs(rotation_degrees), 180.0);
    return std::fabs(a - 90.0) < 1.0;
}

VideoInfo parse_ffprobe_output(std::string_view text) {
    VideoInfo info;
    if (auto base = parse_rate(probe_value(text, "r_frame_rate")); base && base->first > 0 && base->second > 0)
        info.nominal_fps = base->first / base->second;
    // The average rate is preferred, but one below 1 fps or given as "0/0" falls back to the base
    // rate. "30000/1001" gives about 29.97.
    if (auto avg = parse_rate(probe_value(text, "avg_frame_rate"));
        avg && avg->first > 0 && avg->second > 0 && avg->first / avg->second >= 1.0) {
        info.fps = avg->first / avg->second;
    } else if (auto base = parse_rate(probe_value(text, "r_frame_rate")); base && base->first > 0 && base->second > 0) {
        info.fps = base->first / base->second;
    }
    if (auto w = probe_value(text, "width")) info.width = parse_uint<std::uint32_t>(*w).value_or(0);
    if (auto h = probe_value(text, "height")) info.height = parse_uint<std::uint32_t>(*h).value_or(0);
    if (auto n = probe_value(text, "nb_frames")) info.frames = parse_uint<std::uint64_t>(*n);
    if (auto r = probe_value(text, "rotation")) {
        if (auto deg = parse_f64(*r); deg && std::isfinite(*deg)) info.rotation = *deg;
    }
    if (auto d = probe_value(text, "duration")) {
        if (auto secs = parse_f64(*d)) info.duration = Duration::from_secs_f64(*secs);
    }
    return info;
}

std::expected<VideoInfo, MediaError> parse_ffmpeg_stream_line(std::string_view text, const std::filesystem::path& path) {
    std::optional<std::string_view> video_line;
    // Only a stream line counts: the file's name and its tags (a title, a handler name) are printed
    // above or among the streams and may hold "Video:" and a size of their own.
    for_each_line(text, [&](std::string_view line) {
        if (trim(line).starts_with("Stream") && line.find("Video:") != std::string_view::npos) {
            video_line = line;
            return true;
        }
        return false;
    });
    if (!video_line) return std::unexpected(MediaError::unsupported_format());

    VideoInfo info;
    std::string_view rest = *video_line;
    auto is_sep = [](char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    for (;;) {
        std::size_t i = 0;
        while (i < rest.size() && !is_sep(rest[i])) ++i;
        std::string_view token = trim(rest.substr(0, i));
        bool sized = false;
        // "1280x720" splits at the x into 1280 and 720. Both sides must be whole numbers, so a
        // codec tag such as "0x31637661)" fails on its bracket. A later match replaces an earlier
        // one.
        if (auto x = token.find('x'); x != std::string_view::npos) {
            auto w = parse_uint<std::uint32_t>(token.substr(0, x));
            auto h = parse_uint<std::uint32_t>(token.substr(x + 1));
            if (w && h) {
                info.width = *w;
                info.height = *h;
                sized = true;
            }
        }
        if (!sized && token.size() > 2 && token.ends_with("fps")) {
            if (auto f = parse_f64(trim(token.substr(0, token.size() - 3)))) info.fps = *f;
        }
        if (i >= rest.size()) break;
        rest.remove_prefix(i + 1);
    }
    if (info.width != 0 && info.height != 0) return info;
    return std::unexpected(
        MediaError::transcode(fmt::format("could not parse video dimensions for {}", path.string())));
}

// Tries ffprobe and turns to ffmpeg only when the ffprobe program can't be found; a timeout,
// another start failure or a failing exit is returned as an error.
std::expected<VideoInfo, MediaError> probe_video_with(const std::filesystem::path& path,
                                                      const process::Command& ffprobe,
                                                      const process::Command& ffmpeg,
                                                      std::chrono::milliseconds deadline) {
    auto too_long = [&](std::string_view program) {
        return MediaError::transcode(fmt::format("{} did not finish within {} ms for {}", program, deadline.count(),
                                                 path.string()));
    };
    process::Command probe = ffprobe;
    // Only the first video stream is asked for, and without section wrappers the output is the
    // bare key=value lines that probe_value() expects. format_name is there for the check on
    // listing demuxers.
    probe.args({"-v", "error", "-select_streams", "v:0", "-show_entries",
                "stream=width,height,avg_frame_rate,r_frame_rate,nb_frames:stream_side_data=rotation:format=duration,format_name", "-of",
                "default=noprint_wrappers=1"})
        .arg(process::path_arg(path))
        .stdin_to(process::Stdio::Null)
        .deadline(deadline)
        .memory_limit(probe_memory_limit());
    auto out = probe.output();
    if (out) {
        if (!out->status.success()) {
            return std::unexpected(
                MediaError::transcode(fmt::format("ffprobe failed: {}", process::lossy_trimmed(out->err))));
        }
        const std::string text = encoding::utf8::lossy(out->out);
        if (auto format = probe_value(text, "format_name"); format && names_other_inputs(*format))
            return std::unexpected(MediaError::unsupported_format());
        return parse_ffprobe_output(text);
    }
    if (out.error() == std::errc::timed_out) return std::unexpected(too_long("ffprobe"));
    if (out.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected(
            MediaError::transcode(fmt::format("failed to start ffprobe: {}", out.error().message())));
    }

    // No ffprobe: read the stream line that ffmpeg prints about its input.
    process::Command fallback = ffmpeg;
    fallback.args({"-hide_banner", "-i"})
        .arg(process::path_arg(path))
        .stdin_to(process::Stdio::Null)
        .deadline(deadline)
        .memory_limit(probe_memory_limit());
    auto fb = fallback.output();
    if (!fb && fb.error() == std::errc::timed_out) return std::unexpected(too_long("ffmpeg"));
    if (!fb) {
        return std::unexpected(MediaError::transcode(fmt::format("failed to start ffmpeg: {}", fb.error().message())));
    }
    // Without an output file ffmpeg prints its input's details to standard error and exits with a
    // failure, so the exit status is not checked.
    const std::string text = encoding::utf8::lossy(fb->err);
    if (auto format = ffmpeg_input_format(text); format && names_other_inputs(*format))
        return std::unexpected(MediaError::unsupported_format());
    return parse_ffmpeg_stream_line(text, path);
}

std::expected<VideoInfo, MediaError> probe_video(const std::filesystem::path& path) {
    return probe_video_with(path, ffprobe_command(), ffmpeg_command());
}

}  // namespace media::video
