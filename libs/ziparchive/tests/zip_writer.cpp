/*
 * Builds ZIP archives in memory as byte strings. Each entry maker compresses its data and returns
 * a RawEntry holding the stored bytes beside the CRC and size of the plain data. build_zip then
 * writes the entries' local headers and data, the central directory and the end records, in that
 * order, noting offsets as the output grows. The header writers copy CRC, flags, method and plain
 * size from the entry without checking them against its data, so a change made to those fields
 * beforehand reaches the archive as it is.
 */
#include "zip_writer.hpp"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace ziptest {

std::uint32_t crc32_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      ::crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<z_size_t>(data.size())));
}

// Shifts and masks put the low byte first whatever the host's byte order: 0x1234 becomes 34 12.
// The wider versions are built from this one, low half first.
std::string le16(std::uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v >> 16)); }
std::string le64(std::uint64_t v) { return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32)); }

namespace {

// CRC and usize describe the plain data, while e.data takes the bytes as stored. The external
// attributes carry a Unix mode, regular file with 0644 permissions, in their upper 16 bits.
RawEntry base(std::string name, std::uint16_t method, const std::string& plain, std::string stored) {
  RawEntry e;
  e.name = std::move(name);
  e.method = method;
  e.crc = crc32_of(plain);
  e.usize = plain.size();
  e.data = std::move(stored);
  e.external = 0100644u << 16;
  return e;
}

}  // namespace

RawEntry stored(std::string name, std::string data) {
  // base reads the plain data by reference after its stored argument has been built, so moving
  // data itself would leave the CRC and size to be taken from a moved-from string.
  std::string copy = data;
  return base(std::move(name), 0, data, std::move(copy));
}

RawEntry deflated(std::string name, std::string data) {
  z_stream z{};
  // Negative window bits select raw deflate without the zlib header and trailer, which is the form
  // ZIP method 8 stores.
  if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // A single Z_FINISH call returns Z_STREAM_END only if the whole result fits, which is why the
  // buffer is sized from deflateBound.
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return base(std::move(name), 8, data, std::move(out));
}

// The stored bytes are a complete .xz stream with its own header and CRC64 check, not bare LZMA2
// data.
RawEntry xz(std::string name, std::string data) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  std::size_t pos = 0;
  if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                              data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
    throw std::runtime_error("xz");
  out.resize(pos);
  return base(std::move(name), 95, data, std::move(out));
}

RawEntry zstd(std::string name, std::string data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd");
  out.resize(n);
  return base(std::move(name), 93, data, std::move(out));
}

RawEntry lzma(std::string name, std::string data, bool eos) {
  // liblzma's raw LZMA1 encoder always ends with the marker; without `eos` the marker is
  // still there but not announced, which a reader stopping at the declared size never sees.
  lzma_options_lzma opts;
  lzma_lzma_preset(&opts, 6);
  opts.dict_size = 1u << 20;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
  // Room for half as much again plus 4096 bytes covers input that doesn't compress: 1000 bytes get
  // a buffer of 5596. If the result still didn't fit, the encoder would fail and this would throw.
  std::string out(data.size() + data.size() / 2 + 4096, '\0');
  std::size_t pos = 0;
  if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                             reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
    throw std::runtime_error("lzma");
  out.resize(pos);
  std::uint8_t props[5];
  lzma_filter f{LZMA_FILTER_LZMA1, &opts};
  std::uint32_t psize = 0;
  lzma_properties_size(&psize, &f);
  lzma_properties_encode(&f, props);
  // ZIP's LZMA method puts a short prefix before the raw stream: two version bytes, the property
  // length 5 in little-endian order, then the five property bytes a decoder needs to set itself
  // up.
  std::string stored = std::string("\x09\x14", 2) + le16(5) + std::string(reinterpret_cast<char*>(props), 5) + out;
  RawEntry e = base(std::move(name), 14, data, std::move(stored));
  // For method 14, this flag bit tells the reader that the stream ends with a marker.
  if (eos) e.flags |= 0x0002;
  return e;
}

