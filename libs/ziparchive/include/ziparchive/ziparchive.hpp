#pragma once
// ZIP archive reader.
//
// The archive is read through pread on a file descriptor: the end-of-central-directory
// record (ZIP64 included) on open, the central directory when it is listed, and each
// entry's compressed bytes in small chunks while it is read. Nothing ever holds the whole
// archive or a whole entry in memory.
//
// Methods read: stored (0), deflate (8), enhanced deflate (9), bzip2 (12), LZMA (14),
// Zstandard (93), XZ (95) and PPMd variant I (98). Encrypted entries (traditional or AES)
// are refused. Every failure is a value (`std::expected<..., Error>`); nothing throws.
// An Archive may be shared between threads (reads are positional); each EntryReader is used
// by one thread at a time.
//
// Typical use:
//   auto archive = ziparchive::Archive::open(path);
//   if (!archive) return fail(archive.error().message());
//   if (archive->entry_count() > cap) ...          // known before any entry is listed or opened
//   auto entries = archive->entries();              // central directory, in order
//   for (const auto& e : *entries) {
//     auto reader = archive->open_entry(e);         // fails for encrypted/unsupported entries
//     std::byte buf[65536];
//     while (true) {
//       auto n = reader->read(buf);                 // 0 = end, size and CRC-32 verified
//       if (!n) ...; if (*n == 0) break; ...
//     }
//   }

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ziparchive {

enum class ErrorKind {
  Io,                 // the file could not be opened or read
  BadSignature,       // a record does not carry its signature (not a ZIP archive, or damaged)
  Truncated,          // a record or an entry's data lies beyond the end of the file
  Corrupt,            // inconsistent directory fields or undecodable compressed data
  Encrypted,          // the entry needs a password
  UnsupportedMethod,  // the entry's compression method is not one of those read
  CrcMismatch,        // decompressed data does not match the stored CRC-32
  SizeMismatch,       // decompressed data is longer or shorter than the declared size
  LimitExceeded,      // an allocation bound (entry count, PPMd memory, ...) was crossed
};

class Error {
 public:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind() const { return kind_; }
  // The full text, e.g. "entry a.jpg is encrypted", "unsupported compression method 6",
  // "CRC-32 mismatch in a.jpg", "truncated archive: ...".
  const std::string& message() const { return text_; }

 private:
  ErrorKind kind_;
  std::string text_;
};

// Compression method numbers as stored in the headers.
namespace method {
inline constexpr std::uint16_t stored = 0;
inline constexpr std::uint16_t deflate = 8;
inline constexpr std::uint16_t deflate64 = 9;
inline constexpr std::uint16_t bzip2 = 12;
inline constexpr std::uint16_t lzma = 14;
inline constexpr std::uint16_t zstd = 93;
inline constexpr std::uint16_t xz = 95;
inline constexpr std::uint16_t ppmd = 98;
inline constexpr std::uint16_t aes = 99;  // WinZip AES: the real method is in extra field 0x9901
}  // namespace method

// General-purpose flag bits.
namespace flag {
inline constexpr std::uint16_t encrypted = 0x0001;
inline constexpr std::uint16_t lzma_eos_marker = 0x0002;
inline constexpr std::uint16_t data_descriptor = 0x0008;
inline constexpr std::uint16_t strong_encryption = 0x0040;
inline constexpr std::uint16_t utf8 = 0x0800;
}  // namespace flag

// One central-directory record.
struct Entry {
  std::size_t index = 0;       // position in the central directory, from 0
  std::string raw_name;        // the name's bytes exactly as stored
  std::string name;            // UTF-8: raw_name when the UTF-8 flag is set or raw_name is valid
                               // UTF-8, else decoded from CP437 (with the flag set, invalid
                               // sequences become U+FFFD); "/" between folders, also where a
                               // Windows archiver stored "\\"
  bool utf8_flag = false;      // general-purpose flag bit 11
  std::uint16_t version_made_by = 0;  // high byte: host system (3 = Unix)
  std::uint16_t flags = 0;     // general-purpose flags
  std::uint16_t method = 0;    // compression method as stored (99 for AES-encrypted entries)
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t local_header_offset = 0;
  bool is_directory = false;   // name ends with "/" or "\"
  bool is_symlink = false;     // Unix mode (high 16 bits of external_attributes) has type 0xA000
  bool encrypted = false;      // traditional (flag bit 0) or AES (method 99 / extra field 0x9901)

  // Made on MS-DOS, Windows NTFS or VFAT, whose names cannot hold a "\\": there it separates folders.
  bool from_windows() const {
    const unsigned host = version_made_by >> 8;
    return host == 0 || host == 10 || host == 14;
  }

  // The Unix mode kept in the high 16 bits of the external attributes (0 when none).
  std::uint16_t unix_mode() const { return static_cast<std::uint16_t>(external_attributes >> 16); }
};

// Bounds on what outside input may make the reader allocate.
struct Limits {
  // Largest entry count accepted by entries() (each listed entry costs a few hundred bytes);
  // the count itself is always available from entry_count().
  std::uint64_t max_entries = 1'000'000;
  // Largest PPMd model memory accepted (the format allows up to 256 MiB).
  std::uint32_t max_ppmd_memory = 256u << 20;
  // Largest LZMA dictionary / XZ decoder memory accepted (the strongest presets need 64 MiB).
  std::uint64_t max_lzma_memory = 256ull << 20;
  // Largest Zstandard window accepted, as a power of two (27 = 128 MiB, the zstd default).
  int max_zstd_window_log = 27;
};

// Streaming reader of one entry's decompressed bytes. Move-only.
class EntryReader {
 public:
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  ~EntryReader();

  // Fills `out` with up to out.size() decompressed bytes and returns how many were written.
  // Returns 0 only at the end of the entry, after the size and CRC-32 have been verified;
  // data running past the declared uncompressed size is refused (ErrorKind::SizeMismatch)
  // and never delivered. After an error, every further call returns the same error.
  // An empty `out` reads nothing and returns 0.
  std::expected<std::size_t, Error> read(std::span<std::byte> out);
  std::expected<std::size_t, Error> read(void* data, std::size_t size) {
    return read(std::span<std::byte>(static_cast<std::byte*>(data), size));
  }

  // Reads the rest of the entry, appending to `out`. The buffer grows as data arrives
  // (its first reservation is min(declared size, initial_reserve)).
  std::expected<void, Error> read_to_end(std::vector<std::byte>& out,
                                         std::size_t initial_reserve = 16u << 20);

  const Entry& entry() const;
  std::uint64_t bytes_read() const;  // decompressed bytes delivered so far

  class Impl;

 private:
  friend class Archive;
  explicit EntryReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Archive {
 public:
  // Opens the file and reads its end-of-central-directory record (and the ZIP64 record
  // when present). The central directory itself is read by entries().
  static std::expected<Archive, Error> open(const std::filesystem::path& path, Limits limits = {});
  // Same over a file descriptor that the caller keeps open for the archive's lifetime
  // (and that of its readers); it is neither duplicated nor closed.
  static std::expected<Archive, Error> open_fd(int fd, Limits limits = {});
  // Same over bytes in memory, copied into the archive (tests, fuzzing, small archives).
  static std::expected<Archive, Error> open_memory(std::span<const std::byte> bytes,
                                                   Limits limits = {});

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  // Entries declared by the end-of-central-directory record (ZIP64 when present), checked
  // against the directory's size; known as soon as the archive is open.
  std::uint64_t entry_count() const;
  // The archive comment (raw bytes).
  const std::string& comment() const;
  std::uint64_t file_size() const;

  // The central directory in order. Fails with LimitExceeded when entry_count() exceeds
  // Limits::max_entries, or with the first malformed record.
  std::expected<std::vector<Entry>, Error> entries() const;

  // Opens an entry for reading. Checks its local header; refuses encrypted entries
  // ("entry {} is encrypted") and unknown methods ("unsupported compression method {}").
  // Directory entries open like any other (their data is normally empty). The reader may
  // outlive the Archive.
  std::expected<EntryReader, Error> open_entry(const Entry& entry) const;

  struct State;  // opaque

 private:
  explicit Archive(std::shared_ptr<const State> state);
  std::shared_ptr<const State> state_;
};

// CP437 bytes to UTF-8 (exposed for callers that show raw names).
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace ziparchive
