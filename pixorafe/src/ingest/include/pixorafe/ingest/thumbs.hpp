#pragma once
// Derived images of an imported picture: the placeholder (ThumbHash), a thumbnail and a preview as AVIF
// stills, the full-size AVIF rendition, all of the picture turned upright.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "media/image.hpp"
#include "pixorafe/ingest/error.hpp"
#include "pixorafe/sync/blobcache/edges.hpp"

namespace pixorafe::ingest::thumbs {

inline constexpr std::uint32_t PLACEHOLDER_EDGE = 100;
// The screens decode no larger thumbnail or preview than these.
inline constexpr std::uint32_t THUMB_EDGE = sync::blobcache::THUMB_MAX_EDGE;
inline constexpr std::uint32_t PREVIEW_EDGE = sync::blobcache::PREVIEW_MAX_EDGE;
inline constexpr std::uint32_t THUMB_CRF = 40;
inline constexpr std::uint32_t PREVIEW_CRF = 32;
inline constexpr std::uint32_t FULL_CRF = 28;

// The name of the scratch folder (inside the per-user private temporary directory).
inline constexpr std::string_view SCRATCH_DIR = "pixorafe-ingest-scratch";

using media::image::RgbaImage;

// The picture being worked on: its display path, and the file on disk when there is one. An archive
// entry held in memory has no file; it is never handed to ffmpeg. A picture too large to hold in memory
// is decoded from its file by ffmpeg alone (`large`: the bytes given are only its head).
struct PictureRef {
    std::string display;
    std::optional<std::filesystem::path> file;
    bool large = false;

    static PictureRef on_disk(const std::filesystem::path& path) { return {path.string(), path}; }
    static PictureRef archive_entry(std::string display) { return {std::move(display), std::nullopt}; }
    static PictureRef large_file(std::string display, std::filesystem::path file) {
        return {std::move(display), std::move(file), true};
    }
};

struct Thumbnails {
    std::string placehash;
    std::optional<std::vector<std::uint8_t>> thumb;
    std::optional<std::vector<std::uint8_t>> preview;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

std::expected<Thumbnails, ImportError> make_thumbnails(const PictureRef& path, std::span<const std::uint8_t> bytes,
                                                       std::uint8_t mirror, std::uint8_t quarter_turns);

// Nothing when ffmpeg has no AVIF encoder; else the full-size AVIF and its SHA-256 hex.
std::expected<std::optional<std::pair<std::vector<std::uint8_t>, std::string>>, ImportError> full_size_avif(
    const PictureRef& path, std::span<const std::uint8_t> bytes, std::uint8_t mirror, std::uint8_t quarter_turns);

// The first picture of a file: the still decoder, else (for a file on disk) the first frame through ffmpeg.
std::expected<RgbaImage, ImportError> video_frame(const PictureRef& path, std::span<const std::uint8_t> bytes);

// Turned clockwise by quarter turns, then mirrored left to right.
RgbaImage orient(const RgbaImage& image, std::uint8_t mirror, std::uint8_t quarter_turns);

// Scaled down (never up) with Lanczos3 to fit within edge by edge; in bands over `threads` threads.
std::expected<RgbaImage, ImportError> fit_within(const RgbaImage& image, std::uint32_t edge, unsigned threads = 1);

// The ThumbHash of a picture of at most 100 by 100 pixels, as lower-case hex.
std::expected<std::string, ImportError> placeholder(const RgbaImage& small);

std::expected<std::vector<std::uint8_t>, ImportError> encode_avif(const RgbaImage& image, std::uint32_t crf);
std::expected<std::optional<std::pair<std::vector<std::uint8_t>, std::string>>, ImportError> encode_full_avif(
    const RgbaImage& image);

bool ffmpeg_works();

std::expected<void, ImportError> transcode_video();

// Full-size copies of a picture's pixels alive at once at most while its derived images are made: the
// decoded picture and beside it, for a while, its turned copy, or a rendition's colour-times-alpha copy
// and half-resized rows. Measured over make_derived's peak: 1.5 for an opaque JPEG or PNG, 1.8 GIF,
// 1.9 AVIF, 2.0 turned by EXIF, 2.2 HEIC (libheif's buffers and ours), 2.5 with alpha; a transparent
// picture just above the preview's size comes near 3.
inline constexpr std::uint64_t DECODED_COPIES = 3;

// The bytes that the pixels of a picture take at most while its derived images are made, from its
// header (`fitted`: by make_thumbnails, which has ffmpeg fit a picture too large to hold to the preview).
// A file whose size the header does not tell is decoded by ffmpeg at whatever size it has: the most there is.
std::uint64_t decoded_memory(const PictureRef& path, std::span<const std::uint8_t> bytes, bool fitted);

// ---- one decode for all derived images ----

// Seconds spent in each stage of making the derived images.
struct DeriveTimes {
    double decode = 0;
    double resize = 0;   // orientation, the renditions and the placeholder
    double encode = 0;   // wall time of the AVIF encodes
};

struct Derived {
    Thumbnails thumbnails;
    // Nothing without an AVIF encoder, or when the full-size encode failed (its error is dropped).
    std::optional<std::pair<std::vector<std::uint8_t>, std::string>> full;
    DeriveTimes times;
};

// An AVIF encode of a picture at a crf; encode_avif unless replaced.
using AvifEncode = std::function<std::expected<std::vector<std::uint8_t>, ImportError>(const RgbaImage&, std::uint32_t)>;

// The most cores a picture borrows for its renditions: bands beyond this gain little on a 12 MP picture,
// and the encodes want the cores too.
inline constexpr unsigned MAX_BORROWED_CORES = 3;

// Cores not held by any picture being prepared (an import's idle workers), which a picture may borrow
// for a while to make its renditions. Each working picture holds one of its own.
class SpareCores {
public:
    explicit SpareCores(unsigned cores) : free_(static_cast<int>(cores)) {}
    SpareCores(const SpareCores&) = delete;
    SpareCores& operator=(const SpareCores&) = delete;

    void hold() { free_.fetch_sub(1, std::memory_order_relaxed); }  // a picture's own core
    void release(unsigned n = 1) { free_.fetch_add(static_cast<int>(n), std::memory_order_relaxed); }
    // Up to `most` of the free cores, perhaps none; each given back with release().
    unsigned borrow(unsigned most);

private:
    std::atomic<int> free_;
};

// The thumbnails and the full-size rendition from a single decode; with `concurrent_encodes` the three
// encodes run at the same time (each is its own ffmpeg process): the full-size one as soon as the
// picture is upright, the others as their renditions are made. Cores borrowed from `spare` make the
// renditions in bands. With `encode` given, the encodes go through it whether or not ffmpeg has an AVIF
// encoder.
std::expected<Derived, ImportError> make_derived(const PictureRef& path, std::span<const std::uint8_t> bytes,
                                                 std::uint8_t mirror, std::uint8_t quarter_turns,
                                                 bool concurrent_encodes, const AvifEncode& encode = {},
                                                 SpareCores* spare = nullptr);

}  // namespace pixorafe::ingest::thumbs
