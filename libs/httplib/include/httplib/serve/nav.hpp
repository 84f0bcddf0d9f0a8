#pragma once
// The navigation of a compiled-in site, read from the meta elements of its pages.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "httplib/response.hpp"
#include "httplib/serve/embedded.hpp"

namespace httplib::serve::nav {

struct NavEntry {
    std::string title;
    std::string url;
    std::optional<std::string> description;
    std::optional<std::string> icon;
    std::optional<std::int32_t> order;
};

// The value of the first `<meta name="NAME" content="...` exactly so written.
std::optional<std::string_view> meta_content(std::string_view page, std::string_view name);

// A directory's own files in entry order, then each subdirectory's, recursively.
std::vector<const embedded::EmbeddedFile*> collect_files(const embedded::EmbeddedDir& tree);

// The entries sorted for display.
std::vector<NavEntry> navigation_entries(const embedded::EmbeddedDir& tree, std::span<const std::string> excluded);

// 200 with the entries as a JSON array.
Response navigation_response(const embedded::EmbeddedDir& tree, std::span<const std::string> excluded);

}  // namespace httplib::serve::nav
