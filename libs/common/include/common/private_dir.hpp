#pragma once
// The per-user private scratch directory: 0700, owned by this user, never a symlink.
// Temporary files go here and nowhere else.

#include <expected>
#include <filesystem>
#include <string>

namespace common {

// $XDG_RUNTIME_DIR/pixora when usable, else a fresh mkdtemp directory under $TMPDIR
// (or /tmp). Created once per process; the result is cached.
std::expected<std::filesystem::path, std::string> private_temp_dir();

// Works the directory out afresh from the environment, without the cache.
std::expected<std::filesystem::path, std::string> resolve_private_temp_dir();

// A new unique file path inside private_temp_dir(), with the given prefix and suffix.
// The file is created empty (O_EXCL, 0600) so the name cannot be taken by anyone else.
std::expected<std::filesystem::path, std::string> private_temp_file(const std::string& prefix,
                                                                    const std::string& suffix = "");

// Checks that dir is a real directory (not a symlink) owned by us with mode 0700,
// creating it when missing.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace common
