// Test helper: applies one sync push to a server data directory's database before the
// server starts, as if the user had pushed it.
//
//   pixoraserver_seed_push <data dir> <user> <push request JSON file>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <pixoraserver_repo/db.hpp>
#include <pixoraserver_repo/sync.hpp>
#include <pixoraserver_types/api.hpp>
#include <pixoraserver_types/messages.hpp>

// Reads the whole request file and parses it before touching the data directory, so an unreadable
// or malformed request creates neither directory nor database. The parsed request then goes to the
// store directly, without a running server. The exit status is 2 for a wrong argument count, 1 for
// a failed step and 0 once every change is accepted.
int main(int argc, char** argv) {
    if (argc != 4) {
        fmt::print(stderr, "usage: {} <data dir> <user> <push request JSON file>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) {
        fmt::print(stderr, "error: cannot read {}\n", argv[3]);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    auto request = pixoraserver_types::read_request_body<pixoraserver_types::PushRequest>(text.str());
    if (!request) {
        fmt::print(stderr, "error: {}\n", request.error().message());
        return 1;
    }
    std::error_code ec;
    // The open below creates a missing database file but not its directory. The error code keeps
    // this call from throwing; a directory that is still missing shows up as the open's failure.
    std::filesystem::create_directories(dir, ec);
    auto db = pixoraserver::repo::db::open(dir / "pixora.sqlite");
    if (!db) {
        fmt::print(stderr, "error: {}\n", db.error().message());
        return 1;
    }
    auto answer = pixoraserver::repo::sync::apply_push(*db, argv[2], *request);
    if (!answer) {
        fmt::print(stderr, "error: {}\n", answer.error().message());
        return 1;
    }
    // A push can succeed as a whole while single changes are refused. Comparing the counts also
    // catches a change listed in neither result: with 3 sent, 2 accepted and none rejected, the
    // run still fails.
    if (!answer->rejected.empty() || answer->accepted.size() != request->changes.size()) {
        fmt::print(stderr, "error: {} change(s) refused\n", answer->rejected.size());
        return 1;
    }
    return 0;
}
