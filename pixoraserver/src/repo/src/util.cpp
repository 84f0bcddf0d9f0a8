/*
 * Builds the repo's errors and provides its hashing, clock and scope parsing. The factories put a
 * kind and a detail into a RepoError, and message() joins them into text only when asked. The hex
 * helpers in blobs run on the sha256 overloads, which both end in one OpenSSL call.
 */
#include "pixoraserver_repo/util.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "sqlite-migrate/sqlite.hpp"

namespace pixoraserver::repo {

// The detail of a BlobMismatch is the expected hash itself, so that text ends with it instead of
// following a colon.
std::string RepoError::message() const {
    switch (kind_) {
        case Kind::Sqlite: return fmt::format("sqlite: {}", detail_);
        case Kind::Migration: return fmt::format("migration: {}", detail_);
        case Kind::NotFound: return fmt::format("not found: {}", detail_);
        case Kind::Forbidden: return fmt::format("forbidden: {}", detail_);
        case Kind::Invalid: return fmt::format("invalid: {}", detail_);
        case Kind::Io: return fmt::format("io: {}", detail_);
        case Kind::BlobMismatch: return fmt::format("blob content does not match hash {}", detail_);
        case Kind::TooLarge: return fmt::format("too large: {}", detail_);
    }
    return detail_;
}

RepoError RepoError::sqlite(const sqlite_migrate::SqliteFailure& f) { return {Kind::Sqlite, f.text()}; }

RepoError RepoError::io_errno(int err) {
    // The number is kept beside the system's text: 2 gives "No such file or directory (os error
    // 2)".
    return {Kind::Io, fmt::format("{} (os error {})", std::strerror(err), err)};
}

std::array<unsigned char, 32> sha256(std::span<const unsigned char> bytes) {
    std::array<unsigned char, 32> out{};
    SHA256(bytes.data(), bytes.size(), out.data());
    return out;
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
    return sha256(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::int64_t now_unix() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    // A clock set before 1970 counts as 0, so callers get no negative time.
    return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

RepoResult<ScopeRef> parse_scope(std::string_view text) {
    // Size 5 is the bare prefix "user/", which is refused. Only the prefix is cut: "user/a/b"
    // gives "a/b".
    if (text.size() > 5 && text.starts_with("user/")) return ScopeRef{ScopeRef::User{std::string(text.substr(5))}};
    if (text.size() > 6 && text.starts_with("album/")) return ScopeRef{ScopeRef::Album{std::string(text.substr(6))}};
    return std::unexpected(RepoError::invalid(fmt::format("bad scope: {}", text)));
}

namespace blobs {
std::string sha256_hex(std::span<const unsigned char> bytes) { return hex_encode(sha256(bytes)); }
std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }
}  // namespace blobs

}  // namespace pixoraserver::repo
