#pragma once
// Small file helpers shared by the grammar code.
#include <expected>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace synhl::grammar::detail {

// The largest query file that is copied from a repository or read: real ones are a few kilobytes,
// and each is read and compiled on every load.
inline constexpr std::uintmax_t kMaxQueryFileBytes = 4 * 1024 * 1024;

// The whole file as text; must be valid UTF-8 and, when a limit is given, at most that many bytes.
// The error is the system's (or the decoder's) text.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path,
                                                  std::optional<std::uintmax_t> max_bytes = std::nullopt);
// Writes a sibling temporary file and renames it over `path`, so a crash never leaves a partial file.
std::expected<void, std::string> write_replace(const std::filesystem::path& path, std::string_view content);
// Whether what lies at `path` may be trusted as this user's own: owned by this user and writable by
// nobody else. The error names the path and the reason.
std::expected<void, std::string> check_private(const std::filesystem::path& path);
// The same for a directory of the grammar home; one of this user's own that others may write to is
// closed to them first. A directory that does not exist yet passes.
std::expected<void, std::string> make_dir_private(const std::filesystem::path& dir);
std::string toml_error_text(const toml::parse_error& e);

}  // namespace synhl::grammar::detail
