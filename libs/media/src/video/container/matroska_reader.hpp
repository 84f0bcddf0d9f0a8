#pragma once
// Reading frames from a Matroska (or WebM) file: tracks from the head, then blocks cluster by cluster.
// Clusters of unknown size and Xiph, EBML and fixed lacing are understood.

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "video/container/file_reader.hpp"

namespace media::video::container {

struct MkvTrack {
    std::uint64_t number = 0;
    std::uint64_t type = 0;
    std::string codec_id;
    std::optional<std::vector<std::uint8_t>> codec_private;
    bool has_video = false;
    std::uint64_t width = 0, height = 0;
};

struct MkvFrame {
    std::uint64_t track = 0;
    std::int64_t timestamp = 0;  // in timestamp-scale units
    bool keyframe = false;
    std::vector<std::uint8_t> data;
    std::uint64_t size = 0;  // the frame's size (data is left empty for an oversized frame)
};

class MatroskaReader {
public:
    // Reads the head; the frames are read on demand.
    static std::expected<MatroskaReader, std::string> open(FileReader file, std::uint64_t frame_limit);

    const std::vector<MkvTrack>& tracks() const { return tracks_; }
    std::uint64_t timestamp_scale() const { return scale_; }
    // The next frame of the given track; nothing at the end. A frame above the limit comes with its
    // size and no data.
    std::expected<std::optional<MkvFrame>, std::string> next_frame(std::uint64_t track);
    // Back to the first cluster.
    void rewind();

private:
    explicit MatroskaReader(FileReader file) : file_(std::move(file)) {}
    struct RawHead;
    std::expected<std::optional<RawHead>, std::string> head_at(std::uint64_t pos);
    std::expected<std::vector<std::uint8_t>, std::string> load(std::uint64_t pos, std::uint64_t size);
    std::expected<void, std::string> read_tracks(const std::vector<std::uint8_t>& content);
    std::expected<void, std::string> take_block(const std::vector<std::uint8_t>& block, bool simple, bool has_reference,
                                                std::uint64_t track);

    FileReader file_;
    std::uint64_t file_size_ = 0;
    std::uint64_t segment_end_ = 0;
    std::uint64_t first_cluster_ = 0;
    std::uint64_t pos_ = 0;
    std::int64_t cluster_time_ = 0;
    std::uint64_t scale_ = 1000000;
    std::uint64_t limit_ = 0;
    std::vector<MkvTrack> tracks_;
    std::deque<MkvFrame> pending_;
};

}  // namespace media::video::container
