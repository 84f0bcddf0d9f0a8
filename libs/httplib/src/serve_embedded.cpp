/*
 * Serves a site either from a directory on disk or from a tree of files built into the program.
 * Both ways start in map_path, which turns the request path into a file name to look for and a
 * directory to fall back on, or refuses it. A file that is found is sent; otherwise an existing
 * directory is answered with a listing page. The disk side writes to the connection itself and
 * returns whether it answered, while the embedded side returns a Response that has passed through
 * with_etag. An empty result or false leaves the request for the caller to answer.
 */
#include "httplib/serve/embedded.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include <common/siphash.hpp>
#include <encoding/encoding.hpp>
#include <json/value.hpp>

#include "httplib/serve/browser.hpp"
#include "internal.hpp"

namespace fs = std::filesystem;

namespace httplib::serve::embedded {

namespace {

constexpr std::string_view kModule = "httplib::serve::embedded";

void warn(std::string_view message, std::initializer_list<detail::Field> fields) {
    if (detail::log_enabled(detail::Level::Warn))
        detail::log_fields(detail::Level::Warn, kModule, "serve_files_with_progress", message, fields);
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Path components without empty and "." ones.
std::vector<std::string_view> components(std::string_view path) {
    // The views point into `path`, so its text must outlive the result. Both separators count,
    // which lets "docs\a.html" and "docs//./a.html" compare equal.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    // The bound includes path.size(), where substr still gives a valid empty piece; that piece is
    // dropped, so an empty path yields no components.
    while (i <= path.size()) {
        std::size_t j = i;
        while (j < path.size() && !is_sep(path[j])) ++j;
        std::string_view c = path.substr(i, j - i);
        if (!c.empty() && c != ".") out.push_back(c);
        i = j + 1;
    }
    return out;
}

// Depth-first search that compares the whole path of an entry, not just its last name, so entries
// must carry their path from the tree's root. The directory passed in is not itself tested, so an
// empty `want` does not find the root. The pointer returned points into the tree and lasts no
// longer than the entry does.
template <bool WantDir>
auto find_entry(const EmbeddedDir& dir, const std::vector<std::string_view>& want)
    -> std::conditional_t<WantDir, const EmbeddedDir*, const EmbeddedFile*> {
    for (const auto& e : dir.entries) {
        if (const auto* f = std::get_if<EmbeddedFile>(&e.value)) {
            if constexpr (!WantDir)
                if (components(f->path) == want) return f;
        } else {
            const auto& d = std::get<EmbeddedDir>(e.value);
            if constexpr (WantDir)
                if (components(d.path) == want) return &d;
            if (auto hit = find_entry<WantDir>(d, want)) return hit;
        }
    }
    return nullptr;
}

// Needed because std::filesystem's operator/ drops the left side when the right side is absolute:
// root / "/a" would be "/a".
std::string_view strip_leading_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    return s;
}

// The site-relative name of a request path, or nothing when the site does not serve it.
struct Mapped {
    std::string rest;       // after the prefix, leading "/" removed
    std::string file_name;  // the file to look for
    bool root = false;
};

// With prefix "/static" and raw "/static/docs/", what follows the prefix is "/docs/", so m.rest is
// "docs/" and file_name "docs/index.html". For "/static/docs" both are "docs"; if that is a
// directory, no file matches and the callers list it. For "/static" alone nothing is left: root is
// set and index.html is looked for.
std::optional<Mapped> map_path(std::string_view raw, bool serve_any, std::span<const std::string> always_served,
                               std::string_view prefix) {
    // Checks run on the decoded path, so an escaped ".." cannot slip through.
    auto decoded = encoding::url::decode(raw);
    // A path that does not decode is checked and used as it came.
    std::string path = decoded ? std::move(*decoded) : std::string(raw);
    // Two dots in a row are refused wherever they stand, so a name such as "a..b" is not served
    // either.
    if (path.size() < prefix.size() || path.find("..") != std::string::npos || !path.starts_with(prefix))
        return std::nullopt;
    std::string_view rest = std::string_view(path).substr(prefix.size());
    // Compared before leading slashes go: with prefix "/static", the list must hold "/app.js", not
    // "app.js", to allow "/static/app.js".
    bool allowed = std::find(always_served.begin(), always_served.end(), rest) != always_served.end();
    if (!allowed && !serve_any) return std::nullopt;
    Mapped m;
    m.rest = std::string(strip_leading_slashes(rest));
    if (m.rest.empty()) {
        m.root = true;
        m.file_name = "index.html";
    } else if (path.ends_with('/')) {
        m.file_name = m.rest + "index.html";
    } else {
        m.file_name = m.rest;
    }
    return m;
}

std::uint64_t seconds_since_epoch(fs::file_time_type t) {
    auto sys = std::chrono::file_clock::to_sys(t);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
    // Times before 1970 become 0, as the unsigned result cannot hold them.
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

json::Value listing_entry(bool is_dir, std::uint64_t modified, std::string name, std::uint64_t size) {
    json::Object o;
    o.push_back("is_dir", json::Value(is_dir));
    o.push_back("modified", json::Value(modified));
    o.push_back("name", json::Value(std::move(name)));
    o.push_back("size", json::Value(size));
    return json::Value(std::move(o));
}

Response html_page(std::string page) {
    Response r;
    r.status = Status{200, "OK"};
    r.headers.emplace_back("Content-Type", "text/html");
    // The length must be taken before the page is moved into the body.
    r.headers.emplace_back("Content-Length", std::to_string(page.size()));
    r.body = ResponseBody::bytes(std::move(page));
    return r;
}

}  // namespace

// The result is null when no file has this path. Separators and "." parts need not match
// literally, as both sides are split into components.
const EmbeddedFile* EmbeddedDir::get_file(const EmbeddedDir& tree, std::string_view path) {
    return find_entry<false>(tree, components(path));
}

const EmbeddedDir* EmbeddedDir::get_dir(const EmbeddedDir& tree, std::string_view path) {
    return find_entry<true>(tree, components(path));
}

namespace {

// Adds the direct children of `dir`: items with exactly one component more than its own path and
// the same leading ones. For "docs", "docs/a.html" fits and "docs/img/b.png" does not; it is added
// when the recursion reaches "docs/img". A directory therefore needs an item of its own, or what
// lies beneath it is not reached. The full list is scanned again for each directory.
void fill_dir(EmbeddedDir& dir, std::span<const EmbeddedItem> items) {
    const auto own = components(dir.path);
    for (const auto& item : items) {
        auto comps = components(item.path);
        if (comps.size() != own.size() + 1 || !std::equal(own.begin(), own.end(), comps.begin())) continue;
        if (item.is_dir) {
            EmbeddedDir sub{std::string(item.path), {}};
            // Filled before the move below, so the finished subtree is moved into its parent in
            // one piece.
            fill_dir(sub, items);
            dir.entries.push_back(EmbeddedEntry{std::move(sub)});
        } else {
            dir.entries.push_back(EmbeddedEntry{EmbeddedFile{std::string(item.path), item.contents}});
        }
    }
}

}  // namespace

EmbeddedDir build_embedded_tree(std::span<const EmbeddedItem> items) {
    // The root keeps an empty path and so has no components, which makes the items with a single
    // component its children.
    EmbeddedDir root;
    fill_dir(root, items);
    return root;
}

// A path that ends in a separator gives an empty name; one without separators is returned whole.
std::string_view file_name(std::string_view path) {
    auto pos = path.find_last_of("/\\");
    return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

// Both paths must exist, since canonical() fails otherwise, and that failure gives nothing.
// Symbolic links are resolved before the comparison, so a link inside the root that leads out of
// it is refused.
std::optional<fs::path> resolve_under_root(const fs::path& root, const fs::path& relative) {
    std::error_code ec;
    fs::path canon_root = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    fs::path p = fs::canonical(canon_root / relative, ec);
    if (ec) return std::nullopt;
    auto r = canon_root.begin();
    auto q = p.begin();
    // Compared by component, not by text: "/srv/site2/a" starts with the characters of "/srv/site"
    // but differs in its second component. The root itself passes.
    for (; r != canon_root.end(); ++r, ++q) {
        if (q == p.end() || *q != *r) return std::nullopt;
    }
    return p;
}

bool serve_files(Connection& conn, const Request& req, std::string_view path, bool serve_any,
                 const fs::path& site_dir, std::span<const std::string> always_served, std::string_view prefix,
                 std::optional<std::uint64_t> cache_max_age) {
    return serve_files_with_progress(conn, req, path, serve_any, site_dir, always_served, prefix, cache_max_age, {});
}

// False means that nothing was written and the caller can still answer. True means that an answer
// was begun, even when writing it failed; the connection is then marked as cut short.
bool serve_files_with_progress(Connection& conn, const Request& req, std::string_view path, bool serve_any,
                               const fs::path& site_dir, std::span<const std::string> always_served,
                               std::string_view prefix, std::optional<std::uint64_t> cache_max_age,
                               const range::Progress& progress) {
    auto m = map_path(path, serve_any, always_served, prefix);
    if (!m) return false;
    std::error_code ec;
    fs::path root = fs::canonical(site_dir, ec);
    if (ec) {
        std::string dir_text = site_dir.string(), err = ec.message();
        warn("failed to canonicalize static file root", {{"dir_path", dir_text}, {"error", err}});
        return false;
    }
    // Only a regular file is sent here, so a path that names a directory falls through to the
    // listing. The content type follows the requested name, not the target of a link.
    if (auto file = resolve_under_root(root, m->file_name); file && fs::is_regular_file(*file, ec)) {
        return range::serve_file_with_range(conn, req, *file, encoding::mime_type_for_path(m->file_name),
                                            cache_max_age, progress);
    }
    std::optional<fs::path> dir = m->root ? std::optional<fs::path>(root) : resolve_under_root(root, m->rest);
    if (!dir || !fs::is_directory(*dir, ec)) return false;

    std::vector<json::Value> entries;
    fs::directory_iterator it(*dir, ec);
    if (ec) {
        std::string dir_text = dir->string(), err = ec.message();
        warn("failed to read static directory", {{"path", dir_text}, {"error", err}});
        return false;
    }
    // Stepped with an error code: a read that fails part-way gets the same logged answer as one
    // that fails at once, not an exception out of the handler.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& e = *it;
        std::string name = e.path().filename().string();
        if (name.starts_with('.')) continue;
        // Separate codes keep trouble with a single entry out of `ec`, which would fail the whole
        // listing after the loop.
        std::error_code e1, e2, e3;
        auto link_status = e.symlink_status(e1);
        auto st = e.status(e2);
        if (e1 || e2) continue;
        // Taken from the link itself, while the size comes from its target: a link to a directory
        // is listed as a non-directory of size 0, and a link to a file shows that file's size.
        bool is_dir = fs::is_directory(link_status);
        std::uint64_t size = 0;
        if (fs::is_regular_file(st)) {
            size = e.file_size(e3);
            if (e3) continue;
        }
        std::uint64_t modified = 0;
        auto t = e.last_write_time(e3);
        // An unreadable time leaves 0 and keeps the entry, unlike an unreadable status or size,
        // which drops it.
        if (!e3) modified = seconds_since_epoch(t);
        entries.push_back(listing_entry(is_dir, modified, std::move(name), is_dir ? 0 : size));
    }
    if (ec) {
        std::string dir_text = dir->string(), err = ec.message();
        warn("failed to read static directory", {{"path", dir_text}, {"error", err}});
        return false;
    }

    Response resp = html_page(browser::render_folder_browser(m->root ? "/" : m->rest, entries));
    if (auto w = write_response_head(conn, req, resp); !w) {
        std::string dir_text = dir->string(), err = w.error().message();
        warn("failed to write directory listing response", {{"path", dir_text}, {"error", err}});
        conn.mark_answer_cut_short();
    }
    return true;
}

std::optional<Response> serve_embedded_request(const Request& req, bool serve_any, const EmbeddedDir& tree,
                                               std::span<const std::string> always_served, std::string_view prefix) {
    return serve_embedded(req, req.path, serve_any, tree, always_served, prefix, nullptr);
}

std::optional<Response> serve_embedded_path(const Request& req, std::string_view path, bool serve_any,
                                            const EmbeddedDir& tree, std::span<const std::string> always_served,
                                            std::string_view prefix) {
    return serve_embedded(req, path, serve_any, tree, always_served, prefix, nullptr);
}

std::optional<Response> serve_embedded_with_transform(const Request& req, std::string_view path, bool serve_any,
                                                      const EmbeddedDir& tree,
                                                      std::span<const std::string> always_served,
                                                      std::string_view prefix, const Transform& transform) {
    // An empty transform becomes null, because serve_embedded calls whatever a non-null pointer
    // refers to.
    return serve_embedded(req, path, serve_any, tree, always_served, prefix, transform ? &transform : nullptr);
}

// Looks for the file first and the directory second, and returns nothing when the path is refused
// or neither exists. The listing is built from the tree's own entries, with 0 as the modification
// time.
std::optional<Response> serve_embedded(const Request& req, std::string_view path, bool serve_any,
                                       const EmbeddedDir& tree, std::span<const std::string> always_served,
                                       std::string_view prefix, const Transform* transform) {
    auto m = map_path(path, serve_any, always_served, prefix);
    if (!m) return std::nullopt;
    if (const EmbeddedFile* f = EmbeddedDir::get_file(tree, m->file_name)) {
        // The transform runs before the length and the tag are computed, so both describe the
        // bytes that are sent.
        std::string body = transform ? (*transform)(f->path, f->contents) : std::string(f->contents);
        Response r;
        r.status = Status{200, "OK"};
        r.headers.emplace_back("Content-Type", std::string(encoding::mime_type_for_path(m->file_name)));
        r.headers.emplace_back("Content-Length", std::to_string(body.size()));
        // "no-cache" lets a client store the answer but makes it ask again before reuse; the tag
        // added below can then turn that request into a 304.
        r.headers.emplace_back("Cache-Control", "no-cache");
        r.body = ResponseBody::bytes(std::move(body));
        return with_etag(req, std::move(r));
    }
    // The root is taken directly, since get_dir tests only the entries below it.
    const EmbeddedDir* dir = m->root ? &tree : EmbeddedDir::get_dir(tree, m->rest);
    if (!dir) return std::nullopt;
    std::vector<json::Value> entries;
    for (const auto& e : dir->entries) {
        if (const auto* f = std::get_if<EmbeddedFile>(&e.value)) {
            std::string_view name = file_name(f->path);
            if (name.starts_with('.')) continue;
            entries.push_back(listing_entry(false, 0, std::string(name), f->contents.size()));
        } else {
            std::string_view name = file_name(std::get<EmbeddedDir>(e.value).path);
            if (name.starts_with('.')) continue;
            entries.push_back(listing_entry(true, 0, std::string(name), 0));
        }
    }
    Response r = html_page(browser::render_folder_browser(m->root ? "/" : m->rest, entries));
    r.headers.emplace_back("Cache-Control", "no-cache");
    return with_etag(req, std::move(r));
}

// Hashes the length and then the bytes. The quotes belong to the tag, as in the header, so it can
// be compared with a piece of If-None-Match unchanged: 16 zero-padded hex digits, 18 characters in
// all.
std::string content_etag(std::string_view body) {
    common::siphash::SipHasher13 h;
    h.write_u64(body.size());
    h.write(body);
    return fmt::format("\"{:016x}\"", h.finish());
}

// Tags a response whose body is held in memory or empty; other kinds of body come back unchanged.
// When the client already has this tag, the answer becomes a 304 without a body.
Response with_etag(const Request& req, Response response) {
    std::string_view body;
    if (const auto* b = std::get_if<ResponseBody::Bytes>(&response.body.value))
        body = b->data;
    else if (!std::holds_alternative<ResponseBody::Empty>(response.body.value))
        return response;
    // `body` is a view into the response, so the tag must be made before the body is replaced
    // below.
    std::string tag = content_etag(body);

    bool matches = false;
    if (auto inm = req.header("if-none-match"); inm && !utf8_error(*inm)) {
        std::string_view v = *inm;
        while (!matches) {
            // Takes the list apart at its commas. For W/"aa", "bb" the first piece becomes "aa"
            // with its quotes, once the weak mark is removed, and the second is "bb". The loop
            // ends at a match or after the last piece.
            auto comma = v.find(',');
            std::string_view piece = trim_ws(v.substr(0, comma));
            while (piece.starts_with("W/")) piece.remove_prefix(2);
            matches = piece == tag;
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    response.headers.emplace_back("ETag", tag);
    if (matches) {
        response.status = Status{304, "Not Modified"};
        response.body = ResponseBody::empty();
        // The length described the body that has just been dropped.
        std::erase_if(response.headers, [](const auto& h) { return iequals(h.first, "content-length"); });
    }
    return response;
}

}  // namespace httplib::serve::embedded
