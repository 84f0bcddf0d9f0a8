#pragma once
// Sidecar parsing from a stream of bytes (a file or an archive entry), read as it is parsed.

#include <cstddef>
#include <expected>
#include <string>

#include "json/reader.hpp"
#include "pixorafe/ingest/metadata.hpp"

namespace pixorafe::ingest::detail {

// The JSON reader's message on failure.
std::expected<TakeoutSidecar, std::string> parse_takeout_sidecar_stream(json::ByteSource& source);

// The read size of the buffered sidecar reader.
inline constexpr std::size_t kSidecarChunk = 8192;

// The most bytes a sidecar may have. Real ones are a few KiB; the reader holds a key, a string it
// keeps or the nesting it skips in memory, so a larger one (an archive entry can declare gigabytes
// that deflate to almost nothing) is no sidecar.
inline constexpr std::size_t kSidecarMaxBytes = 1u << 20;

}  // namespace pixorafe::ingest::detail
