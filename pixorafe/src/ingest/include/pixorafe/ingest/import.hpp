#pragma once
// The import: a folder, a picture or a ZIP archive into the user's library. Every new picture is
// hashed, checked against the library, read for its metadata, given its derived images, stored in the
// blob store and written as an item through the outbox.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "pixorafe/ingest/error.hpp"
#include "pixorafe/ingest/sources.hpp"
#include "pixorafe/sync/replica/replica.hpp"
#include "pixoraserver_repo/blobs.hpp"

namespace pixorafe::ingest {

struct ImportEvent {
    struct Found {
        std::uint64_t count = 0;
        friend bool operator==(const Found&, const Found&) = default;
    };
    struct Imported {
        std::string path;
        std::string id;
        friend bool operator==(const Imported&, const Imported&) = default;
    };
    struct Skipped {
        std::string path;
        std::string reason;
        friend bool operator==(const Skipped&, const Skipped&) = default;
    };
    struct Failed {
        std::string path;
        std::string error;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    std::variant<Found, Imported, Skipped, Failed> value;

    ImportEvent(Found e) : value(std::move(e)) {}
    ImportEvent(Imported e) : value(std::move(e)) {}
    ImportEvent(Skipped e) : value(std::move(e)) {}
    ImportEvent(Failed e) : value(std::move(e)) {}
    friend bool operator==(const ImportEvent&, const ImportEvent&) = default;
};

struct ImportReport {
    std::vector<std::string> imported;
    std::vector<std::pair<std::string, std::string>> skipped;
    std::vector<std::pair<std::string, std::string>> failed;
};

using ImportProgress = std::function<void(ImportEvent)>;

inline constexpr std::string_view DUPLICATE_REASON = "duplicate orig_hash";

// An import's scratch directory is "<SCRATCH_NAME>-<pid>" in the per-user private directory.
inline constexpr std::string_view SCRATCH_NAME = "pixorafe-import";

// Seconds spent per stage over a whole import (summed over the pictures), and the memory of its decodes.
struct StageTimes {
    double hash = 0;    // content hashes (files on disk are streamed again)
    double load = 0;    // reading the picture's bytes (decompressing archive entries)
    double decode = 0;
    double resize = 0;  // orientation, renditions, placeholder
    double encode = 0;  // AVIF encodes (wall time per picture)
    double store = 0;   // blob puts and the outbox write
    std::uint64_t pictures = 0;  // pictures that went through the whole pipeline
    // The most bytes of decoded pictures reserved at once (by everything using the same gate).
    std::uint64_t decode_memory_peak = 0;
};

// How the work is spread: pictures prepared at once (each on a worker thread; 1 keeps everything on
// the calling thread), and whether one picture's encodes run at the same time. Events, blob writes and
// replica writes always happen on the calling thread, in candidate order.
struct ImportTuning {
    unsigned parallel_pictures = 1;
    bool concurrent_encodes = true;
    StageTimes* times = nullptr;
    const common::Clock* clock = nullptr;  // the archive fallback time; the system clock when null
    // Pictures larger than this are never read into memory: ffmpeg decodes them from their file (an
    // archive entry's from a scratch copy) and the original is stored from it in pieces.
    std::uint64_t in_memory_limit = DEFAULT_IN_MEMORY_LIMIT;
    // Bytes of decoded pictures held at once (DecodeMemory): 0 shares the process's gate, else the
    // import has a gate of this size of its own.
    std::uint64_t decode_memory = 0;
};

// Pictures prepared at once by default: one per usable core. A small picture's encodes keep well under a
// core busy and the largest start first, so fewer leave cores idle; the results held at once stay
// bounded by this count.
unsigned default_parallel_pictures();

std::expected<ImportReport, ImportError> import_with_limits(const std::filesystem::path& path, std::string_view owner,
                                                            std::string_view scope, sync::replica::Replica& replica,
                                                            pixoraserver::repo::BlobStore& store,
                                                            const ImportLimits& limits, const ImportProgress& progress);

// With the default caps.
std::expected<ImportReport, ImportError> import(const std::filesystem::path& path, std::string_view owner,
                                                std::string_view scope, sync::replica::Replica& replica,
                                                pixoraserver::repo::BlobStore& store, const ImportProgress& progress);

std::expected<ImportReport, ImportError> import_tuned(const std::filesystem::path& path, std::string_view owner,
                                                      std::string_view scope, sync::replica::Replica& replica,
                                                      pixoraserver::repo::BlobStore& store, const ImportLimits& limits,
                                                      const ImportProgress& progress, const ImportTuning& tuning);

}  // namespace pixorafe::ingest
