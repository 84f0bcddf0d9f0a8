// httplib-serve DIR PORT [MAX_WORKERS]: serves the files under DIR on 127.0.0.1:PORT,
// with byte ranges and keep-alive.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <encoding/encoding.hpp>

#include "httplib/router.hpp"
#include "httplib/serve_range.hpp"
#include "httplib/server_runtime.hpp"

namespace fs = std::filesystem;
using namespace httplib;

namespace {

Response not_found() { return Response::text(Status{404, "Not Found"}, "Not Found"); }

// Builds a file path from the segments of rel and tries to send it. Handled means the answer has
// already gone out through conn; otherwise the returned 404 is the answer.
HandlerOutcome serve_path(const fs::path& root, const Request& req, Connection& conn, std::string_view rel) {
    // Decoded segments never hold "/" or NUL (the router refuses them); refusing "." and
    // ".." keeps every path under the root.
    fs::path p = root;
    std::string_view rest = rel;
    // Takes one segment per turn and skips empty ones, so "a//b.txt" gives root/a/b.txt. The loop
    // ends at the last segment or, after a trailing slash, on an empty rest.
    while (!rest.empty()) {
        auto s = rest.find('/');
        std::string_view seg = rest.substr(0, s);
        if (seg == "." || seg == "..") return not_found();
        if (!seg.empty()) p /= std::string(seg);
        if (s == std::string_view::npos) break;
        rest.remove_prefix(s + 1);
    }
    // The loop drops a trailing slash, so rel is asked again: "docs/" becomes docs/index.html, and
    // an empty rel the index page of the root.
    if (rel.empty() || rel.back() == '/') p /= "index.html";
    auto send = [&](const fs::path& file) {
        return serve::range::serve_file_with_range(conn, req, file, encoding::mime_type_for_path(file.string()),
                                                   std::nullopt);
    };
    // A directory is refused before anything is written; then its index page is tried.
    if (send(p)) return Handled{};
    std::error_code ec;
    // The form taking ec does not throw; if the path cannot be examined it counts as no directory
    // and the answer is 404.
    if (fs::is_directory(p, ec) && send(p / "index.html")) return Handled{};
    return not_found();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DIR PORT [MAX_WORKERS]\n", argv[0]);
        return 2;
    }
    std::error_code ec;
    // canonical yields an absolute path with links resolved and fails through ec when the
    // directory does not exist.
    fs::path root = fs::canonical(argv[1], ec);
    if (ec || !fs::is_directory(root)) {
        std::fprintf(stderr, "not a directory: %s\n", argv[1]);
        return 2;
    }
    int port = std::atoi(argv[2]);
    if (port < 0 || port > 65535) {
        std::fprintf(stderr, "bad port: %s\n", argv[2]);
        return 2;
    }
    ServerConfig cfg;
    cfg.bind_address = "127.0.0.1";
    if (argc > 3) cfg.max_workers = static_cast<unsigned>(std::atoi(argv[3]));

    // The lambda keeps its own copy of root. If the route has no "path" value, the empty string
    // leads to the root's index page.
    auto handler = [root](const Request& req, Connection& conn, const RouteParams& params) -> HandlerOutcome {
        return serve_path(root, req, conn, params.find("path").value_or(""));
    };
    Router router;
    // GET and HEAD get the same handler, so serve_path sees both and passes the request on to the
    // range code.
    for (const char* method : {"GET", "HEAD"}) {
        if (auto a = router.add_route(method, "/{*path}", make_handler(handler)); !a) {
            std::fprintf(stderr, "%s\n", a.error().message().c_str());
            return 1;
        }
    }
    auto r = server_runtime::start_server_with_config(static_cast<std::uint16_t>(port), cfg, std::move(router));
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 1;
    }
    return 0;
}
