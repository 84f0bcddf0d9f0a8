// Archive directory reading and the entry reader.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "internal.hpp"

namespace ziparchive {
namespace detail {
// Locates the end record in the last bytes of the source, works out from it where the central
// directory lies, and turns directory records into Entry values and entries into checked byte
// streams. read_end_records runs once per open and fills a State that is const afterwards;
// entries() and open_entry() take their positions and limits from it. open_entry() compares the
// entry with its local header, then gives a decoder an Input over the entry's compressed bytes.
// EntryReader::Impl drives that decoder, counting bytes and updating a CRC-32, and reports the end
// only once both agree with the directory.
std::string sanitize_utf8(std::string_view s);
}

using detail::le16;
using detail::le32;
using detail::le64;

namespace {

// Signatures are written as le32 reads them, so the bytes on disk run the other way: 50 4b 03 04,
// "PK" and then 3 and 4, reads as 0x04034b50.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEocdSig = 0x06054b50;
constexpr std::uint32_t kZip64EocdSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
// These sizes cover the fixed part of each record only. Names, extra fields and comments follow
// it, and their lengths are stored inside the fixed part.
constexpr std::size_t kEocdSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EocdSize = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::uint16_t kExtraZip64 = 0x0001;
constexpr std::uint16_t kExtraAes = 0x9901;
constexpr std::uint16_t kExtraUnicodePath = 0x7075;

Error bad(ErrorKind kind, std::string text) { return Error(kind, std::move(text)); }

// open_entry() asks this before it reads the local header, so an unsupported method is reported as
// such even when that header is damaged. A method listed here must also be one that make_decoder
// can build.
bool method_supported(std::uint16_t m) {
  switch (m) {
    case method::stored:
    case method::deflate:
    case method::deflate64:
    case method::bzip2:
    case method::lzma:
    case method::zstd:
    case method::xz:
    case method::ppmd:
      return true;
    default:
      return false;
  }
}

// Walks the (id, size, data) records of an extra field; a record overrunning the field ends it.
template <typename F>
void for_each_extra(std::span<const std::byte> extra, F&& f) {
  // A tail of fewer than 4 bytes cannot hold an id and a length and is ignored. For example, a
  // 15-byte field with one record of 8 data bytes calls f once, moves pos to 12 and stops with 3
  // bytes left.
  std::size_t pos = 0;
  while (pos + 4 <= extra.size()) {
    std::uint16_t id = le16(extra.data() + pos);
    std::uint16_t len = le16(extra.data() + pos + 2);
    if (pos + 4 + len > extra.size()) break;
    f(id, extra.subspan(pos + 4, len));
    pos += 4 + len;
  }
}

// Fills the 0xFFFFFFFF / 0xFFFF placeholders from a ZIP64 extended-information record.
// Returns false when a needed value is missing.
bool apply_zip64(std::span<const std::byte> data, bool need_usize, bool need_csize, bool need_offset,
                 std::uint64_t& usize, std::uint64_t& csize, std::uint64_t* offset) {
  // The record holds only the values whose header field is a placeholder, packed in the order
  // uncompressed size, compressed size, offset. When only the offset is needed it is therefore in
  // bytes 0 to 7, not 16 to 23, and the order of the three take calls must stay. A false return
  // may leave earlier outputs already overwritten.
  std::size_t pos = 0;
  auto take = [&](std::uint64_t& v) {
    if (pos + 8 > data.size()) return false;
    v = le64(data.data() + pos);
    pos += 8;
    return true;
  };
  if (need_usize && !take(usize)) return false;
  if (need_csize && !take(csize)) return false;
  if (need_offset && offset && !take(*offset)) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Archive state

struct Archive::State {
  // Shared ownership lets a reader's Input keep the source alive after the Archive itself is gone.
  std::shared_ptr<detail::Source> source;
  Limits limits;
  // At most cd_size / 46, as read_end_records refuses a larger count. entries() relies on that
  // when it reserves memory.
  std::uint64_t entry_count = 0;
  std::uint64_t cd_offset = 0;  // absolute position of the central directory in the file
  std::uint64_t cd_size = 0;
  // Added to each stored local header offset to get a file position. It is 0 when the stored
  // offsets already count from the start of the file.
  std::uint64_t base = 0;       // bytes prepended before the archive (self-extractor stubs)
  std::string comment;
};

Archive::Archive(std::shared_ptr<const State> state) : state_(std::move(state)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

// The accessors dereference state_ without a check, so they must not be called on an Archive that
// has been moved from, whose pointer is null.
std::uint64_t Archive::entry_count() const { return state_->entry_count; }
const std::string& Archive::comment() const { return state_->comment; }
std::uint64_t Archive::file_size() const { return state_->source->size(); }

namespace {

std::expected<std::shared_ptr<Archive::State>, Error> read_end_records(std::shared_ptr<detail::Source> source,
                                                                       Limits limits);

}  // namespace

std::expected<Archive, Error> Archive::open(const std::filesystem::path& path, Limits limits) {
  auto source = detail::open_file_source(path.c_str());
  if (!source) return std::unexpected(source.error());
  auto state = read_end_records(std::move(*source), limits);
  if (!state) return std::unexpected(state.error());
  // The conversion to a pointer to const State happens here. Nothing changes the state from now
  // on, which is what lets threads share an Archive without a lock.
  return Archive(std::move(*state));
}

std::expected<Archive, Error> Archive::open_fd(int fd, Limits limits) {
  auto source = detail::fd_source(fd);
  if (!source) return std::unexpected(source.error());
  auto state = read_end_records(std::move(*source), limits);
  if (!state) return std::unexpected(state.error());
  return Archive(std::move(*state));
}

// Bytes in memory need no opening step that could fail, so the first error here can only come from
// the end records.
std::expected<Archive, Error> Archive::open_memory(std::span<const std::byte> bytes, Limits limits) {
  auto state = read_end_records(detail::memory_source(bytes), limits);
  if (!state) return std::unexpected(state.error());
  return Archive(std::move(*state));
}

namespace {

std::expected<std::shared_ptr<Archive::State>, Error> read_end_records(std::shared_ptr<detail::Source> source,
                                                                       Limits limits) {
  const std::uint64_t size = source->size();
  // This check also keeps tail.size() - kEocdSize in the search below from wrapping around.
  if (size < kEocdSize)
    return std::unexpected(bad(ErrorKind::BadSignature, "not a ZIP archive: no end of central directory record"));

  // The record sits at the end, followed only by its comment (at most 65535 bytes).
  const std::uint64_t tail_len = std::min<std::uint64_t>(size, kEocdSize + 0xFFFF);
  std::vector<std::byte> tail(static_cast<std::size_t>(tail_len));
  if (auto r = source->read_at(size - tail_len, tail); !r) return std::unexpected(r.error());

  std::optional<std::size_t> found;
  // Searches backwards from the last position where a whole record fits, so the match nearest the
  // end wins. In a 100-byte file the first position tried is 78, which is the answer when there is
  // no comment.
  for (std::size_t i = tail.size() - kEocdSize + 1; i-- > 0;) {
    if (le32(tail.data() + i) != kEocdSig) continue;
    // The signature bytes can occur by chance, so a match counts only if the comment length it
    // declares stays within the tail. That also bounds the copy of the comment further down.
    std::size_t comment_len = le16(tail.data() + i + 20);
    if (i + kEocdSize + comment_len <= tail.size()) {
      found = i;
      break;
    }
  }
  if (!found)
    return std::unexpected(bad(ErrorKind::BadSignature, "not a ZIP archive: no end of central directory record"));

  const std::byte* e = tail.data() + *found;
  // found is an index into the tail. Adding the tail's own start gives the file position: in a
  // 100000-byte file the tail holds 65557 bytes and starts at 34443, so index 65535 is position
  // 99978.
  const std::uint64_t eocd_pos = size - tail_len + *found;
  auto state = std::make_shared<Archive::State>();
  state->limits = limits;
  std::uint16_t disk = le16(e + 4);
  std::uint16_t cd_disk = le16(e + 6);
  std::uint64_t disk_entries = le16(e + 8);
  std::uint64_t entries = le16(e + 10);
  std::uint64_t cd_size = le32(e + 12);
  std::uint64_t cd_offset = le32(e + 16);
  std::size_t comment_len = le16(e + 20);
  state->comment.assign(reinterpret_cast<const char*>(e + kEocdSize), comment_len);

  // Where the central directory must end: right before the ZIP64 record when there is one.
  std::uint64_t cd_end = eocd_pos;
  bool zip64 = false;
  // The ZIP64 locator has a fixed size and sits directly before the end record, so one read at a
  // known place decides whether the archive is ZIP64. With fewer than 20 bytes in front there can
  // be none.
  if (eocd_pos >= kZip64LocatorSize) {
    std::array<std::byte, kZip64LocatorSize> loc{};
    if (auto r = source->read_at(eocd_pos - kZip64LocatorSize, loc); !r) return std::unexpected(r.error());
    if (le32(loc.data()) == kZip64LocatorSig) {
      zip64 = true;
      std::uint64_t rec_offset = le64(loc.data() + 8);
      // Counts of 0 and 1 both pass as a single-file archive.
      std::uint32_t total_disks = le32(loc.data() + 16);
      if (total_disks > 1)
        return std::unexpected(bad(ErrorKind::Corrupt, "multi-part archives are not supported"));
      // The record lies before the locator; with a prepended stub its stored offset is short
      // by the stub's length, so the record is looked for where the locator says, then just
      // before the locator.
      const std::uint64_t loc_pos = eocd_pos - kZip64LocatorSize;
      std::array<std::byte, kZip64EocdSize> rec{};
      std::uint64_t rec_pos = rec_offset;
      bool ok = false;
      // The comparison comes before the subtraction because rec_offset is an arbitrary 64-bit
      // value from the file, and loc_pos - rec_offset would wrap if it were larger.
      if (rec_offset <= loc_pos && loc_pos - rec_offset >= kZip64EocdSize) {
        if (auto r = source->read_at(rec_offset, rec); !r) return std::unexpected(r.error());
        ok = le32(rec.data()) == kZip64EocdSig;
      }
      // This second place fits only a record of exactly 56 bytes. A longer one, with extensible
      // data at its end, is found only through the locator's offset.
      if (!ok && loc_pos >= kZip64EocdSize) {
        rec_pos = loc_pos - kZip64EocdSize;
        if (auto r = source->read_at(rec_pos, rec); !r) return std::unexpected(r.error());
        ok = le32(rec.data()) == kZip64EocdSig;
      }
      if (!ok)
        return std::unexpected(bad(ErrorKind::BadSignature, "bad ZIP64 end of central directory signature"));
      // The 32-bit disk numbers are clamped before narrowing. A plain cast would turn 0x10000 into
      // 0 and let a multi-part archive pass the check below.
      disk = static_cast<std::uint16_t>(std::min<std::uint32_t>(le32(rec.data() + 16), 0xFFFF));
      cd_disk = static_cast<std::uint16_t>(std::min<std::uint32_t>(le32(rec.data() + 20), 0xFFFF));
      // From here the ZIP64 values replace those of the short record, whose fields may hold only
      // placeholders such as 0xFFFF entries.
      disk_entries = le64(rec.data() + 24);
      entries = le64(rec.data() + 32);
      cd_size = le64(rec.data() + 40);
      cd_offset = le64(rec.data() + 48);
      cd_end = rec_pos;
    }
  }
  if (disk != 0 || cd_disk != 0 || disk_entries != entries)
    return std::unexpected(bad(ErrorKind::Corrupt, "multi-part archives are not supported"));

  // The order of these two checks matters: the second subtracts cd_size from cd_end, which cannot
  // wrap once the first has passed. Together they also keep the computation of base from going
  // below zero.
  if (cd_size > cd_end)
    return std::unexpected(bad(ErrorKind::Truncated, "truncated archive: central directory larger than the file"));
  if (cd_offset > cd_end - cd_size)
    return std::unexpected(bad(ErrorKind::Truncated, "truncated archive: central directory beyond the end of the file"));
  // Each record takes at least 46 bytes: a count that the directory cannot hold is a lie,
  // and would otherwise drive allocations.
  if (entries > cd_size / kCentralSize)
    return std::unexpected(bad(ErrorKind::Corrupt,
                               fmt::format("corrupt archive: {} entries cannot fit in a central directory of {} bytes",
                                           entries, cd_size)));
  (void)zip64;

  // Bytes in front of the archive (a self-extractor stub) shift every stored offset.
  std::uint64_t base = cd_end - cd_size - cd_offset;
  // With cd_end 1500, cd_size 400 and cd_offset 1000, base is 100. That gap may also lie between
  // the directory and the end record, so if a central record already starts at the stored offset,
  // the offsets are right as they stand and base goes back to 0. With no entries there is no
  // record to test.
  if (base != 0 && entries > 0) {
    std::array<std::byte, 4> sig{};
    if (auto r = source->read_at(cd_offset, sig); !r) return std::unexpected(r.error());
    if (le32(sig.data()) == kCentralSig) base = 0;
  }
  state->entry_count = entries;
  state->cd_size = cd_size;
  state->base = base;
  state->cd_offset = cd_offset + base;
  state->source = std::move(source);
  return state;
}

}  // namespace

// The directory is parsed again on each call and nothing is cached. One malformed record fails the
// whole listing, so callers never see a partial one.
std::expected<std::vector<Entry>, Error> Archive::entries() const {
  const State& st = *state_;
  if (st.entry_count > st.limits.max_entries)
    return std::unexpected(bad(ErrorKind::LimitExceeded, fmt::format("archive has {} entries, limit is {}",
                                                                     st.entry_count, st.limits.max_entries)));
  std::vector<Entry> out;
  // The count was checked against the directory's size on open, so this reservation is bounded by
  // real file bytes: a directory of 4600 bytes can ask for 100 entries at most.
  out.reserve(static_cast<std::size_t>(st.entry_count));
  detail::Input in(st.source, st.cd_offset, st.cd_size);
  std::vector<std::byte> rec;

  // Reads exactly n directory bytes into rec (appending at `at`).
  auto read_exact = [&](std::size_t at, std::size_t n) -> std::expected<void, Error> {
    // Resizing keeps the bytes before `at` but may move the buffer, so pointers into rec do not
    // survive a call. With `at` 0 it also drops the previous entry's variable part.
    rec.resize(at + n);
    std::size_t done = 0;
    while (done < n) {
      // peek() may offer fewer bytes than the record needs, so the copy goes on piece by piece. An
      // empty piece means that the directory has run out.
      auto p = in.peek();
      if (!p) return std::unexpected(p.error());
      if (p->empty())
        return std::unexpected(bad(ErrorKind::Corrupt, "corrupt archive: central directory ends inside a record"));
      std::size_t k = std::min(p->size(), n - done);
      std::memcpy(rec.data() + at + done, p->data(), k);
      in.consume(k);
      done += k;
    }
    return {};
  };

  for (std::uint64_t i = 0; i < st.entry_count; ++i) {
    // The record is read in two steps because the lengths of its variable part are in the fixed 46
    // bytes. With a 5-byte name, 20 bytes of extra field and no comment, rec grows from 46 to 71
    // bytes and the extra field starts at 51.
    if (auto r = read_exact(0, kCentralSize); !r) return std::unexpected(r.error());
    const std::byte* h = rec.data();
    if (le32(h) != kCentralSig)
      return std::unexpected(bad(ErrorKind::BadSignature,
                                 fmt::format("bad central directory signature at entry {}", i)));
    Entry e;
    e.index = static_cast<std::size_t>(i);
    e.version_made_by = le16(h + 4);
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc32 = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.uncompressed_size = le32(h + 24);
    std::size_t name_len = le16(h + 28);
    std::size_t extra_len = le16(h + 30);
    // The entry comment is not kept, but its length must be counted in the second read so that the
    // next record starts at the right byte.
    std::size_t comment_len = le16(h + 32);
    std::uint16_t disk_start = le16(h + 34);
    e.external_attributes = le32(h + 38);
    e.local_header_offset = le32(h + 42);
    // Name, extra field and comment are bounded by their 16-bit lengths.
    if (auto r = read_exact(kCentralSize, name_len + extra_len + comment_len); !r) return std::unexpected(r.error());
    // Fetched again because the second read may have moved the buffer.
    h = rec.data();
    e.raw_name.assign(reinterpret_cast<const char*>(h + kCentralSize), name_len);
    std::span<const std::byte> extra(h + kCentralSize + name_len, extra_len);

    // The three needs are noted before the extra field is walked, since apply_zip64 overwrites the
    // very fields they are derived from.
    const bool need_usize = e.uncompressed_size == 0xFFFFFFFF;
    const bool need_csize = e.compressed_size == 0xFFFFFFFF;
    const bool need_offset = e.local_header_offset == 0xFFFFFFFF;
    bool zip64_ok = !(need_usize || need_csize || need_offset);
    std::optional<std::string> unicode_name;
    for_each_extra(extra, [&](std::uint16_t id, std::span<const std::byte> data) {
      if (id == kExtraZip64) {
        if (apply_zip64(data, need_usize, need_csize, need_offset, e.uncompressed_size, e.compressed_size,
                        &e.local_header_offset))
          zip64_ok = true;
      } else if (id == kExtraAes) {
        e.encrypted = true;
      } else if (id == kExtraUnicodePath && data.size() >= 5 && std::to_integer<int>(data[0]) == 1) {
        // Info-ZIP Unicode path: valid only while it matches the stored name's CRC-32.
        std::uint32_t name_crc = le32(data.data() + 1);
        // The record holds a version byte, the CRC-32 of the raw name in bytes 1 to 4, and the
        // UTF-8 path from byte 5 on.
        auto actual = static_cast<std::uint32_t>(
            ::crc32(0, reinterpret_cast<const Bytef*>(e.raw_name.data()), static_cast<uInt>(e.raw_name.size())));
        if (name_crc == actual)
          unicode_name.emplace(reinterpret_cast<const char*>(data.data() + 5), data.size() - 5);
      }
    });
    if (!zip64_ok)
      return std::unexpected(bad(ErrorKind::Corrupt,
                                 fmt::format("corrupt archive: entry {} lacks its ZIP64 sizes", i)));
    // 0xFFFF is the ZIP64 placeholder for the disk number, so it is accepted along with 0.
    if (disk_start != 0 && disk_start != 0xFFFF)
      return std::unexpected(bad(ErrorKind::Corrupt, "multi-part archives are not supported"));

    e.utf8_flag = (e.flags & flag::utf8) != 0;
    // The sources are tried by how clearly they state their encoding: the flag, the Unicode path,
    // raw bytes that are valid UTF-8, then CP437. Plain ASCII comes through unchanged. A lone byte
    // 0x82 is not valid UTF-8, so without a flag or Unicode path it is decoded from CP437 as "é".
    if (e.utf8_flag)
      e.name = detail::sanitize_utf8(e.raw_name);
    else if (unicode_name)
      e.name = detail::sanitize_utf8(*unicode_name);
    else if (auto as_utf8 = detail::sanitize_utf8(e.raw_name); as_utf8 == e.raw_name)
      // Info-ZIP on Unix and other archivers store UTF-8 names without the flag; a CP437 name
      // with high bytes is next to never valid UTF-8, so valid UTF-8 is taken as it stands.
      e.name = std::move(as_utf8);
    else
      e.name = cp437_to_utf8(e.raw_name);
    // Windows archivers (.NET's ZipFile, PowerShell's Compress-Archive) write "\\" between folders;
    // no name made there can hold one, while on other hosts it may be part of a name.
    if (e.from_windows()) std::replace(e.name.begin(), e.name.end(), '\\', '/');
    // These tests only ever set the mark, so an AES extra field found earlier still counts when
    // neither the flags nor the method show encryption.
    if (e.flags & (flag::encrypted | flag::strong_encryption)) e.encrypted = true;
    if (e.method == method::aes) e.encrypted = true;
    // Tested on the raw name, so the result does not depend on the decoding or on the slash
    // replacement above. The empty test must come first, as back() on an empty string is
    // undefined.
    e.is_directory = !e.raw_name.empty() && (e.raw_name.back() == '/' || e.raw_name.back() == '\\');
    e.is_symlink = (e.unix_mode() & 0xA000) == 0xA000;
    out.push_back(std::move(e));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Entry reader

class EntryReader::Impl {
 public:
  // The reader owns its copy of the entry, so the caller's list may be changed or freed while
  // reading goes on.
  Impl(Entry entry, std::unique_ptr<detail::Decoder> decoder)
      : entry_(std::move(entry)), decoder_(std::move(decoder)) {}

  std::expected<std::size_t, Error> read(std::span<std::byte> out) {
    // Checked before anything else: fail() has released the decoder, so going on would dereference
    // null.
    if (error_) return std::unexpected(*error_);
    if (done_ || out.empty()) return 0;
    // Cannot wrap, because each request is cut to what remains and produced_ thus never passes the
    // declared size. A 10-byte entry read into a 4-byte buffer gives 4, 4 and 2 if the decoder
    // fills each request, and the call after that checks the end.
    const std::uint64_t remaining = entry_.uncompressed_size - produced_;
    if (remaining > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining));
      auto n = decoder_->decode(out.first(want));
      if (!n) return fail(wrap(n.error()));
      // A decoder returns 0 at the end of its stream, and here declared bytes are still owed.
      if (*n == 0)
        return fail(Error(ErrorKind::SizeMismatch,
                          fmt::format("entry {} is shorter than its declared size ({} of {} bytes)", entry_.name,
                                      produced_, entry_.uncompressed_size)));
      crc_ = static_cast<std::uint32_t>(
          ::crc32_z(crc_, reinterpret_cast<const Bytef*>(out.data()), static_cast<z_size_t>(*n)));
      produced_ += *n;
      return *n;
    }
    // The declared size has been delivered: the stream must end here. One more byte would
    // be data beyond the declared size, which is refused rather than passed on.
    std::byte probe[1];
    // The size and CRC-32 are checked only in this call, after the last data has been handed out.
    // A caller that stops once it has the declared number of bytes has not verified them and must
    // read until it gets 0. An empty entry comes here on its first read with a non-empty buffer.
    auto n = decoder_->decode(probe);
    if (!n) return fail(wrap(n.error()));
    if (*n != 0)
      return fail(Error(ErrorKind::SizeMismatch, fmt::format("entry {} is longer than its declared size of {} bytes",
                                                             entry_.name, entry_.uncompressed_size)));
    if (crc_ != entry_.crc32)
      return fail(Error(ErrorKind::CrcMismatch, fmt::format("CRC-32 mismatch in {}", entry_.name)));
    done_ = true;
    // Frees the decoder's memory at the end of the entry rather than with the reader. done_ is
    // already set, so later calls return before they would use the null pointer.
    decoder_.reset();
    return 0;
  }

  const Entry& entry() const { return entry_; }
  std::uint64_t produced() const { return produced_; }

 private:
  // Every failure in read() goes through here, which makes it final: the error is stored for later
  // calls before the original is moved into the result.
  std::unexpected<Error> fail(Error e) {
    error_ = e;
    decoder_.reset();
    return std::unexpected(std::move(e));
  }

  // Decoder errors do not know which entry they concern, so the name is added here. Kinds not
  // listed, such as Io, pass unchanged. open_entry() has the same mapping for errors raised while
  // the decoder is built, when no Impl exists yet; the two should stay alike.
  Error wrap(const Error& e) const {
    switch (e.kind()) {
      case ErrorKind::Corrupt:
        return Error(e.kind(), fmt::format("corrupt data in {}: {}", entry_.name, e.message()));
      case ErrorKind::Truncated:
        return Error(e.kind(), fmt::format("truncated archive: data of {} ends early", entry_.name));
      case ErrorKind::LimitExceeded:
        return Error(e.kind(), fmt::format("entry {}: {}", entry_.name, e.message()));
      default:
        return e;
    }
  }

  Entry entry_;
  // Non-null exactly while neither done_ nor error_ is set.
  std::unique_ptr<detail::Decoder> decoder_;
  // Starts at 0, which is also the CRC-32 of no bytes, so an empty entry needs no special case.
  std::uint32_t crc_ = 0;
  std::uint64_t produced_ = 0;
  bool done_ = false;
  std::optional<Error> error_;
};

EntryReader::EntryReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
// The destructor and moves are defined here because unique_ptr needs the complete Impl to destroy
// it, and the header only declares that class.
EntryReader::~EntryReader() = default;

std::expected<std::size_t, Error> EntryReader::read(std::span<std::byte> out) { return impl_->read(out); }
const Entry& EntryReader::entry() const { return impl_->entry(); }
std::uint64_t EntryReader::bytes_read() const { return impl_->produced(); }

std::expected<void, Error> EntryReader::read_to_end(std::vector<std::byte>& out, std::size_t initial_reserve) {
  const Entry& e = impl_->entry();
  std::uint64_t left = e.uncompressed_size - impl_->produced();
  // The declared size comes from the file, so it is only a hint with a ceiling: with the default,
  // an entry declaring 4 GiB reserves 16 MiB at first. Bytes already in `out` are kept.
  out.reserve(out.size() + static_cast<std::size_t>(std::min<std::uint64_t>(left, initial_reserve)));
  constexpr std::size_t kStep = 64 * 1024;
  while (true) {
    std::size_t old = out.size();
    // Grow by what is still declared (bounded per step), plus one byte so that the end is seen.
    std::uint64_t rest = e.uncompressed_size - impl_->produced();
    // The lower bound of 1 matters once all the data is in, because read() answers an empty buffer
    // with 0 without checking the end. With 100000 bytes left and full reads the steps are 65536,
    // 34464 and then 1, and that last call verifies the entry.
    std::size_t step = static_cast<std::size_t>(std::clamp<std::uint64_t>(rest, 1, kStep));
    out.resize(old + step);
    auto n = impl_->read(std::span<std::byte>(out.data() + old, step));
    if (!n) {
      // Only the unfilled step is removed. Bytes from earlier steps stay in `out` after an error,
      // so a caller must not take its contents for a whole entry.
      out.resize(old);
      return std::unexpected(n.error());
    }
    out.resize(old + *n);
    if (*n == 0) return {};
  }
}

std::expected<EntryReader, Error> Archive::open_entry(const Entry& entry) const {
  const State& st = *state_;
  // Comes before the method test so that an AES entry, stored as method 99, is reported as
  // encrypted rather than as an unsupported method.
  if (entry.encrypted) return std::unexpected(bad(ErrorKind::Encrypted, fmt::format("entry {} is encrypted", entry.name)));
  if (!method_supported(entry.method))
    return std::unexpected(
        bad(ErrorKind::UnsupportedMethod, fmt::format("unsupported compression method {}", entry.method)));

  const std::uint64_t size = st.source->size();
  const std::uint64_t pos = entry.local_header_offset + st.base;
  // The stored offset is tested by itself as well, because a huge value could wrap when base is
  // added and give a small pos. The last test makes sure that the fixed 30 bytes can be read.
  if (entry.local_header_offset > size || pos > size || size - pos < kLocalSize)
    return std::unexpected(bad(ErrorKind::Truncated,
                               fmt::format("truncated archive: local header of {} is beyond the end of the file",
                                           entry.name)));
  std::array<std::byte, kLocalSize> lh{};
  if (auto r = st.source->read_at(pos, lh); !r) return std::unexpected(r.error());
  if (le32(lh.data()) != kLocalSig)
    return std::unexpected(bad(ErrorKind::BadSignature, fmt::format("bad local header signature for {}", entry.name)));
  std::uint16_t local_flags = le16(lh.data() + 6);
  std::size_t name_len = le16(lh.data() + 26);
  std::size_t extra_len = le16(lh.data() + 28);
  // The lengths must come from the local header, since its extra field may differ from the one in
  // the central directory. With pos 200, a 5-byte name and 28 bytes of extra field, the data
  // starts at 263.
  const std::uint64_t data_pos = pos + kLocalSize + name_len + extra_len;
  if (data_pos > size)
    return std::unexpected(bad(ErrorKind::Truncated,
                               fmt::format("truncated archive: local header of {} is cut off", entry.name)));
  std::uint64_t local_csize = le32(lh.data() + 18);
  std::uint64_t local_usize = le32(lh.data() + 22);
  if (extra_len > 0) {
    std::vector<std::byte> extra(extra_len);
    if (auto r = st.source->read_at(pos + kLocalSize + name_len, extra); !r) return std::unexpected(r.error());
    bool aes = false;
    const bool need_usize = local_usize == 0xFFFFFFFF;
    const bool need_csize = local_csize == 0xFFFFFFFF;
    for_each_extra(extra, [&](std::uint16_t id, std::span<const std::byte> data) {
      aes = aes || id == kExtraAes;
      // A local header holds no offset, so only the two sizes can be asked for. A size that is
      // missing stays at 0xFFFFFFFF, and local_known is then false.
      if (id == kExtraZip64) apply_zip64(data, need_usize, need_csize, false, local_usize, local_csize, nullptr);
    });
    if (aes) return std::unexpected(bad(ErrorKind::Encrypted, fmt::format("entry {} is encrypted", entry.name)));
  }
  // The local header is tested separately, as `entry` carries only what the central directory
  // said.
  if (local_flags & (flag::encrypted | flag::strong_encryption))
    return std::unexpected(bad(ErrorKind::Encrypted, fmt::format("entry {} is encrypted", entry.name)));
  // Without a data descriptor the local header carries the sizes too. Readers that stream
  // trust those, so an archive whose two headers disagree about where the data ends is
  // refused rather than read one way here and another way elsewhere.
  const bool local_known = local_csize != 0xFFFFFFFF && local_usize != 0xFFFFFFFF &&
                           (local_csize != 0 || local_usize != 0);
  // For example, a local compressed size of 100 against 120 in the directory is refused. With the
  // data descriptor flag the sizes follow the data, so the header's values are not compared.
  if (!(local_flags & flag::data_descriptor) && local_known &&
      (local_csize != entry.compressed_size || local_usize != entry.uncompressed_size))
    return std::unexpected(bad(ErrorKind::Corrupt,
                               fmt::format("corrupt archive: local header of {} disagrees with the central directory",
                                           entry.name)));
  // data_pos was found to be within the file above, so the subtraction cannot wrap, while data_pos
  // + compressed_size could.
  if (entry.compressed_size > size - data_pos)
    return std::unexpected(bad(ErrorKind::Truncated,
                               fmt::format("truncated archive: data of {} extends past the end of the file",
                                           entry.name)));

  detail::DecoderParams params;
  params.method = entry.method;
  params.flags = entry.flags;
  params.uncompressed_size = entry.uncompressed_size;
  params.limits = st.limits;
  // The Input starts at the first compressed byte and is given the directory's compressed size as
  // its length, so the next record is not part of the decoder's data.
  auto decoder = detail::make_decoder(params, detail::Input(st.source, data_pos, entry.compressed_size));
  if (!decoder) {
    const Error& e = decoder.error();
    switch (e.kind()) {
      case ErrorKind::Corrupt:
        return std::unexpected(Error(e.kind(), fmt::format("corrupt data in {}: {}", entry.name, e.message())));
      case ErrorKind::Truncated:
        return std::unexpected(
            Error(e.kind(), fmt::format("truncated archive: data of {} ends early", entry.name)));
      case ErrorKind::LimitExceeded:
        return std::unexpected(Error(e.kind(), fmt::format("entry {}: {}", entry.name, e.message())));
      default:
        return std::unexpected(e);
    }
  }
  return EntryReader(std::make_unique<EntryReader::Impl>(entry, std::move(*decoder)));
}

}  // namespace ziparchive
