#pragma once
// Shared fixtures of the store tests: a private temporary directory and a fresh database.

#include <cstdint>
#include <filesystem>
#include <string>

#include "pixoraserver_repo/db.hpp"

namespace repo_test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A migrated database "library.sqlite" in its own temporary directory.
struct TestDb {
    TempDir dir;
    pixoraserver::repo::Db db;
    TestDb();
};

// Sets the last-write and access time of a file to `unix_seconds`.
void set_mtime(const std::filesystem::path& path, std::int64_t unix_seconds);

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

// Runs a query on a fresh connection and returns the column named `v` of its first row (0 when none).
std::int64_t query_int(const pixoraserver::repo::Db& db, const std::string& sql);
void exec(const pixoraserver::repo::Db& db, const std::string& sql);

}  // namespace repo_test
