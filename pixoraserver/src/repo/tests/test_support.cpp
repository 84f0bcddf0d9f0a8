/*
 * Gives each store test its own directory and database, plus helpers to prepare files and to run
 * SQL beside the store. Setup and SQL failures are thrown as `std::runtime_error`, so a broken
 * fixture stops the test instead of skewing its result. The SQL helpers open a new connection per
 * call and therefore see only what other connections have committed.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/private_dir.hpp"

namespace repo_test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    auto base = common::private_temp_dir();
    if (!base) throw std::runtime_error(base.error());
    std::string tmpl = (*base / "repo-test-XXXXXX").string();
    // `mkdtemp` replaces the six X's in the buffer itself, so the path is taken from `tmpl` only
    // after the call.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The `error_code` overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

TestDb::TestDb() {
    // `dir` is declared before `db`, so the directory already exists here and is removed only
    // after `db` is destroyed.
    auto opened = pixoraserver::repo::db::open(dir.path() / "library.sqlite");
    if (!opened) throw std::runtime_error(opened.error().message());
    db = *opened;
}

void set_mtime(const fs::path& path, std::int64_t unix_seconds) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(unix_seconds);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    // A symbolic link gets the times itself; its target is left alone.
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("utimensat failed on " + path.string());
}

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string, just like an empty one.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::int64_t query_int(const pixoraserver::repo::Db& db, const std::string& sql) {
    auto conn = pixoraserver::repo::db::connect(db);
    if (!conn) throw std::runtime_error(conn.error().message());
    auto st = conn->prepare(sql);
    if (!st) throw std::runtime_error(st.error().text());
    auto row = st->step();
    if (!row) throw std::runtime_error(row.error().text());
    // An error was thrown above; this is a query that succeeded without a row.
    if (!*row) return 0;
    return st->get_int("v");
}

void exec(const pixoraserver::repo::Db& db, const std::string& sql) {
    auto conn = pixoraserver::repo::db::connect(db);
    if (!conn) throw std::runtime_error(conn.error().message());
    if (auto r = conn->exec(sql); !r) throw std::runtime_error(r.error().text());
}

}  // namespace repo_test
