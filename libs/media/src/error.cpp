/*
 * Builds MediaError values, turns them into messages, and converts floating-point seconds to a
 * Duration. Each factory sets a kind and fills only the fields that kind needs, and fmt later
 * reads those same fields back by kind. A factory and its case in fmt therefore have to change
 * together.
 */
#include "media/error.hpp"

#include <cmath>

#include "media/duration.hpp"

namespace media {


// Defines one factory for a kind whose only payload is a text: fn is the method's name and K the
// Kind it sets. The text is moved in, and fmt puts the kind's fixed wording in front of it.
#define MEDIA_TEXT_KIND(fn, K)                      \
    MediaError MediaError::fn(std::string text) {   \
        MediaError e(Kind::K);                      \
        e.text_ = std::move(text);                  \
        return e;                                   \
    }

MEDIA_TEXT_KIND(malformed, Malformed)
MEDIA_TEXT_KIND(png, Png)
MEDIA_TEXT_KIND(jpeg, Jpeg)
MEDIA_TEXT_KIND(gif, Gif)
MEDIA_TEXT_KIND(demux, Demux)
MEDIA_TEXT_KIND(av1_decode, Av1Decode)
MEDIA_TEXT_KIND(unsupported_pixel_format, UnsupportedPixelFormat)
MEDIA_TEXT_KIND(audio_decode, AudioDecode)
MEDIA_TEXT_KIND(audio_output, AudioOutput)
MEDIA_TEXT_KIND(av1_encode, Av1Encode)
MEDIA_TEXT_KIND(transcode, Transcode)
#undef MEDIA_TEXT_KIND

MediaError MediaError::unsupported_format() { return MediaError(Kind::UnsupportedFormat); }
MediaError MediaError::no_av1_track() { return MediaError(Kind::NoAv1Track); }
MediaError MediaError::no_audio_track() { return MediaError(Kind::NoAudioTrack); }

// fmt reads these slots by position. The single limit applies to both sides and is printed twice:
// 70000, 10 and 16384 read "dimensions 70000x10 exceed the 16384x16384 limit".
MediaError MediaError::dimensions(std::uint32_t width, std::uint32_t height, std::uint32_t limit) {
    MediaError e(Kind::Dimensions);
    e.numbers_[0] = width;
    e.numbers_[1] = height;
    e.numbers_[2] = limit;
    return e;
}

// The same slots hold other things here: the size in 0 and the limit in 1.
MediaError MediaError::decoded_size(std::uint64_t size, std::uint64_t limit) {
    MediaError e(Kind::DecodedSize);
    e.numbers_[0] = size;
    e.numbers_[1] = limit;
    return e;
}

// The only factory that fills detail_: text_ names the path and detail_ the reason for the
// failure.
MediaError MediaError::io(const std::filesystem::path& path, std::string error) {
    MediaError e(Kind::Io);
    e.text_ = path.string();
    e.detail_ = std::move(error);
    return e;
}

// Appends to out without clearing it. Inside this method fmt:: still means the library, because a
// name in front of :: is looked up without regard to functions.
void MediaError::fmt(std::string& out) const {
    auto it = std::back_inserter(out);
    // There is no default case, so a kind without a case of its own would give an empty message.
    switch (kind_) {
        case Kind::UnsupportedFormat: out += "unknown or unsupported media format"; break;
        case Kind::Dimensions:
            fmt::format_to(it, "dimensions {}x{} exceed the {}x{} limit", numbers_[0], numbers_[1], numbers_[2],
                           numbers_[2]);
            break;
        case Kind::DecodedSize:
            fmt::format_to(it, "decoded size {} bytes exceeds the {} byte limit", numbers_[0], numbers_[1]);
            break;
        case Kind::Malformed: fmt::format_to(it, "malformed {}", text_); break;
        case Kind::Io: fmt::format_to(it, "io error on {}: {}", text_, detail_); break;
        case Kind::Png: fmt::format_to(it, "png decode failed: {}", text_); break;
        case Kind::Jpeg: fmt::format_to(it, "jpeg decode failed: {}", text_); break;
        case Kind::Gif: fmt::format_to(it, "gif decode failed: {}", text_); break;
        case Kind::Demux: fmt::format_to(it, "container demux failed: {}", text_); break;
        case Kind::NoAv1Track: out += "no AV1 video track found (only AV1 video is supported)"; break;
        case Kind::Av1Decode: fmt::format_to(it, "av1 decode failed: {}", text_); break;
        case Kind::UnsupportedPixelFormat: fmt::format_to(it, "unsupported pixel format: {}", text_); break;
        case Kind::AudioDecode: fmt::format_to(it, "audio decode failed: {}", text_); break;
        case Kind::NoAudioTrack: out += "no decodable audio track found"; break;
        case Kind::AudioOutput: fmt::format_to(it, "audio output failed: {}", text_); break;
        case Kind::Av1Encode: fmt::format_to(it, "av1 encode failed: {}", text_); break;
        case Kind::Transcode: fmt::format_to(it, "transcode failed: {}", text_); break;
    }
}

std::string MediaError::message() const {
    std::string s;
    fmt(s);
    return s;
}

std::optional<Duration> Duration::from_secs_f64(double secs) {
    if (!std::isfinite(secs) || secs < 0.0) return std::nullopt;
    double whole = std::floor(secs);
    // 2^64 is exactly representable; anything at or above it does not fit.
    if (whole >= 18446744073709551616.0) return std::nullopt;
    auto s = static_cast<std::uint64_t>(whole);
    double frac = secs - whole;
    auto ns = static_cast<std::uint64_t>(std::llround(frac * 1e9));
    // Rounding can fill up the second: a fraction of 0.9999999996 rounds to 1,000,000,000 ns,
    // which is carried over so that nanos stays below one second.
    if (ns >= 1'000'000'000u) {
        if (s == UINT64_MAX) return std::nullopt;
        ++s;
        ns -= 1'000'000'000u;
    }
    return Duration{s, static_cast<std::uint32_t>(ns)};
}

}  // namespace media
