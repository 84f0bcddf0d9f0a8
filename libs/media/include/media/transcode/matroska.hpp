#pragma once
// The Matroska writer: EBML header, Segment with Info and Tracks, then SimpleBlocks in Clusters of at
// most 5 seconds that are collected in memory and written whole. Segment size and Duration are patched
// by finish.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/duration.hpp"
#include "media/error.hpp"

namespace media::transcode {

struct EncodedPacket {
    std::vector<std::uint8_t> data;
    Duration pts;  // since the start of the stream
    bool keyframe = false;
};

struct AudioTrackConfig {
    std::vector<std::uint8_t> codec_private;  // the Opus identification header
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

inline constexpr std::size_t kMaxBlockBytes = 67108864;

// "1.5s", "40ms", "3µs", "7ns": the compact notation of times in error texts.
std::string compact_duration(Duration d);

// Milliseconds of a time (the file's time base): seconds × 1000 + nanoseconds / 10^6.
std::uint64_t millis(Duration d);

// EBML building blocks.
std::vector<std::uint8_t> ebml_header();
// Shortest big-endian form, at least one byte.
std::vector<std::uint8_t> ebml_uint(std::uint64_t v);
// Appends an element ID (marker bits included) and the shortest size form of the given content size.
void ebml_id_size(std::vector<std::uint8_t>& out, std::uint32_t id, std::uint64_t size);
std::vector<std::uint8_t> ebml_element(std::uint32_t id, std::span<const std::uint8_t> content);
// The fixed 8-byte size form of sizes patched later: 0x01 and the value in 7 big-endian bytes.
std::array<std::uint8_t, 8> ebml_size8(std::uint64_t v);
MediaError io_error(const std::filesystem::path& path, int err);

class MatroskaWriter {
public:
    MatroskaWriter(MatroskaWriter&& o) noexcept;
    MatroskaWriter& operator=(MatroskaWriter&&) = delete;
    MatroskaWriter(const MatroskaWriter&) = delete;
    // A writer dropped without finish leaves the written clusters under a Segment of unknown size.
    ~MatroskaWriter();

    std::expected<void, MediaError> write_video(const EncodedPacket& packet);
    std::expected<void, MediaError> write_audio(const EncodedPacket& packet);
    // Appends one block of the track (1 video, 2 audio) without the ordering checks.
    std::expected<void, MediaError> write_block(std::uint8_t track, const EncodedPacket& packet, bool key);
    std::expected<void, MediaError> flush_cluster();
    // Completes the file; the writer is spent afterwards, whatever the result.
    std::expected<void, MediaError> finish() &&;

private:
    friend std::expected<MatroskaWriter, MediaError> write_matroska_header(
        const std::filesystem::path&, std::uint32_t, std::uint32_t, std::optional<std::span<const std::uint8_t>>,
        const std::optional<AudioTrackConfig>&);
    MatroskaWriter() = default;

    Duration cluster_start_;
    std::optional<std::vector<std::uint8_t>> cluster_;
    Duration last_video_;
    Duration last_audio_;
    int fd_ = -1;
    std::uint64_t segment_size_offset_ = 0;
    std::uint64_t duration_offset_ = 0;
    bool has_audio_ = false;
};

std::expected<MatroskaWriter, MediaError> write_matroska_header(
    const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
    std::optional<std::span<const std::uint8_t>> av1_config, const std::optional<AudioTrackConfig>& audio);

}  // namespace media::transcode
