#include "pixoraserver_repo/db.hpp"

#include <array>

#include "store_migrations.hpp"

namespace pixoraserver::repo {

namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            n = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += n + 1;
    }
    return true;
}

const std::array<sqlite_migrate::Migration, 5> kMigrations = {{
    {1, "init", pixoraserver_repo_sql::init, "pixoraserver/migrations/001_init"},
    {2, "invites", pixoraserver_repo_sql::invites, "pixoraserver/migrations/002_invites"},
    {3, "search", pixoraserver_repo_sql::search, "pixoraserver/migrations/003_search"},
    {4, "passkey_indexes", pixoraserver_repo_sql::passkey_indexes, "pixoraserver/migrations/004_passkey_indexes"},
    {5, "admin", pixoraserver_repo_sql::admin, "pixoraserver/migrations/005_admin"},
}};

}  // namespace

namespace db {

std::span<const sqlite_migrate::Migration> migrations() { return kMigrations; }

RepoResult<sqlite_migrate::Connection> connect(const Db& handle) {
    const std::string& text = handle.path().native();
    if (text.find('\0') != std::string::npos || !valid_utf8(text))
        return std::unexpected(RepoError::sqlite(sqlite_migrate::SqliteFailure{0, "failed to process a path"}));
    auto conn = sqlite_migrate::Connection::open_configured(text);
    if (!conn) return std::unexpected(RepoError::sqlite(conn.error()));
    return std::move(*conn);
}

RepoResult<Db> open(std::filesystem::path path) {
    Db handle(std::move(path));
    auto conn = connect(handle);
    if (!conn) return std::unexpected(conn.error());
    if (auto r = sqlite_migrate::run_migrations(*conn, kMigrations); !r)
        return std::unexpected(RepoError::migration(r.error().message()));
    return handle;
}

}  // namespace db

RepoResult<void> begin_immediate(sqlite_migrate::Connection& conn) {
    if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(RepoError::sqlite(r.error()));
    return {};
}

}  // namespace pixoraserver::repo
