// Decoders backed by the system compression libraries, and the method dispatch.

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal.hpp"

namespace ziparchive::detail {
namespace {

// Puts plain copying, zlib, bzip2, liblzma and Zstandard behind the Decoder interface, so an entry
// can be decompressed in pieces. make_decoder picks a factory by method number; the factory moves
// the Input into a heap-allocated decoder and starts the library before handing it out. decode()
// lends the library the span from Input::peek() and consumes exactly what was used, so leftover
// bytes wait for the next call. The library-backed decoders return after the first pass that
// yields output, so a short count is normal there, and ended_ makes calls after the end return 0.
class StoredDecoder final : public Decoder {
 public:
  explicit StoredDecoder(Input in) : in_(std::move(in)) {}
  // Loops until `out` is full or the input runs out, so a short count occurs only at the end of
  // the data. With 100 bytes left and a 64-byte buffer, successive calls return 64, 36 and 0.
  std::expected<std::size_t, Error> decode(std::span<std::byte> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      auto p = in_.peek();
      if (!p) return std::unexpected(p.error());
      if (p->empty()) break;
      std::size_t n = std::min(p->size(), out.size() - done);
      std::memcpy(out.data() + done, p->data(), n);
      in_.consume(n);
      done += n;
    }
    return done;
  }

 private:
  Input in_;
};

class ZlibDecoder final : public Decoder {
 public:
  explicit ZlibDecoder(Input in) : in_(std::move(in)) {}
  ~ZlibDecoder() override {
    if (init_) inflateEnd(&z_);
  }
  std::expected<void, Error> init() {
    // Negative window bits select raw deflate, the form ZIP stores, with no zlib header and no
    // checksum trailer. zlib's state points back to z_, so the object must not change address
    // after this call.
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) return std::unexpected(corrupt("cannot start the inflater"));
    init_ = true;
    return {};
  }
  std::expected<std::size_t, Error> decode(std::span<std::byte> out) override {
    if (ended_) return 0;
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    // avail_out is narrower than size_t on 64-bit platforms, so a huge buffer is capped at 1 GiB
    // per call; the caller gets the rest by calling again.
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
    const uInt want = z_.avail_out;
    // An unchanged avail_out means no output yet. inflate can use up input without producing any,
    // for example while reading Huffman tables, and returning 0 then would look like the end of
    // the stream.
    while (z_.avail_out == want) {
      auto p = in_.peek();
      if (!p) return std::unexpected(p.error());
      z_.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(p->data()));
      z_.avail_in = static_cast<uInt>(p->size());
      const uInt had = z_.avail_in;
      // This runs even when peek() returned nothing, because zlib may still hold output that did
      // not fit in the previous buffer.
      int rc = inflate(&z_, Z_SYNC_FLUSH);
      in_.consume(had - z_.avail_in);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT)
        return std::unexpected(corrupt(z_.msg ? z_.msg : "invalid deflate data"));
      if (rc == Z_MEM_ERROR) return std::unexpected(corrupt("out of memory"));
      // With no input left and no progress possible, the stream stopped before its final block was
      // complete. Z_BUF_ERROR with input present is not fatal, and the loop goes on.
      if (rc == Z_BUF_ERROR && had == 0) return std::unexpected(truncated_data());
      if (rc != Z_OK && rc != Z_BUF_ERROR) return std::unexpected(corrupt("invalid deflate data"));
    }
    return want - z_.avail_out;
  }

 private:
  Input in_;
  z_stream z_{};
  bool init_ = false;
  bool ended_ = false;
};

