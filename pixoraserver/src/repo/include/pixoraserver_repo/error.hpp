#pragma once
// The store's error: a kind and the text that goes with it.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace sqlite_migrate {
struct SqliteFailure;
}

namespace pixoraserver::repo {

class RepoError {
public:
    enum class Kind {
        Sqlite,        // "sqlite: {}"
        Migration,     // "migration: {}"
        NotFound,      // "not found: {}"
        Forbidden,     // "forbidden: {}"
        Invalid,       // "invalid: {}"
        Io,            // "io: {}"
        BlobMismatch,  // "blob content does not match hash {}"
        TooLarge,      // "too large: {}"
    };

    RepoError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    static RepoError sqlite(const sqlite_migrate::SqliteFailure& f);
    static RepoError sqlite(std::string text) { return {Kind::Sqlite, std::move(text)}; }
    static RepoError migration(std::string text) { return {Kind::Migration, std::move(text)}; }
    static RepoError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
    static RepoError forbidden(std::string text) { return {Kind::Forbidden, std::move(text)}; }
    static RepoError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }
    static RepoError io(std::string text) { return {Kind::Io, std::move(text)}; }
    // An operating-system failure, shown with the system's text for errno `err`.
    static RepoError io_errno(int err);
    static RepoError blob_mismatch(std::string hash) { return {Kind::BlobMismatch, std::move(hash)}; }
    static RepoError too_large(std::string text) { return {Kind::TooLarge, std::move(text)}; }

    Kind kind() const { return kind_; }
    // What the kind carries: the SQLite failure text, the fixed text, the claimed hash...
    const std::string& detail() const { return detail_; }
    // The full text, e.g. "forbidden: not a member of this scope".
    std::string message() const;

    bool operator==(const RepoError&) const = default;

private:
    Kind kind_;
    std::string detail_;
};

template <typename T>
using RepoResult = std::expected<T, RepoError>;

}  // namespace pixoraserver::repo
