// Byte sources behind an archive: pread on a file descriptor, or a copy in memory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal.hpp"

namespace ziparchive::detail {
namespace {

// Each read goes through pread, which takes its own offset, so reading is const and neither uses
// nor moves the descriptor's file position. The size is fixed at construction and bounds every
// later read.
class FdSource final : public Source {
 public:
  FdSource(int fd, bool owned, std::uint64_t size) : fd_(fd), owned_(owned), size_(size) {}
  ~FdSource() override {
    if (owned_) ::close(fd_);
  }
  // With owned_ set, a copy would close the same descriptor a second time.
  FdSource(const FdSource&) = delete;
  FdSource& operator=(const FdSource&) = delete;

  std::uint64_t size() const override { return size_; }

  std::expected<void, Error> read_at(std::uint64_t offset, std::span<std::byte> out) const override {
    // Testing offset first keeps the subtraction from wrapping, and offset + out.size() is not
    // formed before the check, so it can't overflow. With size_ 100 and offset 90, 10 bytes pass
    // and 11 are refused.
    if (offset > size_ || out.size() > size_ - offset)
      return std::unexpected(Error(ErrorKind::Truncated, "truncated archive: read past the end of the file"));
    std::size_t done = 0;
    // pread may return fewer bytes than asked, so the loop continues from done until the span is
    // full. An empty span makes no call.
    while (done < out.size()) {
      ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error(ErrorKind::Io, fmt::format("read error: {}", std::strerror(errno))));
      }
      // Zero is end of file, reached here when the file has shrunk since size_ was taken. Without
      // this return the loop would never end.
      if (n == 0)
        return std::unexpected(Error(ErrorKind::Truncated, "truncated archive: the file ended early"));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
  bool owned_;
  std::uint64_t size_;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const std::byte> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::expected<void, Error> read_at(std::uint64_t offset, std::span<std::byte> out) const override {
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset)
      return std::unexpected(Error(ErrorKind::Truncated, "truncated archive: read past the end of the file"));
    // An empty vector or span may have a null data pointer, which memcpy must not be given even
    // for zero bytes.
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return {};
  }

 private:
  std::vector<std::byte> bytes_;
};

std::expected<std::uint64_t, Error> fd_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(Error(ErrorKind::Io, fmt::format("cannot stat archive: {}", std::strerror(errno))));
  if (S_ISDIR(st.st_mode)) return std::unexpected(Error(ErrorKind::Io, "cannot read archive: is a directory"));
  if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  // st_size is only dependable for regular files, so anything else, such as a block device, is
  // measured by seeking to its end. A pipe can't seek and ends in the error below.
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0)
    return std::unexpected(Error(ErrorKind::Io, fmt::format("cannot seek archive: {}", std::strerror(errno))));
  return static_cast<std::uint64_t>(end);
}

}  // namespace

std::expected<std::shared_ptr<Source>, Error> open_file_source(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(Error(ErrorKind::Io, fmt::format("cannot open {}: {}", path, std::strerror(errno))));
  auto size = fd_size(fd);
  // No FdSource owns the descriptor yet, so it has to be closed by hand on this path.
  if (!size) {
    ::close(fd);
    return std::unexpected(size.error());
  }
  return std::make_shared<FdSource>(fd, true, *size);
}

// The descriptor stays the caller's: it is not closed here, even on error, and must remain open
// for as long as the source is read.
std::expected<std::shared_ptr<Source>, Error> fd_source(int fd) {
  auto size = fd_size(fd);
  if (!size) return std::unexpected(size.error());
  return std::make_shared<FdSource>(fd, false, *size);
}

std::shared_ptr<Source> memory_source(std::span<const std::byte> bytes) {
  return std::make_shared<MemorySource>(bytes);
}

}  // namespace ziparchive::detail
