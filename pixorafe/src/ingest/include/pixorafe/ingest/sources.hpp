#pragma once
// What an import takes in: a folder tree, a single picture or a ZIP archive (Google Takeout exports
// included), turned into the ordered list of candidates with their Takeout sidecars.
//
// Candidates do not hold the pictures' bytes: a file on disk is read again, and an archive entry is
// decompressed again, when the candidate is processed, so that memory stays flat however large the
// input is. Collection still opens every picture and reads every archive entry to its end (checking
// sizes and CRC-32), so that its errors end the import before anything is processed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/process.hpp"
#include "pixorafe/ingest/error.hpp"
#include "pixorafe/ingest/metadata.hpp"
#include "ziparchive/ziparchive.hpp"

namespace pixorafe::ingest {

struct ImportLimits {
    std::uint64_t max_entries = 20000;
    std::uint64_t max_bytes = 21474836480ull;
    friend bool operator==(const ImportLimits&, const ImportLimits&) = default;
};

// An archive entry of a candidate: its directory record and the SHA-256 of its data as read during
// collection.
struct ArchiveEntryRef {
    ziparchive::Entry entry;
    std::string sha256;
};

struct ImportCandidate {
    std::optional<TakeoutSidecar> sidecar;
    // The display path: the file's path, or the archive's path, "!/" and the entry's name.
    std::string path;
    // The file on disk, or the archive that holds the entry.
    std::filesystem::path file;
    // Set for an archive entry.
    std::optional<ArchiveEntryRef> archive_entry;
    std::optional<std::string> file_name;
    std::int64_t fallback_time = 0;
    // False for a file found by walking a folder: the walk passed over links, so a link put in
    // the file's place since is not followed when the file is read.
    bool follow_links = true;

    bool is_archive_entry() const { return archive_entry.has_value(); }
};

// Sidecars by folder and key. Pictures only ever pair with sidecars of their own folder, so a picture
// never takes the time and position of a same-named picture elsewhere. A key inserted again replaces
// the earlier sidecar.
class SidecarIndex {
public:
    void insert(std::string folder, std::string key, TakeoutSidecar sidecar);
    const TakeoutSidecar* find(std::string_view folder, std::string_view key) const;
    std::size_t size() const { return map_.size(); }

private:
    std::map<std::pair<std::string, std::string>, TakeoutSidecar, std::less<>> map_;
};

// Whether the last component's extension is "jpg", "jpeg", "png", "avif", "heic" or "heif" (any ASCII case).
bool is_image_path(std::string_view path);
bool is_image_path(const std::filesystem::path& path);
// The extension of a name's last component, as a file-system path reads it.
std::optional<std::string> extension_of(std::string_view name);

// The lookup keys of a name or path: the last component without a trailing ".json", then its stem.
std::vector<std::string> sidecar_keys(std::string_view name);
// A numbered copy's text taken apart at its number: "IMG.jpg(1)" (a sidecar's key) or "IMG(1)" (a
// picture's stem) to "IMG.jpg" or "IMG" and "(1)"; nothing without a number in brackets at its end.
std::optional<std::pair<std::string, std::string>> numbered(std::string_view base);
// The keys a sidecar file or entry is filed under: its `sidecar_keys`, except that the sidecar of a
// numbered duplicate ("IMG.jpg(1).json", "IMG.jpg.supplemental-metadata(1).json") is filed under the
// keys of that duplicate's own name ("IMG(1).jpg") and not under the original's.
std::vector<std::string> sidecar_index_keys(std::string_view sidecar_name);
// The keys a picture looks its sidecar up by: its `sidecar_keys`, then, for an edited copy
// ("IMG-edited.jpg"), those of the original it was made from, whose sidecar it shares.
std::vector<std::string> picture_sidecar_keys(std::string_view picture_name);
// The sidecar of the first key present in the folder's part of the index.
std::optional<TakeoutSidecar> find_sidecar(std::string_view folder, std::span<const std::string> keys,
                                           const SidecarIndex& index);

// Appends the regular files below `folder`, depth first in listing order. Links are neither listed
// nor followed; pipes, sockets and devices are passed over.
std::expected<void, ImportError> walk_folder(const std::filesystem::path& folder,
                                             std::vector<std::filesystem::path>& out);

// Reads an archive within the caps and appends its picture candidates.
std::expected<void, ImportError> import_zip(const std::filesystem::path& archive, const ImportLimits& limits,
                                            std::vector<ImportCandidate>& out,
                                            const common::Clock& clock = *common::system_clock());

// Collects the candidates of a path: a folder, a ZIP archive, a picture, or nothing.
std::expected<std::vector<ImportCandidate>, ImportError> collect_candidates(
    const std::filesystem::path& path, const ImportLimits& limits,
    const common::Clock& clock = *common::system_clock());

// Pictures up to this size are processed in memory; larger ones are handed to ffmpeg by path.
inline constexpr std::uint64_t DEFAULT_IN_MEMORY_LIMIT = 64ull << 20;
// Of a picture too large to hold, the bytes read for its EXIF.
inline constexpr std::size_t LARGE_PICTURE_HEAD = 4u << 20;

// A file in the scratch directory, removed with this value.
class ScratchFile {
public:
    ScratchFile() = default;
    explicit ScratchFile(std::filesystem::path p) : path_(std::move(p)) {}
    ScratchFile(ScratchFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    ScratchFile& operator=(ScratchFile&& o) noexcept;
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    ~ScratchFile();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A candidate's content as it is processed: held in memory when small enough, else a file holding it
// (the file on disk itself, or the archive entry copied to a scratch file) and its first bytes.
struct LoadedPicture {
    // The whole content without `file`; with it, the first LARGE_PICTURE_HEAD bytes at most.
    std::vector<std::uint8_t> bytes;
    std::optional<std::filesystem::path> file;
    std::uint64_t size = 0;
    ScratchFile staged;
    // The SHA-256 (lower-case hex) of the content as read here; empty for a large file on disk, which
    // is not read through.
    std::string sha256;

    bool in_memory() const { return !file; }
};

// Fetches candidates' content when they are processed, keeping the last archive open between entries.
class CandidateLoader {
public:
    explicit CandidateLoader(std::uint64_t in_memory_limit = DEFAULT_IN_MEMORY_LIMIT);
    ~CandidateLoader();
    std::expected<LoadedPicture, ImportError> load(const ImportCandidate& candidate);

private:
    struct OpenArchive;
    std::unique_ptr<OpenArchive> open_;
    std::uint64_t in_memory_limit_;
};

// Opens a regular file for reading without ever blocking on a pipe or device; without `follow_links`,
// a link in the path's place fails to open.
std::expected<common::process::UniqueFd, ImportError> open_regular_file(const std::filesystem::path& path,
                                                                        bool follow_links);

// Reads a whole file on disk.
std::expected<std::vector<std::uint8_t>, ImportError> read_whole_file(const std::filesystem::path& path);

}  // namespace pixorafe::ingest