class Bzip2Decoder final : public Decoder {
 public:
  explicit Bzip2Decoder(Input in) : in_(std::move(in)) {}
  ~Bzip2Decoder() override {
    if (init_) BZ2_bzDecompressEnd(&s_);
  }
  std::expected<void, Error> init() {
    if (BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK) return std::unexpected(corrupt("cannot start the bzip2 decoder"));
    init_ = true;
    return {};
  }
  std::expected<std::size_t, Error> decode(std::span<std::byte> out) override {
    if (ended_) return 0;
    s_.next_out = reinterpret_cast<char*>(out.data());
    s_.avail_out = static_cast<unsigned>(std::min<std::size_t>(out.size(), 1u << 30));
    const unsigned want = s_.avail_out;
    while (s_.avail_out == want) {
      auto p = in_.peek();
      if (!p) return std::unexpected(p.error());
      // A bzip2 stream closes with a trailer that is read after the last block's output, so input
      // that runs out before BZ_STREAM_END has been cut short.
      if (p->empty()) return std::unexpected(truncated_data());
      s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(p->data()));
      s_.avail_in = static_cast<unsigned>(p->size());
      const unsigned had = s_.avail_in;
      int rc = BZ2_bzDecompress(&s_);
      in_.consume(had - s_.avail_in);
      if (rc == BZ_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc == BZ_MEM_ERROR) return std::unexpected(corrupt("out of memory"));
      if (rc != BZ_OK) return std::unexpected(corrupt("invalid bzip2 data"));
    }
    return want - s_.avail_out;
  }

 private:
  Input in_;
  bz_stream s_{};
  bool init_ = false;
  bool ended_ = false;
};

// LZMA (raw, with the ZIP properties header) and XZ streams through liblzma.
class LzmaDecoder final : public Decoder {
 public:
  // size_limit counts decompressed bytes; UINT64_MAX leaves the end of the stream to liblzma.
  LzmaDecoder(Input in, std::uint64_t size_limit) : in_(std::move(in)), size_limit_(size_limit) {}
  // lzma_end accepts a stream that is only LZMA_STREAM_INIT, so this also holds when a factory
  // fails to start the decoder.
  ~LzmaDecoder() override { lzma_end(&s_); }

  lzma_stream& stream() { return s_; }
  Input& input() { return in_; }

  std::expected<std::size_t, Error> decode(std::span<std::byte> out) override {
    if (ended_) return 0;
    std::size_t want = out.size();
    // Without an end marker the stream stops at the declared size.
    if (size_limit_ != UINT64_MAX) {
      if (produced_ >= size_limit_) {
        ended_ = true;
        return 0;
      }
      // Capping the request keeps the decoder from running past the declared size. With a limit of
      // 100, 64 bytes produced and a 64-byte buffer, want is 36, and the next call returns 0.
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, size_limit_ - produced_));
    }
    s_.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    s_.avail_out = want;
    while (s_.avail_out == want) {
      auto p = in_.peek();
      if (!p) return std::unexpected(p.error());
      s_.next_in = reinterpret_cast<const std::uint8_t*>(p->data());
      s_.avail_in = p->size();
      const std::size_t had = s_.avail_in;
      // LZMA_FINISH announces that no input will follow. Once peek() is empty it stays empty, so
      // the action never goes back to LZMA_RUN, which liblzma would reject.
      lzma_ret rc = lzma_code(&s_, had == 0 ? LZMA_FINISH : LZMA_RUN);
      in_.consume(had - s_.avail_in);
      if (rc == LZMA_STREAM_END) {
        ended_ = true;
        break;
      }
      // The memory limit given to lzma_stream_decoder is reported here, once the headers have been
      // read, not when the decoder is created.
      if (rc == LZMA_MEMLIMIT_ERROR || rc == LZMA_MEM_ERROR)
        return std::unexpected(Error(ErrorKind::LimitExceeded, "decoder memory limit exceeded"));
      if (rc == LZMA_BUF_ERROR && had == 0) return std::unexpected(truncated_data());
      if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) return std::unexpected(corrupt(describe(rc)));
      // liblzma may answer LZMA_OK to a first call that makes no progress and LZMA_BUF_ERROR only
      // to a repeated one, so this check catches truncation on the first.
      if (had == 0 && s_.avail_out == want) return std::unexpected(truncated_data());
    }
    std::size_t n = want - s_.avail_out;
    produced_ += n;
    return n;
  }

  static std::string describe(lzma_ret rc) {
    switch (rc) {
      case LZMA_FORMAT_ERROR:
        return "not an XZ stream";
      case LZMA_OPTIONS_ERROR:
        return "unsupported LZMA options";
      case LZMA_DATA_ERROR:
        return "invalid LZMA data";
      default:
        return fmt::format("LZMA decoder error {}", static_cast<int>(rc));
    }
  }

 private:
  Input in_;
  lzma_stream s_ = LZMA_STREAM_INIT;
  std::uint64_t size_limit_;
  std::uint64_t produced_ = 0;
  bool ended_ = false;
};

