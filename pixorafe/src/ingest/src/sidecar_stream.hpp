#pragma once
// Sidecar parsing from a stream of bytes (a file or an archive entry), read as it is parsed.

#include <expected>
#include <string>

#include "json/reader.hpp"
#include "pixorafe/ingest/metadata.hpp"

namespace pixorafe::ingest::detail {

// The JSON reader's message on failure.
std::expected<TakeoutSidecar, std::string> parse_takeout_sidecar_stream(json::ByteSource& source);

// The read size of the buffered sidecar reader.
inline constexpr std::size_t kSidecarChunk = 8192;

}  // namespace pixorafe::ingest::detail