std::string local_header(const RawEntry& e) {
  std::string extra = e.local_extra;
  std::uint32_t c32 = static_cast<std::uint32_t>(e.csize());
  std::uint32_t u32 = static_cast<std::uint32_t>(e.usize);
  if (e.zip64) {
    // The ZIP64 extra field has id 1 and 16 bytes of payload, two 64-bit sizes with the plain size
    // first. The 32-bit fields are set to all ones, which sends a reader here for the real values.
    extra = le16(1) + le16(16) + le64(e.usize) + le64(e.csize()) + extra;
    c32 = u32 = 0xFFFFFFFF;
  }
  // Time and date are constants, so the header doesn't depend on the clock. The lengths must count
  // the final extra, including any ZIP64 field put in front.
  std::string h = le32(0x04034b50) + le16(e.zip64 ? 45 : 20) + le16(e.flags) + le16(e.method) + le16(0) +
                  le16(0x21) + le32(e.crc) + le32(c32) + le32(u32) + le16(static_cast<std::uint16_t>(e.name.size())) +
                  le16(static_cast<std::uint16_t>(extra.size()));
  return h + e.name + extra;
}

std::string central_header(const RawEntry& e, std::uint64_t local_offset) {
  std::string extra = e.central_extra;
  std::uint32_t c32 = static_cast<std::uint32_t>(e.csize());
  std::uint32_t u32 = static_cast<std::uint32_t>(e.usize);
  std::uint32_t off32 = static_cast<std::uint32_t>(local_offset);
  if (e.zip64) {
    // Unlike the local header, this field also carries the entry's offset, making three 64-bit
    // values and a payload of 24 bytes. Their order is fixed by the format.
    extra = le16(1) + le16(24) + le64(e.usize) + le64(e.csize()) + le64(local_offset) + extra;
    c32 = u32 = off32 = 0xFFFFFFFF;
  }
  std::string h = le32(0x02014b50) + le16(e.made_by) + le16(e.zip64 ? 45 : 20) + le16(e.flags) + le16(e.method) +
                  le16(0) + le16(0x21) + le32(e.crc) + le32(c32) + le32(u32) +
                  le16(static_cast<std::uint16_t>(e.name.size())) + le16(static_cast<std::uint16_t>(extra.size())) +
                  le16(0) + le16(0) + le16(0) + le32(e.external) + le32(off32);
  return h + e.name + extra;
}

std::string end_records(std::uint64_t count, std::uint64_t cd_offset, std::uint64_t cd_size, bool zip64,
                        std::string_view comment) {
  std::string out;
  if (zip64) {
    // The ZIP64 record directly follows the central directory, so its offset is the directory's
    // start plus its size. The locator written after it points back there.
    std::uint64_t rec_offset = cd_offset + cd_size;
    // The 44 leaves out the record's signature and the length field itself: 2 + 2 + 4 + 4 bytes,
    // then four 64-bit values.
    out += le32(0x06064b50) + le64(44) + le16(45) + le16(45) + le32(0) + le32(0) + le64(count) + le64(count) +
           le64(cd_size) + le64(cd_offset);
    out += le32(0x07064b50) + le32(0) + le64(rec_offset) + le32(1);
  }
  auto c16 = zip64 ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(count);
  auto size32 = zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(cd_size);
  auto off32 = zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(cd_offset);
  out += le32(0x06054b50) + le16(0) + le16(0) + le16(c16) + le16(c16) + le32(size32) + le32(off32) +
         le16(static_cast<std::uint16_t>(comment.size()));
  out += comment;
  return out;
}

std::string build_zip(const std::vector<RawEntry>& entries, bool force_zip64, std::string_view comment) {
  std::string out;
  std::vector<std::uint64_t> offsets;
  for (const auto& e : entries) {
    // The offset is taken before the header is appended, since the central directory must point at
    // the local header and not at the data.
    offsets.push_back(out.size());
    out += local_header(e);
    out += e.data;
  }
  std::uint64_t cd_offset = out.size();
  for (std::size_t i = 0; i < entries.size(); ++i) out += central_header(entries[i], offsets[i]);
  std::uint64_t cd_size = out.size() - cd_offset;
  // A 16-bit count of 0xFFFF is the ZIP64 marker, so 65534 entries is the most the classic record
  // is used for, and 65535 switches over. This choice affects only the end records; each entry's
  // own zip64 flag governs its headers.
  bool zip64 = force_zip64 || entries.size() > 0xFFFE;
  out += end_records(entries.size(), cd_offset, cd_size, zip64, comment);
  return out;
}

}  // namespace ziptest
