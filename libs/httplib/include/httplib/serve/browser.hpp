#pragma once
// The folder-browser page: a directory listing handed as JSON to the site's own
// `folder-browser` component.

#include <string>
#include <string_view>
#include <vector>

#include <json/value.hpp>

namespace httplib::serve::browser {

// `title_path`: "guide" for a subdirectory, "/" for the site root. `entries`: listing
// objects ("is_dir", "modified", "name", "size").
std::string render_folder_browser(std::string_view title_path, const std::vector<json::Value>& entries);

}  // namespace httplib::serve::browser