class ZstdDecoder final : public Decoder {
 public:
  explicit ZstdDecoder(Input in) : in_(std::move(in)) {}
  // ZSTD_freeDCtx accepts null, so this works even if init() failed.
  ~ZstdDecoder() override { ZSTD_freeDCtx(ctx_); }
  std::expected<void, Error> init(int max_window_log) {
    ctx_ = ZSTD_createDCtx();
    if (!ctx_) return std::unexpected(corrupt("cannot start the Zstandard decoder"));
    // The limit is a base-2 logarithm: 27 allows windows up to 128 MiB. A frame that needs more
    // fails in decode(), where error_of turns it into LimitExceeded.
    ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, max_window_log);
    return {};
  }
  std::expected<std::size_t, Error> decode(std::span<std::byte> out) override {
    if (ended_) return 0;
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    while (ob.pos == 0) {
      auto p = in_.peek();
      if (!p) return std::unexpected(p.error());
      if (p->empty()) {
        // The data may end only on a frame boundary; anywhere else the decoder is first asked for
        // what it still holds.
        if (frame_done_) {
          ended_ = true;
          break;
        }
        // The decoder may still hold buffered output.
        ZSTD_inBuffer ib{nullptr, 0, 0};
        std::size_t rc = ZSTD_decompressStream(ctx_, &ob, &ib);
        if (ZSTD_isError(rc)) return std::unexpected(error_of(rc));
        // The flush completed the frame. The loop condition then decides: any output is returned
        // now, otherwise the next pass sees frame_done_ and ends.
        if (rc == 0) {
          frame_done_ = true;
          continue;
        }
        if (ob.pos == 0) return std::unexpected(truncated_data());
        break;
      }
      ZSTD_inBuffer ib{p->data(), p->size(), 0};
      std::size_t rc = ZSTD_decompressStream(ctx_, &ob, &ib);
      in_.consume(ib.pos);
      if (ZSTD_isError(rc)) return std::unexpected(error_of(rc));
      // A result of 0 means a frame is fully decoded and flushed, not that the entry is over. If
      // input remains, the next pass starts another frame and updates the flag again.
      frame_done_ = rc == 0;
    }
    return ob.pos;
  }

 private:
  static Error error_of(std::size_t rc) {
    if (ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge)
      return Error(ErrorKind::LimitExceeded, "Zstandard window too large");
    return corrupt(ZSTD_getErrorName(rc));
  }

  Input in_;
  ZSTD_DCtx* ctx_ = nullptr;
  bool frame_done_ = false;
  bool ended_ = false;
};

// Fills `out` completely or fails. It goes through Input::byte(), so a header may straddle two
// chunks, and it advances the caller's Input.
std::expected<std::size_t, Error> read_header(Input& in, std::span<std::byte> out) {
  for (auto& b : out) {
    auto c = in.byte();
    if (!c) return std::unexpected(c.error());
    if (*c < 0) return std::unexpected(truncated_data());
    b = static_cast<std::byte>(*c);
  }
  return out.size();
}

}  // namespace

std::unique_ptr<Decoder> make_stored_decoder(Input input) { return std::make_unique<StoredDecoder>(std::move(input)); }

std::expected<std::unique_ptr<Decoder>, Error> make_deflate_decoder(Input input) {
  auto d = std::make_unique<ZlibDecoder>(std::move(input));
  if (auto r = d->init(); !r) return std::unexpected(r.error());
  return d;
}

std::expected<std::unique_ptr<Decoder>, Error> make_bzip2_decoder(Input input) {
  auto d = std::make_unique<Bzip2Decoder>(std::move(input));
  if (auto r = d->init(); !r) return std::unexpected(r.error());
  return d;
}

