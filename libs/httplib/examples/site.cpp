// httplib-site DIR PORT: serves DIR under /files/ (any file, with listings and byte
// ranges), a compiled-in demo site under / and the demo site's navigation at /nav.json,
// on 127.0.0.1 (PORT 0: a free port, printed as "listening on http://ADDR/").
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "demo_site.hpp"
#include "httplib/router.hpp"
#include "httplib/serve/embedded.hpp"
#include "httplib/serve/nav.hpp"
#include "httplib/server_runtime.hpp"

namespace fs = std::filesystem;
using namespace httplib;
namespace embedded = httplib::serve::embedded;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DIR PORT\n", argv[0]);
        return 2;
    }
    std::error_code ec;
    fs::path root = fs::canonical(argv[1], ec);
    if (ec || !fs::is_directory(root)) {
        std::fprintf(stderr, "not a directory: %s\n", argv[1]);
        return 2;
    }
    char* end = nullptr;
    long port = std::strtol(argv[2], &end, 10);
    // strtol stops at the first character it cannot use, so "80x" leaves end at the x and is
    // refused. An empty argument leaves end on its terminator and needs its own test. A number too
    // large for long comes back as the largest long and fails the range check.
    if (*argv[2] == '\0' || *end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "bad port: %s\n", argv[2]);
        return 2;
    }

    auto handler = [root](const Request& req, Connection& conn, const RouteParams&) -> HandlerOutcome {
        auto not_found = [] { return Response::text(Status{404, "Not Found"}, "Not Found"); };
        // Checked first, so other methods get 405 whatever the path.
        if (req.method != "GET" && req.method != "HEAD")
            return Response::text(Status{405, "Method Not Allowed"}, "Method Not Allowed");
        if (req.path == "/nav.json") return serve::nav::navigation_response(demo::site(), {});
        // Both forms are tested so that "/files" and "/files/a" match while "/filesystem" goes on
        // to the embedded site.
        if (req.path == "/files" || req.path.starts_with("/files/")) {
            // On true the reply has been made through conn, so Handled is returned instead of a
            // second response.
            if (embedded::serve_files(conn, req, req.path, true, root, {}, "/files", std::nullopt)) return Handled{};
            return not_found();
        }
        if (auto r = embedded::serve_embedded_request(req, true, demo::site(), {}, "")) return std::move(*r);
        return not_found();
    };
    Router router;
    // No routes are added, so requests reach this one handler, which does its own choice by method
    // and path.
    if (auto a = router.set_fallback(make_handler(handler)); !a) {
        std::fprintf(stderr, "%s\n", a.error().message().c_str());
        return 1;
    }
    ServerConfig cfg;
    cfg.bind_address = "127.0.0.1";
    // Binding comes apart from running because the address must be known and printed before run is
    // entered.
    auto server = server_runtime::Server::bind(static_cast<std::uint16_t>(port), cfg, std::move(router));
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }
    // PORT 0 picks a free port; callers read it from this line.
    std::printf("listening on http://%s/\n", server->local_address().c_str());
    // Output to a pipe is buffered, so without the flush a program waiting for the address might
    // not see it while the server runs.
    std::fflush(stdout);
    if (auto r = server->run(); !r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 1;
    }
    return 0;
}
