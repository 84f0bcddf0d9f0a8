#pragma once
// Helpers shared by the loglib tests: a private scratch directory, capture of
// a file descriptor's output, and running a check in a fresh child process
// (for the process-wide once-cells: the minimum level and the global channel).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace loglib_test {

// A fresh directory under the private temp dir, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Redirects fd (2 unless told) into a scratch file until text() or destruction.
class CaptureFd {
public:
    explicit CaptureFd(int fd = 2);
    ~CaptureFd();
    // Restores the descriptor and returns everything written meanwhile.
    std::string text();

private:
    int fd_;
    int saved_ = -1;
    std::filesystem::path file_;
    bool done_ = false;
    std::string text_;
};

// A scratch file that is not redirected: for APIs that take an err_fd.
class FdFile {
public:
    FdFile();
    ~FdFile();
    int fd() const { return fd_; }
    std::string text() const;

private:
    int fd_ = -1;
    std::filesystem::path file_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view data);
std::vector<std::string> split_lines(std::string_view text);
// Sets a file's modification time to the given Unix time (seconds).
void set_mtime(const std::filesystem::path& p, long long unix_seconds);

}  // namespace loglib_test
