#pragma once
// Runs the built `pixorafe` program with arguments and environment, and reads the libraries it wrote.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pixorafe/sync/replica/outbox.hpp"
#include "test_support.hpp"

namespace cli_test {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// The environment is the test's own with these variables replaced (an empty value removes one).
Outcome run_pixorafe(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});
// Any program (the first argument, a path) the same way.
Outcome run_program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

std::vector<std::string> lines(const std::string& text);
// A private runtime directory (0700) `run` under `parent`, for XDG_RUNTIME_DIR.
std::filesystem::path private_runtime_dir(const std::filesystem::path& parent);

struct LibraryItem {
    std::string id, owner, scope, kind, orig_hash, placehash;
    std::optional<std::string> filename, thumb_hash, preview_hash, avif_hash, camera;
    std::int64_t taken_at = 0;
    std::optional<std::int64_t> tz_offset_min, width, height;
    std::optional<double> lat, lon;
};
// The items of a library database ("library.sqlite").
std::vector<LibraryItem> library_items(const std::filesystem::path& db);

}  // namespace cli_test
