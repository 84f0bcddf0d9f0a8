/*
 * Builds the site's navigation list from the HTML pages in an embedded tree and returns it as
 * JSON. The files are gathered first, then filtered by path and by the meta tags in their text,
 * and finally sorted. A page takes part by carrying a nav-title tag; the other tags are optional.
 * No result is cached, so each call walks the tree again.
 */
#include "httplib/serve/nav.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include <json/value.hpp>
#include <json/writer.hpp>

namespace httplib::serve::nav {

using embedded::EmbeddedDir;
using embedded::EmbeddedFile;

namespace {

// Files of a directory come before those of its subdirectories. The stable sort later keeps this
// order for entries that compare equal.
void collect_into(const EmbeddedDir& dir, std::vector<const EmbeddedFile*>& out) {
    for (const auto& e : dir.entries)
        if (const auto* f = std::get_if<EmbeddedFile>(&e.value)) out.push_back(f);
    for (const auto& e : dir.entries)
        if (const auto* d = std::get_if<EmbeddedDir>(&e.value)) collect_into(*d, out);
}

std::optional<std::int32_t> parse_order(std::string_view s) {
    // std::from_chars accepts a minus sign but no plus, so "+5" needs this to read as 5.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::int32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be a number within 32 bits: "3px" and "9999999999" both give nothing.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

// A plain text search, not an HTML parse: name must come before content, with this spacing and
// double quotes. The first match counts, and its value is returned undecoded as a view into
// `page`. An empty value is still a value, not a missing tag.
std::optional<std::string_view> meta_content(std::string_view page, std::string_view name) {
    std::string needle = fmt::format("<meta name=\"{}\" content=\"", name);
    auto pos = page.find(needle);
    if (pos == std::string_view::npos) return std::nullopt;
    auto start = pos + needle.size();
    auto end = page.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return page.substr(start, end - start);
}

std::vector<const EmbeddedFile*> collect_files(const EmbeddedDir& tree) {
    std::vector<const EmbeddedFile*> out;
    collect_into(tree, out);
    return out;
}

std::vector<NavEntry> navigation_entries(const EmbeddedDir& tree, std::span<const std::string> excluded) {
    std::vector<NavEntry> entries;
    for (const EmbeddedFile* f : collect_files(tree)) {
        std::string path = f->path;
        // Done first, since the checks and URLs below rely on "/"; `name` and `parent` are views
        // into this copy.
        std::replace(path.begin(), path.end(), '\\', '/');
        std::string_view name = embedded::file_name(path);
        if (utf8_error(name) || name.size() < 5 || !name.ends_with(".html")) continue;
        if (path == "assets" || path.starts_with("assets/")) continue;
        std::string_view parent = std::string_view(path).substr(0, path.size() - name.size());
        while (parent.ends_with('/')) parent.remove_suffix(1);
        // Exclusion is by file name and applies at the top level only: "a.html" in the list leaves
        // "docs/a.html" in.
        if (parent.empty() && std::find(excluded.begin(), excluded.end(), name) != excluded.end()) continue;
        if (utf8_error(f->contents)) continue;
        std::string_view page = f->contents;
        auto title = meta_content(page, "nav-title");
        if (!title) continue;
        // Only the exact value "false" hides a page; a missing tag shows it.
        if (meta_content(page, "nav-show") == std::optional<std::string_view>("false")) continue;
        NavEntry e;
        e.title = std::string(*title);
        // "docs/index.html" becomes "/docs/", a top-level index "/", and "docs/a.html" becomes
        // "/docs/a.html".
        if (name == "index.html")
            e.url = parent.empty() ? std::string("/") : fmt::format("/{}/", parent);
        else
            e.url = fmt::format("/{}", path);
        if (auto d = meta_content(page, "description")) e.description = std::string(*d);
        if (auto i = meta_content(page, "nav-icon")) e.icon = std::string(*i);
        if (auto o = meta_content(page, "nav-order")) e.order = parse_order(*o);
        entries.push_back(std::move(e));
    }
    // Entries with an order come first, ascending, and the rest follow by title. Orders 2 and 1
    // with unordered B and A give 1, 2, A, B.
    std::stable_sort(entries.begin(), entries.end(), [](const NavEntry& a, const NavEntry& b) {
        if (a.order && b.order) return *a.order < *b.order;
        if (a.order || b.order) return a.order.has_value();
        return a.title < b.title;
    });
    return entries;
}

Response navigation_response(const EmbeddedDir& tree, std::span<const std::string> excluded) {
    auto entries = navigation_entries(tree, excluded);
    return Response::json(Status{200, "OK"}, entries, [](const std::vector<NavEntry>& list, std::string& out) {
        json::Writer w(out);
        w.begin_array();
        for (const NavEntry& e : list) {
            w.begin_object();
            w.key("title");
            w.string(e.title);
            w.key("url");
            w.string(e.url);
            // An absent optional field is left out of the object rather than written as null.
            if (e.description) {
                w.key("description");
                w.string(*e.description);
            }
            if (e.icon) {
                w.key("icon");
                w.string(*e.icon);
            }
            if (e.order) {
                w.key("order");
                w.int64(*e.order);
            }
            w.end_object();
        }
        w.end_array();
        return true;
    });
}

}  // namespace httplib::serve::nav
