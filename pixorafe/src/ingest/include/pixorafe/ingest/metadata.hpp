#pragma once
// What the import knows of a picture besides its pixels: capture time, offset, position, camera and
// orientation, from EXIF and from a Google Takeout JSON sidecar.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pixorafe/ingest/error.hpp"

namespace pixorafe::ingest {

struct TakeoutTime {
    std::optional<std::string> timestamp;
    friend bool operator==(const TakeoutTime&, const TakeoutTime&) = default;
};

struct TakeoutGeo {
    std::optional<double> latitude;
    std::optional<double> longitude;
    friend bool operator==(const TakeoutGeo&, const TakeoutGeo&) = default;
};

struct TakeoutSidecar {
    std::optional<TakeoutTime> photoTakenTime;
    std::optional<TakeoutGeo> geoData;
    friend bool operator==(const TakeoutSidecar&, const TakeoutSidecar&) = default;
};

struct ImportMetadata {
    std::optional<double> lat;
    std::optional<double> lon;
    std::optional<std::string> camera;
    std::optional<std::int32_t> tz_offset_min;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::int64_t taken_at = 0;
    bool mirror = false;
    std::uint8_t quarter_turns = 0;
    std::uint8_t orientation = 1;
    friend bool operator==(const ImportMetadata&, const ImportMetadata&) = default;
};

// EXIF orientation 1..8 as (mirror, clockwise quarter turns); other values count as 1.
std::pair<bool, std::uint8_t> orientation_transform(std::uint32_t orientation);

// The sidecar JSON of bytes in memory; ImportError::Exif "takeout json: {}" when it does not parse.
std::expected<TakeoutSidecar, ImportError> parse_takeout_sidecar(std::span<const std::uint8_t> bytes);
std::expected<TakeoutSidecar, ImportError> parse_takeout_sidecar(std::string_view text);
// The sidecar JSON read from an open file descriptor, parsed while it is read. The error text
// is the JSON reader's message alone.
std::expected<TakeoutSidecar, std::string> parse_takeout_sidecar_fd(int fd);

// The "timestamp" text as signed decimal seconds.
std::optional<std::int64_t> sidecar_timestamp(const TakeoutSidecar& sidecar);

// The paths tried for the sidecar of a single file: "<path>.json", then "<stem>.json" beside it;
// then, for a numbered copy "IMG(1).jpg", "IMG.jpg(1).json", and for an edited copy
// "IMG-edited.jpg", its original's "IMG.jpg.json" and "IMG.json".
std::vector<std::filesystem::path> sidecar_paths(const std::filesystem::path& path);
// The sidecar beside a file on disk, nothing when there is none.
std::expected<std::optional<TakeoutSidecar>, ImportError> read_takeout_sidecar(const std::filesystem::path& path);

// The file's last-write time in whole seconds since the epoch, 0 before the epoch or when unreadable.
std::int64_t file_mtime_seconds(const std::filesystem::path& path);

// The metadata of a stored file: its sidecar, then EXIF with its last-write time as fallback.
std::expected<ImportMetadata, ImportError> read_metadata(const std::filesystem::path& path,
                                                         std::span<const std::uint8_t> bytes);
std::expected<ImportMetadata, ImportError> read_metadata_with_sidecar(const std::filesystem::path& path,
                                                                      std::span<const std::uint8_t> bytes,
                                                                      const std::optional<TakeoutSidecar>& sidecar);

}  // namespace pixorafe::ingest
