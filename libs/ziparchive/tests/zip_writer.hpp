#pragma once
// Hand-made ZIP archives for tests: entries whose stored bytes, sizes, flags and ZIP64
// fields are set exactly, for what no installed archiver writes (XZ and Zstandard entries,
// damaged headers, huge declared sizes, CP437 names, >65535 entries).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ziptest {

struct RawEntry {
  std::string name;
  std::uint16_t method = 0;
  std::string data;               // bytes as stored (compressed)
  std::uint32_t crc = 0;
  std::uint64_t usize = 0;        // declared uncompressed size
  std::uint64_t csize_override = UINT64_MAX;  // declared compressed size, when not data.size()
  std::uint16_t flags = 0;
  std::uint32_t external = 0;
  std::uint16_t made_by = (3 << 8) | 20;  // Unix
  bool zip64 = false;             // sizes and offset through ZIP64 extra fields
  std::string central_extra;      // further extra records
  std::string local_extra;

  std::uint64_t csize() const { return csize_override == UINT64_MAX ? data.size() : csize_override; }
};

std::uint32_t crc32_of(std::string_view data);

// Entries of each method, with CRC-32 and sizes filled in.
RawEntry stored(std::string name, std::string data);
RawEntry deflated(std::string name, std::string data);
RawEntry xz(std::string name, std::string data);
RawEntry zstd(std::string name, std::string data);
// LZMA with the ZIP header; with eos the stream ends with an end marker (flag bit 1).
RawEntry lzma(std::string name, std::string data, bool eos);

std::string le16(std::uint16_t v);
std::string le32(std::uint32_t v);
std::string le64(std::uint64_t v);

std::string local_header(const RawEntry& e);
std::string central_header(const RawEntry& e, std::uint64_t local_offset);
// ZIP64 end record and locator (when zip64), then the classic end record.
std::string end_records(std::uint64_t count, std::uint64_t cd_offset, std::uint64_t cd_size, bool zip64,
                        std::string_view comment = {});

// A whole archive: local headers and data, central directory, end records.
std::string build_zip(const std::vector<RawEntry>& entries, bool force_zip64 = false,
                      std::string_view comment = {});

}  // namespace ziptest
