#pragma once
// A static web site under a URL prefix, from a directory on disk or from a tree
// compiled into the program. Both map request paths the same way, refuse paths that
// could leave the site and answer directories with the folder-browser page.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "httplib/connection.hpp"
#include "httplib/request.hpp"
#include "httplib/response.hpp"
#include "httplib/serve_range.hpp"

namespace httplib::serve::embedded {

// Paths are complete, relative to the tree's root, with "/" or "\" separators.
struct EmbeddedFile {
    std::string path;
    std::string_view contents;  // the program's own static bytes
};

struct EmbeddedEntry;

struct EmbeddedDir {
    std::string path;
    std::vector<EmbeddedEntry> entries;

    // The first entry, depth first in entry order, whose path equals `path` component by
    // component (empty and "." components ignored), when it is a file / a directory.
    static const EmbeddedFile* get_file(const EmbeddedDir& tree, std::string_view path);
    static const EmbeddedDir* get_dir(const EmbeddedDir& tree, std::string_view path);
};

struct EmbeddedEntry {
    std::variant<EmbeddedDir, EmbeddedFile> value;
};

// One item of the flat form a build step generates: parents come before their children.
struct EmbeddedItem {
    std::string_view path;
    bool is_dir;
    std::string_view contents;
};
// The tree of a flat item list, keeping the list's order inside each directory.
EmbeddedDir build_embedded_tree(std::span<const EmbeddedItem> items);

// The file's final path component (after the last "/" or "\").
std::string_view file_name(std::string_view path);

using Transform = std::function<std::string(std::string_view path, std::string_view bytes)>;

bool serve_files(Connection& conn, const Request& req, std::string_view path, bool serve_any,
                 const std::filesystem::path& site_dir, std::span<const std::string> always_served,
                 std::string_view prefix, std::optional<std::uint64_t> cache_max_age);

// True when an answer was written on the connection; false when the request is not
// served here or failed before writing (the caller answers).
bool serve_files_with_progress(Connection& conn, const Request& req, std::string_view path, bool serve_any,
                               const std::filesystem::path& site_dir, std::span<const std::string> always_served,
                               std::string_view prefix, std::optional<std::uint64_t> cache_max_age,
                               const range::Progress& progress);

std::optional<Response> serve_embedded_request(const Request& req, bool serve_any, const EmbeddedDir& tree,
                                               std::span<const std::string> always_served, std::string_view prefix);
std::optional<Response> serve_embedded_path(const Request& req, std::string_view path, bool serve_any,
                                            const EmbeddedDir& tree, std::span<const std::string> always_served,
                                            std::string_view prefix);
std::optional<Response> serve_embedded_with_transform(const Request& req, std::string_view path, bool serve_any,
                                                      const EmbeddedDir& tree,
                                                      std::span<const std::string> always_served,
                                                      std::string_view prefix, const Transform& transform);
std::optional<Response> serve_embedded(const Request& req, std::string_view path, bool serve_any,
                                       const EmbeddedDir& tree, std::span<const std::string> always_served,
                                       std::string_view prefix, const Transform* transform);

// root/relative made canonical (links resolved; it must exist), given only when it still
// lies under the canonical root, compared component by component.
std::optional<std::filesystem::path> resolve_under_root(const std::filesystem::path& root,
                                                        const std::filesystem::path& relative);

// Adds the content ETag; turns the answer into 304 when "if-none-match" holds it.
Response with_etag(const Request& req, Response response);
// "\"<16 hex digits>\"" for a body.
std::string content_etag(std::string_view body);

}  // namespace httplib::serve::embedded
