#pragma once
// Making what was written survive a power loss.

#include <expected>
#include <filesystem>
#include <system_error>

namespace common {

// Flushes the file or directory at `path` to disk: a file's bytes, or a directory's entries (a
// name just linked or renamed into it). The error is the system's for the open or the flush.
std::expected<void, std::error_code> sync_to_disk(const std::filesystem::path& path);

}  // namespace common
