#pragma once
// Hashing, hex, the store's clock and scope texts.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <encoding/encoding.hpp>

#include "pixoraserver_repo/error.hpp"

namespace pixoraserver::repo {

// 32-byte SHA-256 digest.
std::array<unsigned char, 32> sha256(std::span<const unsigned char> bytes);
std::array<unsigned char, 32> sha256(std::string_view bytes);

// Two lower-case hex digits per byte.
using ::encoding::hex_encode;

// Whole seconds since the Unix epoch; 0 before it.
std::int64_t now_unix();

// A scope text taken apart: "user/<name>" or "album/<id>".
struct ScopeRef {
    struct User {
        std::string name;
        bool operator==(const User&) const = default;
    };
    struct Album {
        std::string id;
        bool operator==(const Album&) const = default;
    };
    std::variant<User, Album> value;

    bool is_user() const { return std::holds_alternative<User>(value); }
    bool is_album() const { return std::holds_alternative<Album>(value); }
    // The user name of a user scope, the album id of an album scope.
    const std::string& rest() const {
        return is_user() ? std::get<User>(value).name : std::get<Album>(value).id;
    }
    bool operator==(const ScopeRef&) const = default;
};

// RepoError::Invalid "bad scope: {}" for a text of neither form.
RepoResult<ScopeRef> parse_scope(std::string_view text);

namespace blobs {
// The content hash of bytes: 64 lower-case hex digits of their SHA-256.
std::string sha256_hex(std::span<const unsigned char> bytes);
std::string sha256_hex(std::string_view bytes);
}  // namespace blobs

}  // namespace pixoraserver::repo
