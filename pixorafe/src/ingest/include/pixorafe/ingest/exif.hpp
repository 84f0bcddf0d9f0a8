#pragma once
// EXIF of the primary image: the TIFF structure found inside TIFF, JPEG, PNG, HEIF/AVIF and WebP files,
// its typed fields, and the metadata that the import takes from them.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pixorafe/ingest/metadata.hpp"

namespace pixorafe::ingest::exif {

enum class FieldType : std::uint16_t {
    Byte = 1,
    Ascii = 2,
    Short = 3,
    Long = 4,
    Rational = 5,
    SByte = 6,
    Undefined = 7,
    SShort = 8,
    SLong = 9,
    SRational = 10,
    Float = 11,
    Double = 12,
};

struct Rational {
    std::uint32_t num = 0;
    std::uint32_t denom = 0;
};

struct SRational {
    std::int32_t num = 0;
    std::int32_t denom = 0;
};

// One field of a directory with its values decoded by type.
struct Field {
    std::uint16_t tag = 0;
    FieldType type = FieldType::Undefined;
    // Ascii: the NUL-separated strings (a trailing NUL ends the last one).
    std::vector<std::string> strings;
    // Byte, Short, Long.
    std::vector<std::uint32_t> numbers;
    // Rational.
    std::vector<Rational> rationals;
    // SRational.
    std::vector<SRational> srationals;
};

// The three directories of the primary image that the import reads.
struct ExifData {
    std::map<std::uint16_t, Field> ifd0;
    std::map<std::uint16_t, Field> exif;
    std::map<std::uint16_t, Field> gps;
};

namespace tag {
inline constexpr std::uint16_t ImageWidth = 0x0100;
inline constexpr std::uint16_t ImageLength = 0x0101;
inline constexpr std::uint16_t Make = 0x010F;
inline constexpr std::uint16_t Model = 0x0110;
inline constexpr std::uint16_t Orientation = 0x0112;
inline constexpr std::uint16_t ExifIfdPointer = 0x8769;
inline constexpr std::uint16_t GpsIfdPointer = 0x8825;
inline constexpr std::uint16_t DateTimeOriginal = 0x9003;
inline constexpr std::uint16_t OffsetTimeOriginal = 0x9011;
inline constexpr std::uint16_t PixelXDimension = 0xA002;
inline constexpr std::uint16_t PixelYDimension = 0xA003;
inline constexpr std::uint16_t GpsLatitudeRef = 1;
inline constexpr std::uint16_t GpsLatitude = 2;
inline constexpr std::uint16_t GpsLongitudeRef = 3;
inline constexpr std::uint16_t GpsLongitude = 4;
}  // namespace tag

// The TIFF structure ("II*\0" or "MM\0*" header) inside a file's bytes, when its container is
// recognised and holds one.
std::optional<std::span<const std::uint8_t>> find_tiff_block(std::span<const std::uint8_t> bytes);
// Parses the primary image's directories; nothing when the structure is malformed.
std::optional<ExifData> parse_tiff(std::span<const std::uint8_t> tiff);
// find_tiff_block then parse_tiff.
std::optional<ExifData> read_exif_data(std::span<const std::uint8_t> bytes);

// The field's first string, valid UTF-8, trimmed; nothing when not Ascii, empty or invalid.
std::optional<std::string> ascii_text(const Field& field);
// The first value of a Byte, Short or Long field.
std::optional<std::uint32_t> field_number(const Field& field);

// "+HH:MM" / "-HH:MM" to minutes east of UTC.
std::optional<std::int32_t> parse_offset(std::string_view text);
// "YYYY:MM:DD HH:MM:SS" as seconds since the epoch, the wall clock taken as UTC.
std::optional<std::int64_t> parse_datetime(std::string_view text);

// The metadata of a file: EXIF, then the sidecar, then the fallback time. Never fails.
ImportMetadata read_exif(std::span<const std::uint8_t> bytes, const std::optional<TakeoutSidecar>& sidecar,
                         std::int64_t fallback_time);

}  // namespace pixorafe::ingest::exif
