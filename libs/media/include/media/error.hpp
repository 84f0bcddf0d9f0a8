#pragma once
// The media library's error value: one kind and its payload, shown with a fixed text.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace media {

class MediaError {
public:
    enum class Kind : std::uint8_t {
        UnsupportedFormat = 0,
        Dimensions,
        DecodedSize,
        Malformed,
        Io,
        Png,
        Jpeg,
        Gif,
        Demux,
        NoAv1Track,
        Av1Decode,
        UnsupportedPixelFormat,
        AudioDecode,
        NoAudioTrack,
        AudioOutput,
        Av1Encode,
        Transcode,
    };

    static MediaError unsupported_format();
    static MediaError dimensions(std::uint32_t width, std::uint32_t height, std::uint32_t limit);
    static MediaError decoded_size(std::uint64_t size, std::uint64_t limit);
    static MediaError malformed(std::string what);
    static MediaError io(const std::filesystem::path& path, std::string error);
    static MediaError png(std::string text);
    static MediaError jpeg(std::string text);
    static MediaError gif(std::string text);
    static MediaError demux(std::string text);
    static MediaError no_av1_track();
    static MediaError av1_decode(std::string text);
    static MediaError unsupported_pixel_format(std::string text);
    static MediaError audio_decode(std::string text);
    static MediaError no_audio_track();
    static MediaError audio_output(std::string text);
    static MediaError av1_encode(std::string text);
    static MediaError transcode(std::string text);

    Kind kind() const { return kind_; }
    // The text payload (kinds with a text), the path's display text (Io), else empty.
    const std::string& text() const { return text_; }
    // The system error of an Io value.
    const std::string& io_error() const { return detail_; }
    // Dimensions: width, height, limit. DecodedSize: size, limit.
    std::uint64_t number(int i) const { return numbers_[i]; }

    // Appends the display text to out.
    void fmt(std::string& out) const;
    std::string message() const;

    friend bool operator==(const MediaError&, const MediaError&) = default;

private:
    explicit MediaError(Kind k) : kind_(k) {}
    Kind kind_;
    std::string text_;
    std::string detail_;
    std::uint64_t numbers_[3] = {0, 0, 0};
};

}  // namespace media

template <>
struct fmt::formatter<media::MediaError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const media::MediaError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
