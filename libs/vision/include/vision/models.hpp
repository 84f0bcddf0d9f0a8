#pragma once
// The registry of the four model kinds, and the verified, resumable download of their files.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vision/error.hpp"

namespace vision::models {

struct ModelFile {
    std::string_view name;     // file name inside the models directory
    std::string_view url;      // HTTPS download address
    std::string_view sha256;   // 64 lower-case hex digits
    std::string_view licence;  // one line shown to the user
};

struct ModelSpec;

// The kinds, stored in one byte; their order is that of downloads and of the revision text.
struct ModelKind {
    enum Value : std::uint8_t { FaceDetect = 0, FaceEmbed = 1, Objects = 2, Ocr = 3 };
    Value value = FaceDetect;

    constexpr ModelKind() = default;
    constexpr ModelKind(Value v) : value(v) {}
    constexpr bool operator==(const ModelKind&) const = default;

    static constexpr std::array<Value, 4> ALL = {FaceDetect, FaceEmbed, Objects, Ocr};

    static const ModelSpec& spec(ModelKind kind);
    static std::string_view name(ModelKind kind);
    static std::span<const ModelFile> files(ModelKind kind);
    static std::string_view revision(ModelKind kind);
    static std::string_view short_name(ModelKind kind);
    static std::filesystem::path primary_path(ModelKind kind, const std::filesystem::path& dir);
    static std::vector<std::filesystem::path> file_paths(ModelKind kind, const std::filesystem::path& dir);
};

struct ModelSpec {
    ModelKind kind;
    std::string_view id;
    std::string_view display_name;
    std::span<const ModelFile> files;
    std::string_view revision;
};

// "id:display name:short name:revision" for every kind, joined with ";".
std::string model_pack_revision();
// One such entry per given kind, in the given order.
std::vector<std::string> revision_entries(std::span<const ModelKind> kinds);
// An address containing "TODO" or a digest of only "0" (also an empty one).
bool is_placeholder(const ModelFile& file);

// Largest size of one model file, announced or received, resumed bytes included.
inline constexpr std::uint64_t MODEL_PACK_BYTE_CAP = 268435456;
inline constexpr std::size_t DOWNLOAD_BUFFER_BYTES = 262144;

// (bytes done, bytes expected); expected is 0 when the size is unknown.
using ProgressFn = std::function<void(std::uint64_t, std::uint64_t)>;

// Makes sure every file of the kind lies in dir with its expected SHA-256, downloading what is
// missing (resuming a ".part" file). Stops at the first error.
std::expected<void, VisionError> ensure_models(const std::filesystem::path& dir, ModelKind kind,
                                               const ProgressFn& progress);

std::expected<void, VisionError> verify_sha256(const std::filesystem::path& path, std::string_view expected);

// The headers of a final answer, names lower-cased, in arrival order.
struct ResponseHead {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    const std::string* header(std::string_view lower_name) const;
};

// The whole size of the file from Content-Range (preferred) or Content-Length.
std::optional<std::uint64_t> download_total(const ResponseHead& response, std::uint64_t resume_offset);

// Turns (done, expected) into "downloading {id} models — {percent}%" texts, posting each
// percentage once.
class DownloadProgressStatus {
public:
    DownloadProgressStatus(std::string id, std::function<void(std::string)> post)
        : id_(std::move(id)), post_(std::move(post)) {}
    void operator()(std::uint64_t done, std::uint64_t expected);

private:
    std::string id_;
    std::function<void(std::string)> post_;
    std::uint64_t last_ = UINT64_MAX;
};

// The progress callback of the detection thread: posts each percentage's status text once.
ProgressFn download_progress_status(std::string id, std::function<void(std::string)> post);

namespace detail {

// Knobs of the HTTP transfer; the defaults are the product's.
struct DownloadOptions {
    long connect_timeout_s = 30;
    // A transfer that receives no byte for this long fails.
    long stall_timeout_s = 60;
    // Trusted certificates instead of the system bundle (tests only).
    std::optional<std::filesystem::path> ca_file;
};

// ensure_models over an explicit file list, so tests can point at a local server.
std::expected<void, VisionError> ensure_files(const std::filesystem::path& dir, std::string_view id,
                                              std::span<const ModelFile> files, const ProgressFn& progress,
                                              const DownloadOptions& options = {});

}  // namespace detail

}  // namespace vision::models
