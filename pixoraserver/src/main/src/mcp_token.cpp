// Prints a new MCP token for a user of a library. No route issues these tokens: the
// administrator of the server makes them here and hands them to the assistant.
//
//   pixoraserver-mcp-token LIBRARY USER SCOPES
//
// LIBRARY is the server's data directory or its "pixora.sqlite"; SCOPES is "read" or
// "read,write". Only the hash of the token is stored.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <pixoraserver_repo/db.hpp>
#include <pixoraserver_server/tokens.hpp>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: pixoraserver-mcp-token LIBRARY USER SCOPES\n", stderr);
        return 2;
    }
    std::filesystem::path path = argv[1];
    const std::string user = argv[2];
    const std::string scopes = argv[3];
    // The endpoint grants writes for "write" in a comma list and reads anything else as
    // read-only: "read, write" or a misspelling would silently make a token that cannot write.
    if (scopes != "read" && scopes != "read,write") {
        fmt::print(stderr, "error: scopes must be \"read\" or \"read,write\": {}\n", scopes);
        return 2;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) path /= "pixora.sqlite";
    if (!std::filesystem::exists(path, ec)) {
        fmt::print(stderr, "error: no library at {}\n", path.string());
        return 1;
    }
    auto db = pixoraserver::repo::db::open(path);
    if (!db) {
        fmt::print(stderr, "error: {}\n", db.error().message());
        return 1;
    }
    auto token = pixoraserver::server::auth::issue_mcp_token(*db, user, scopes);
    if (!token) {
        if (token.error().kind() == pixoraserver::repo::RepoError::Kind::NotFound)
            fmt::print(stderr, "error: no such user: {}\n", user);
        else
            fmt::print(stderr, "error: {}\n", token.error().message());
        return 1;
    }
    bool written = true;
    try {
        fmt::print("{}\n", *token);
    } catch (const std::exception&) {
        written = false;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) written = false;
    if (!written) {
        // A live token that nobody holds is only a way in: it is revoked before failing.
        const auto hash = pixoraserver::server::auth::token_hash(*token);
        if (auto r = pixoraserver::server::auth::revoke_token_hash(*db, user, hash); !r) {
            fmt::print(stderr, "error: the token could not be written to standard output, and revoking it failed: {}\n",
                       r.error().message());
            return 1;
        }
        std::fputs("error: the token could not be written to standard output\n", stderr);
        return 1;
    }
    return 0;
}
