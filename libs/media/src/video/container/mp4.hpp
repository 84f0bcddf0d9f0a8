#pragma once
// The MP4 box reader of the video source: the movie box's AV1 track as a sample table.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/duration.hpp"

namespace media::video::container {

inline constexpr std::uint64_t kMaxBoxBytes = 67108864;

struct Mp4Sample {
    Duration pts;  // composition time
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    bool keyframe = false;
};

struct Mp4Track {
    std::uint32_t width = 0, height = 0;
    std::optional<std::vector<std::uint8_t>> codec_private;
    std::optional<Duration> duration;
    std::vector<Mp4Sample> samples;  // those lying wholly inside the file
};

struct Mp4Movie {
    std::uint64_t file_size = 0;
    bool has_ftyp = false;
    bool has_moov = false;
    std::optional<Mp4Track> av1;  // the first track whose sample entry begins with "av01"
};

// Reads up to out.size() bytes at an offset; fewer only at the end.
using ReadAt = std::function<std::expected<std::size_t, std::string>(std::uint64_t, std::span<std::uint8_t>)>;

// Walks the top-level boxes of total bytes; fails on a box running past them.
// Samples ending beyond file_size (that of the real file) are left out of the table.
std::expected<Mp4Movie, std::string> read_mp4(const ReadAt& read_at, std::uint64_t total, std::uint64_t file_size);

}  // namespace media::video::container
