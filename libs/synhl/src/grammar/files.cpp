/*
 * Reads whole files, replaces them atomically and checks who may write to a path, using plain
 * POSIX calls. Failures come back as text, mostly built by os_error from errno, for the caller to
 * wrap in an error of its own kind. The functions share no state beyond the counter that names
 * temporary files, and can be called in any order.
 */
#include "grammar/files.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "encoding/utf8.hpp"

namespace synhl::grammar::detail {
namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace

std::expected<std::string, std::string> read_text(const std::filesystem::path& path,
                                                  std::optional<std::uintmax_t> max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may set errno itself, so the code from read is kept first.
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Tested after each chunk: a limit of 4194304 accepts a file of exactly that size and stops
    // once more has arrived, without reading the rest.
    if (max_bytes && out.size() > *max_bytes) {
      ::close(fd);
      return std::unexpected(os_error(EFBIG));
    }
  }
  ::close(fd);
  // Checked on the whole text, since a multi-byte character may be split between two reads.
  if (!encoding::utf8::is_valid(out)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return out;
}

std::expected<void, std::string> write_replace(const std::filesystem::path& path, std::string_view content) {
  // Unique per call: two threads seeding at once must never write one temporary file.
  static std::atomic<std::uint64_t> counter{0};
  auto tmp = path;
  tmp += fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1, std::memory_order_relaxed));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::size_t done = 0;
  // write may take only part of the data, so done marks where the next call resumes. Empty content
  // skips the loop and still yields an empty file.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(os_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data reaches the disk before the rename gives it the final name. The first error of fsync
  // and close is the one reported.
  int err = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  }
  return {};
}

std::expected<void, std::string> check_private(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(path.string() + ": " + os_error(errno));
  if (st.st_uid != ::geteuid()) return std::unexpected(path.string() + " is not owned by this user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::unexpected(path.string() + " is writable by other users");
  return {};
}

std::expected<void, std::string> make_dir_private(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(dir.string() + ": " + os_error(errno));
  }
  if (st.st_uid != ::geteuid()) return std::unexpected(dir.string() + " is not owned by this user");
  // Clears just the group and other write bits: 0775 becomes 0755, and 02777 becomes 02755.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::chmod(dir.c_str(), st.st_mode & 07755) != 0)
    return std::unexpected(dir.string() + ": " + os_error(errno));
  return {};
}

std::string toml_error_text(const toml::parse_error& e) {
  const auto& at = e.source().begin;
  return fmt::format("{} at line {} column {}", e.description(), at.line, at.column);
}

}  // namespace synhl::grammar::detail
