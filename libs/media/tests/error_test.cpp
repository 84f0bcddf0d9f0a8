/*
 * Pins the wording and kind of media errors, which other code and tests compare as exact strings.
 * A table pairs errors built by the factory functions with their expected kind and text, and one
 * loop checks them through both message() and fmt formatting. A second test covers fmt(), which
 * writes into a string the caller already holds.
 */
#include "media/error.hpp"

#include <gtest/gtest.h>

using media::MediaError;

TEST(MediaError, EveryKindShowsItsFixedText) {
    struct Case {
        MediaError error;
        MediaError::Kind kind;
        const char* text;
    };
    // The dimensions factory takes width, height and one limit, which the text shows for both
    // sides: 9000, 600, 8192 gives "9000x600" and "8192x8192".
    const Case cases[] = {
        {MediaError::unsupported_format(), MediaError::Kind::UnsupportedFormat, "unknown or unsupported media format"},
        {MediaError::dimensions(9000, 600, 8192), MediaError::Kind::Dimensions,
         "dimensions 9000x600 exceed the 8192x8192 limit"},
        {MediaError::decoded_size(70000000, 67108864), MediaError::Kind::DecodedSize,
         "decoded size 70000000 bytes exceeds the 67108864 byte limit"},
        {MediaError::malformed("avif: no meta box"), MediaError::Kind::Malformed, "malformed avif: no meta box"},
        {MediaError::io("/x/y.mkv", "No such file or directory"), MediaError::Kind::Io,
         "io error on /x/y.mkv: No such file or directory"},
        {MediaError::png("bad"), MediaError::Kind::Png, "png decode failed: bad"},
        {MediaError::jpeg("bad"), MediaError::Kind::Jpeg, "jpeg decode failed: bad"},
        {MediaError::gif("bad"), MediaError::Kind::Gif, "gif decode failed: bad"},
        {MediaError::demux("bad"), MediaError::Kind::Demux, "container demux failed: bad"},
        {MediaError::no_av1_track(), MediaError::Kind::NoAv1Track,
         "no AV1 video track found (only AV1 video is supported)"},
        {MediaError::av1_decode("bad"), MediaError::Kind::Av1Decode, "av1 decode failed: bad"},
        {MediaError::unsupported_pixel_format("layout 4"), MediaError::Kind::UnsupportedPixelFormat,
         "unsupported pixel format: layout 4"},
        {MediaError::audio_decode("bad"), MediaError::Kind::AudioDecode, "audio decode failed: bad"},
        {MediaError::no_audio_track(), MediaError::Kind::NoAudioTrack, "no decodable audio track found"},
        {MediaError::audio_output("bad"), MediaError::Kind::AudioOutput, "audio output failed: bad"},
        {MediaError::av1_encode("bad"), MediaError::Kind::Av1Encode, "av1 encode failed: bad"},
        {MediaError::transcode("ffmpeg stdout not piped"), MediaError::Kind::Transcode,
         "transcode failed: ffmpeg stdout not piped"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.message(), c.text);
        // The std::string is needed because two char pointers cannot be added.
        EXPECT_EQ(fmt::format("media: {}", c.error), std::string("media: ") + c.text);
    }
    // The last of the table's 17 rows; counting from zero without gaps, its value is 16, so a kind
    // inserted earlier would shift it.
    EXPECT_EQ(static_cast<int>(MediaError::Kind::Transcode), 16);
}

TEST(MediaError, FmtAppendsToWhatIsThere) {
    std::string out = "x: ";
    // 1x2 is within the limit of 3, yet the text says "exceed": the factory does not check its
    // numbers.
    MediaError::dimensions(1, 2, 3).fmt(out);
    EXPECT_EQ(out, "x: dimensions 1x2 exceed the 3x3 limit");
}
