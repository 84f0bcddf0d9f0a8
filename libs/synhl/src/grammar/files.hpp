#pragma once
// Small file helpers shared by the grammar code.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace synhl::grammar::detail {

// The whole file as text; must be valid UTF-8. The error is the system's (or the decoder's) text.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path);
// Writes a sibling temporary file and renames it over `path`, so a crash never leaves a partial file.
std::expected<void, std::string> write_replace(const std::filesystem::path& path, std::string_view content);
// Flushes a written file's data to disk.
std::expected<void, std::string> sync_file(const std::filesystem::path& path);
std::string toml_error_text(const toml::parse_error& e);

}  // namespace synhl::grammar::detail
