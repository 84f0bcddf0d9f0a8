#pragma once
// Internals shared by the archive reader and its decoders.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ziparchive/ziparchive.hpp"

namespace ziparchive::detail {

// Random-access bytes: a file descriptor read with pread, or a copy in memory.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  // Reads exactly out.size() bytes at `offset`; a short read is an error.
  virtual std::expected<void, Error> read_at(std::uint64_t offset, std::span<std::byte> out) const = 0;
};

std::expected<std::shared_ptr<Source>, Error> open_file_source(const char* path);
std::expected<std::shared_ptr<Source>, Error> fd_source(int fd);
std::shared_ptr<Source> memory_source(std::span<const std::byte> bytes);

inline std::uint16_t le16(const std::byte* p) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | (std::to_integer<unsigned>(p[1]) << 8));
}
inline std::uint32_t le32(const std::byte* p) {
  return static_cast<std::uint32_t>(le16(p)) | (static_cast<std::uint32_t>(le16(p + 2)) << 16);
}
inline std::uint64_t le64(const std::byte* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// The compressed bytes of one entry, pulled in chunks from the source.
class Input {
 public:
  static constexpr std::size_t chunk = 64 * 1024;

  Input(std::shared_ptr<const Source> source, std::uint64_t offset, std::uint64_t length)
      : source_(std::move(source)), offset_(offset), remaining_(length) {}

  // Bytes available now; empty only at the end of the entry's compressed data.
  std::expected<std::span<const std::byte>, Error> peek() {
    if (pos_ == len_ && remaining_ > 0) {
      if (buf_.empty()) buf_.resize(chunk);
      std::size_t n = remaining_ < chunk ? static_cast<std::size_t>(remaining_) : chunk;
      auto r = source_->read_at(offset_, std::span<std::byte>(buf_.data(), n));
      if (!r) return std::unexpected(r.error());
      offset_ += n;
      remaining_ -= n;
      pos_ = 0;
      len_ = n;
    }
    return std::span<const std::byte>(buf_.data() + pos_, len_ - pos_);
  }
  void consume(std::size_t n) { pos_ += n; }
  bool at_end() const { return pos_ == len_ && remaining_ == 0; }
  // Compressed bytes not yet consumed.
  std::uint64_t left() const { return remaining_ + (len_ - pos_); }

  // Byte-at-a-time fast path for decoders: a buffered byte without touching the source.
  bool has_buffered() const { return pos_ < len_; }
  std::uint8_t take() { return std::to_integer<std::uint8_t>(buf_[pos_++]); }

  // One byte, or -1 at the end of the data.
  std::expected<int, Error> byte() {
    if (pos_ == len_) {
      auto p = peek();
      if (!p) return std::unexpected(p.error());
      if (p->empty()) return -1;
    }
    return std::to_integer<int>(buf_[pos_++]);
  }

 private:
  std::shared_ptr<const Source> source_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
  std::vector<std::byte> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// A decompressor producing one entry's bytes. decode() fills as much of `out` as it can and
// returns the count; 0 means the compressed stream has ended. Errors carry a short detail
// text (kind Corrupt, Truncated, Io or LimitExceeded) that the entry reader completes.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual std::expected<std::size_t, Error> decode(std::span<std::byte> out) = 0;
};

struct DecoderParams {
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint64_t uncompressed_size = 0;
  Limits limits;
};

std::expected<std::unique_ptr<Decoder>, Error> make_decoder(const DecoderParams& params, Input input);

std::unique_ptr<Decoder> make_stored_decoder(Input input);
std::expected<std::unique_ptr<Decoder>, Error> make_deflate_decoder(Input input);
std::unique_ptr<Decoder> make_deflate64_decoder(Input input);
std::expected<std::unique_ptr<Decoder>, Error> make_bzip2_decoder(Input input);
std::expected<std::unique_ptr<Decoder>, Error> make_lzma_decoder(Input input, bool eos_marker,
                                                                 std::uint64_t uncompressed_size,
                                                                 std::uint64_t max_memory);
std::expected<std::unique_ptr<Decoder>, Error> make_xz_decoder(Input input, std::uint64_t max_memory);
std::expected<std::unique_ptr<Decoder>, Error> make_zstd_decoder(Input input, int max_window_log);
std::expected<std::unique_ptr<Decoder>, Error> make_ppmd_decoder(Input input,
                                                                 std::uint64_t uncompressed_size,
                                                                 std::uint32_t max_memory);

inline Error corrupt(std::string detail) { return Error(ErrorKind::Corrupt, std::move(detail)); }
inline Error truncated_data() { return Error(ErrorKind::Truncated, "compressed data ends early"); }

}  // namespace ziparchive::detail