std::expected<std::unique_ptr<Decoder>, Error> make_lzma_decoder(Input input, bool eos_marker,
                                                                 std::uint64_t uncompressed_size,
                                                                 std::uint64_t max_memory) {
  // ZIP's LZMA header: version (2 bytes), properties size (2 bytes, 5), properties (5 bytes).
  std::byte hdr[4];
  if (auto r = read_header(input, hdr); !r) return std::unexpected(r.error());
  // The version in hdr[0] and hdr[1] is not checked. The size is little-endian, so bytes 05 00
  // give 5.
  std::size_t props_size = le16(hdr + 2);
  if (props_size != 5) return std::unexpected(corrupt(fmt::format("bad LZMA properties size {}", props_size)));
  std::byte props[5];
  if (auto r = read_header(input, props); !r) return std::unexpected(r.error());

  lzma_filter filter{};
  filter.id = LZMA_FILTER_LZMA1;
  if (lzma_properties_decode(&filter, nullptr, reinterpret_cast<const std::uint8_t*>(props), 5) != LZMA_OK)
    return std::unexpected(corrupt("bad LZMA properties"));
  auto* opts = static_cast<lzma_options_lzma*>(filter.options);
  // The dictionary size comes from the archive, so it is compared with the limit before
  // lzma_raw_decoder allocates anything for it.
  if (opts->dict_size > max_memory) {
    std::uint32_t dict = opts->dict_size;
    // lzma_properties_decode allocated the options with malloc, as no allocator was passed, so
    // each path from here must free them once.
    free(opts);
    return std::unexpected(
        Error(ErrorKind::LimitExceeded, fmt::format("LZMA dictionary of {} bytes exceeds the limit", dict)));
  }
  std::uint64_t limit = UINT64_MAX;
#ifdef LZMA_FILTER_LZMA1EXT
  // The extended form checks the end: either the marker or exactly the declared size.
  filter.id = LZMA_FILTER_LZMA1EXT;
  // The marker is accepted whatever eos_marker says. `limit` stays UINT64_MAX in this branch, so
  // LzmaDecoder relies on LZMA_STREAM_END.
  opts->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  // The 64-bit size is split into halves: 0x100000005 becomes low 5 and high 1.
  opts->ext_size_low = static_cast<std::uint32_t>(uncompressed_size);
  opts->ext_size_high = static_cast<std::uint32_t>(uncompressed_size >> 32);
  (void)eos_marker;
#else
  if (!eos_marker) limit = uncompressed_size;
#endif
  lzma_filter filters[2] = {filter, {LZMA_VLI_UNKNOWN, nullptr}};
  // The Input has already moved past the 9 header bytes, so the decoder starts at the raw LZMA
  // data.
  auto d = std::make_unique<LzmaDecoder>(std::move(input), limit);
  lzma_ret rc = lzma_raw_decoder(&d->stream(), filters);
  free(opts);
  if (rc != LZMA_OK) return std::unexpected(corrupt(LzmaDecoder::describe(rc)));
  return d;
}

std::expected<std::unique_ptr<Decoder>, Error> make_xz_decoder(Input input, std::uint64_t max_memory) {
  auto d = std::make_unique<LzmaDecoder>(std::move(input), UINT64_MAX);
  lzma_ret rc = lzma_stream_decoder(&d->stream(), max_memory, 0);
  if (rc != LZMA_OK) return std::unexpected(corrupt(LzmaDecoder::describe(rc)));
  return d;
}

std::expected<std::unique_ptr<Decoder>, Error> make_zstd_decoder(Input input, int max_window_log) {
  auto d = std::make_unique<ZstdDecoder>(std::move(input));
  if (auto r = d->init(max_window_log); !r) return std::unexpected(r.error());
  return d;
}

// Exactly one case runs, so `input` is moved once. LZMA and XZ share max_lzma_memory, which bounds
// the dictionary for the first and liblzma's memory use for the second.
std::expected<std::unique_ptr<Decoder>, Error> make_decoder(const DecoderParams& p, Input input) {
  switch (p.method) {
    case method::stored:
      return make_stored_decoder(std::move(input));
    case method::deflate:
      return make_deflate_decoder(std::move(input));
    case method::deflate64:
      return make_deflate64_decoder(std::move(input));
    case method::bzip2:
      return make_bzip2_decoder(std::move(input));
    case method::lzma:
      return make_lzma_decoder(std::move(input), (p.flags & flag::lzma_eos_marker) != 0, p.uncompressed_size,
                               p.limits.max_lzma_memory);
    case method::xz:
      return make_xz_decoder(std::move(input), p.limits.max_lzma_memory);
    case method::zstd:
      return make_zstd_decoder(std::move(input), p.limits.max_zstd_window_log);
    case method::ppmd:
      return make_ppmd_decoder(std::move(input), p.uncompressed_size, p.limits.max_ppmd_memory);
    default:
      return std::unexpected(Error(ErrorKind::UnsupportedMethod, fmt::format("unsupported compression method {}", p.method)));
  }
}

}  // namespace ziparchive::detail
