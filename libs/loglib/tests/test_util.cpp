/*
 * Gives the tests scratch files and directories, descriptor capture and small file helpers, and
 * sets the process environment during static initialization. The classes own their paths and
 * delete them on destruction. Scratch files are opened without O_CREAT, so they must exist by the
 * time scratch_file returns. Call set_mtime after write_file, since writing changes the time
 * again.
 */
#include "test_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "common/private_dir.hpp"

namespace loglib_test {

namespace fs = std::filesystem;

namespace {
// Every test runs in UTC and with every level enabled; a test that needs
// another minimum level sets LOG_LEVEL in a child process before the first event.
struct TestProcessSetup {
    // This also runs in the child of a threadsafe death test, which therefore starts from these
    // values and has to override them itself.
    TestProcessSetup() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        ::setenv("LOG_LEVEL", "trace", 1);
    }
} const g_setup;

fs::path scratch_file(const std::string& prefix) {
    auto p = common::private_temp_file(prefix);
    if (!p) throw std::runtime_error(p.error());
    return *p;
}
}  // namespace

TempDir::TempDir() {
    auto base = common::private_temp_dir();
    if (!base) throw std::runtime_error(base.error());
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    // create_directory returns false when the directory already exists, which leads to another
    // random number; other failures throw and so end the loop.
    for (;;) {
        path_ = *base / ("loglib-test-" + std::to_string(rng()));
        if (fs::create_directory(path_)) break;
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

CaptureFd::CaptureFd(int fd) : fd_(fd), file_(scratch_file("capture-")) {
    saved_ = ::dup(fd_);
    int f = ::open(file_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ::dup2(f, fd_);
    ::close(f);
}

std::string CaptureFd::text() {
    // The descriptor is restored once; later calls, the destructor's among them, return the stored
    // text.
    if (!done_) {
        ::dup2(saved_, fd_);
        ::close(saved_);
        done_ = true;
        text_ = read_file(file_);
        std::error_code ec;
        fs::remove(file_, ec);
    }
    return text_;
}

CaptureFd::~CaptureFd() { text(); }

FdFile::FdFile() : file_(scratch_file("fdfile-")) {
    fd_ = ::open(file_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
}

FdFile::~FdFile() {
    ::close(fd_);
    std::error_code ec;
    fs::remove(file_, ec);
}

std::string FdFile::text() const { return read_file(file_); }

// A file that cannot be opened gives an empty string, just like an empty file.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, std::string_view data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Empty lines are kept, but a final line feed adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from < text.size()) {
        auto nl = text.find('\n', from);
        if (nl == std::string_view::npos) {
            out.emplace_back(text.substr(from));
            break;
        }
        out.emplace_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return out;
}

void set_mtime(const fs::path& p, long long unix_seconds) {
    timespec times[2];
    times[0].tv_sec = static_cast<time_t>(unix_seconds);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

}  // namespace loglib_test
