// Enhanced deflate (Deflate64): deflate with a 64 KiB window, length code 285 carrying
// 16 extra bits on a base of 3, and distance codes 30 and 31. zlib does not read it.

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "internal.hpp"

namespace ziparchive::detail {
namespace {

// Decodes a Deflate64 stream into whatever output buffer the caller offers, resuming where the
// last call stopped. decode() runs a small state machine: a block header selects stored bytes,
// fixed tables or tables read from the stream, and the Stored and Codes states then produce bytes
// until the block ends. Output goes through emit(), which also writes the 64 KiB ring that later
// matches copy from. Input arrives through need(), bits() and symbol(), which share one bit buffer
// filled from the low end. A match that does not fit in the output stays pending in copy_len_ and
// copy_dist_ for the next call.
constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::uint32_t kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                         49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                         2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr int kMaxBits = 15;
constexpr std::uint32_t kWindow = 1u << 16;

// A canonical Huffman code as a single lookup table indexed by the next `bits` input bits
// (least significant first); each entry holds symbol << 4 | code length, 0 for no code.
struct Huffman {
  std::array<std::uint16_t, 1u << kMaxBits> table{};
  int bits = 0;

  bool build(const std::uint8_t* lengths, int n) {
    int count[kMaxBits + 1] = {};
    for (int i = 0; i < n; ++i) ++count[lengths[i]];
    // Unused symbols have length 0. Their count must not enter the code assignment below, which
    // reads count[l - 1] starting at l = 1.
    count[0] = 0;
    int max = 0;
    for (int l = 1; l <= kMaxBits; ++l)
      if (count[l]) max = l;
    // Reject over-subscribed codes; incomplete ones leave empty slots that fail when hit.
    int left = 1;
    // `left` is the number of codes still free at length l. It doubles with each extra bit and
    // drops by the codes used, so three codes of length 1 give 2 - 3 = -1 and are refused.
    for (int l = 1; l <= kMaxBits; ++l) {
      left <<= 1;
      left -= count[l];
      if (left < 0) return false;
    }
    // With no codes at all the table still gets one index bit and two empty slots. A block without
    // distance codes therefore builds, and fails only if a match asks for a distance.
    bits = max == 0 ? 1 : max;
    // The tables are reused from block to block, so old entries must go. Slots past 1 << bits may
    // stay stale, because symbol() masks its index to `bits` bits.
    std::fill(table.begin(), table.begin() + (1u << bits), 0);
    int next[kMaxBits + 2] = {};
    int code = 0;
    // Computes the first code of each length. Lengths {2, 1, 3, 3} give next[1] = 0, next[2] = 2
    // and next[3] = 6, so symbols 0 to 3 get the codes 10, 0, 110 and 111.
    for (int l = 1; l <= kMaxBits; ++l) {
      code = (code + count[l - 1]) << 1;
      next[l] = code;
    }
    for (int s = 0; s < n; ++s) {
      int l = lengths[s];
      if (!l) continue;
      int c = next[l]++;
      int rev = 0;
      // A code arrives with its top bit first, while the bit buffer holds the first bit lowest, so
      // the index is the code reversed. A code shorter than `bits` fills every slot whose low l
      // bits match: with bits = 3, code 10 reverses to 01 and fills slots 1 and 5.
      for (int k = 0; k < l; ++k) rev |= ((c >> k) & 1) << (l - 1 - k);
      for (int idx = rev; idx < (1 << bits); idx += 1 << l)
        table[static_cast<std::size_t>(idx)] = static_cast<std::uint16_t>((s << 4) | l);
    }
    return true;
  }
};

class Deflate64Decoder final : public Decoder {
 public:
  explicit Deflate64Decoder(Input in) : in_(std::move(in)), window_(kWindow) {}

  // Returns fewer bytes than asked only at the end of the stream, and 0 on later calls. A pending
  // match is finished before the state is looked at, since the bits after it belong to the next
  // symbol.
  std::expected<std::size_t, Error> decode(std::span<std::byte> out) override {
    std::size_t o = 0;
    while (o < out.size()) {
      if (copy_len_ > 0) {
        while (copy_len_ > 0 && o < out.size()) {
          // The byte is read before emit() overwrites its slot, which matters at distance 65536,
          // where source and target are the same slot. Going byte by byte also lets a match
          // overlap itself: distance 1 repeats the last byte copy_len_ times.
          auto b = window_[(pos_ - copy_dist_) & (kWindow - 1)];
          emit(out, o, b);
          --copy_len_;
        }
        continue;
      }
      switch (state_) {
        case State::Done:
          return o;
        case State::Header: {
          // The final block's flag is acted on only once that block has ended and control is back
          // at Header.
          if (last_) {
            state_ = State::Done;
            continue;
          }
          auto h = bits(3);
          if (!h) return std::unexpected(h.error());
          last_ = (*h & 1) != 0;
          int type = static_cast<int>(*h >> 1);
          if (type == 0) {
            if (auto r = start_stored(); !r) return std::unexpected(r.error());
          } else if (type == 1) {
            fixed_tables();
            state_ = State::Codes;
          } else if (type == 2) {
            if (auto r = dynamic_tables(); !r) return std::unexpected(r.error());
            state_ = State::Codes;
          } else {
            return std::unexpected(corrupt("invalid block type"));
          }
          break;
        }
        case State::Stored: {
          if (stored_left_ == 0) {
            state_ = State::Header;
            break;
          }
          if (bitcnt_ >= 8) {
            auto b = bits(8);
            if (!b) return std::unexpected(b.error());
            emit(out, o, static_cast<std::uint8_t>(*b));
            --stored_left_;
            break;
          }
          auto p = in_.peek();
          if (!p) return std::unexpected(p.error());
          if (p->empty()) return std::unexpected(truncated_data());
          // Takes the largest run that the input chunk, the block and the output all allow. emit()
          // still runs for each byte because later blocks may copy from stored data.
          std::size_t n = std::min({p->size(), static_cast<std::size_t>(stored_left_), out.size() - o});
          for (std::size_t i = 0; i < n; ++i) emit(out, o, std::to_integer<std::uint8_t>((*p)[i]));
          in_.consume(n);
          stored_left_ -= static_cast<std::uint32_t>(n);
          break;
        }
        case State::Codes: {
          auto sym = symbol(lit_);
          if (!sym) return std::unexpected(sym.error());
          if (*sym < 256) {
            emit(out, o, static_cast<std::uint8_t>(*sym));
          } else if (*sym == 256) {
            state_ = State::Header;
          } else {
            int li = *sym - 257;
            if (li >= 29) return std::unexpected(corrupt("invalid length code"));
            // The order of reads is fixed by the stream: length extra bits, distance code,
            // distance extra bits. Symbol 265 gives li = 8, so one extra bit selects length 11 or
            // 12; symbol 285 gives li = 28 and lengths 3 to 65538.
            auto extra = bits(kLengthExtra[li]);
            if (!extra) return std::unexpected(extra.error());
            std::uint32_t len = kLengthBase[li] + *extra;
            auto dsym = symbol(dist_);
            if (!dsym) return std::unexpected(dsym.error());
            auto dextra = bits(kDistExtra[*dsym]);
            if (!dextra) return std::unexpected(dextra.error());
            std::uint32_t dist = kDistBase[*dsym] + *dextra;
            // total_ stops at 65536, which is also the largest distance the tables can express
            // (49153 + 16383). Once the window has filled, this test cannot fail.
            if (dist > total_) return std::unexpected(corrupt("distance reaches before the start of the data"));
            copy_len_ = len;
            copy_dist_ = dist;
          }
          break;
        }
      }
    }
    return o;
  }

 private:
  enum class State { Header, Stored, Codes, Done };

  void emit(std::span<std::byte> out, std::size_t& o, std::uint8_t b) {
    out[o++] = static_cast<std::byte>(b);
    window_[pos_ & (kWindow - 1)] = b;
    ++pos_;
    if (total_ < kWindow) ++total_;
  }

  // Makes at least n bits available; past the end of the input, zero bits stand in and are
  // counted, so that using them is reported as truncation.
  std::expected<void, Error> need(int n) {
    while (bitcnt_ < n) {
      auto b = in_.byte();
      if (!b) return std::unexpected(b.error());
      if (*b < 0) {
        pad_ += 8;
        bitbuf_ |= 0;
      } else {
        bitbuf_ |= static_cast<std::uint64_t>(*b) << bitcnt_;
      }
      bitcnt_ += 8;
    }
    return {};
  }

  // Removes n bits that need() has already made available. Padding sits above the real bits, so
  // bitcnt_ below pad_ means padding was used. With 7 real bits and 8 of padding, dropping 7
  // leaves 8 and passes, while dropping 8 leaves 7 and reports truncation.
  std::expected<void, Error> drop(int n) {
    bitbuf_ >>= n;
    bitcnt_ -= n;
    if (bitcnt_ < pad_) return std::unexpected(truncated_data());
    return {};
  }

  std::expected<std::uint32_t, Error> bits(int n) {
    if (n == 0) return 0u;
    if (auto r = need(n); !r) return std::unexpected(r.error());
    auto v = static_cast<std::uint32_t>(bitbuf_ & ((1ull << n) - 1));
    if (auto r = drop(n); !r) return std::unexpected(r.error());
    return v;
  }

  std::expected<int, Error> symbol(const Huffman& h) {
    // Asks for the longest code length even if the next code is shorter. Near the end of the input
    // this may pull in padding, which is harmless as long as drop() does not reach it.
    if (auto r = need(h.bits); !r) return std::unexpected(r.error());
    std::uint16_t e = h.table[static_cast<std::size_t>(bitbuf_ & ((1u << h.bits) - 1))];
    if ((e & 15) == 0) return std::unexpected(corrupt("invalid Huffman code"));
    if (auto r = drop(e & 15); !r) return std::unexpected(r.error());
    return e >> 4;
  }

  std::expected<void, Error> start_stored() {
    // The buffer is filled in whole bytes, so bitcnt_ % 8 is the unread rest of the current byte,
    // which a stored block skips.
    if (auto r = drop(bitcnt_ % 8); !r) return std::unexpected(r.error());
    auto len = bits(16);
    if (!len) return std::unexpected(len.error());
    auto nlen = bits(16);
    if (!nlen) return std::unexpected(nlen.error());
    if ((*len ^ 0xFFFFu) != *nlen) return std::unexpected(corrupt("stored block length check failed"));
    stored_left_ = *len;
    state_ = State::Stored;
    return {};
  }

  void fixed_tables() {
    std::uint8_t l[288];
    for (int i = 0; i < 144; ++i) l[i] = 8;
    for (int i = 144; i < 256; ++i) l[i] = 9;
    for (int i = 256; i < 280; ++i) l[i] = 7;
    for (int i = 280; i < 288; ++i) l[i] = 8;
    // Both fixed codes use up their code space exactly, so build() cannot refuse them. Symbols 286
    // and 287 have codes here but are rejected in decode() as length codes.
    lit_.build(l, 288);
    std::uint8_t d[32];
    for (auto& x : d) x = 5;
    dist_.build(d, 32);
  }

  std::expected<void, Error> dynamic_tables() {
    auto hlit = bits(5);
    if (!hlit) return std::unexpected(hlit.error());
    auto hdist = bits(5);
    if (!hdist) return std::unexpected(hdist.error());
    auto hclen = bits(4);
    if (!hclen) return std::unexpected(hclen.error());
    const int nlit = static_cast<int>(*hlit) + 257;
    const int ndist = static_cast<int>(*hdist) + 1;
    const int nclen = static_cast<int>(*hclen) + 4;
    // hlit can ask for up to 288 lengths, but the array below has room for 286 plus 32. ndist is
    // at most 32, so distance symbols stay inside the base and extra tables.
    if (nlit > 286) return std::unexpected(corrupt("too many length codes"));
    std::uint8_t cl[19] = {};
    for (int i = 0; i < nclen; ++i) {
      auto v = bits(3);
      if (!v) return std::unexpected(v.error());
      // Lengths come in the order of kCodeLengthOrder; those not sent remain 0, meaning unused.
      cl[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(*v);
    }
    Huffman clh;
    if (!clh.build(cl, 19)) return std::unexpected(corrupt("invalid code length code"));
    std::uint8_t lengths[286 + 32] = {};
    int n = 0;
    // Literal and distance lengths form one sequence, so a repeat may run from the first table
    // into the second. They are split at nlit only after the loop.
    while (n < nlit + ndist) {
      auto sym = symbol(clh);
      if (!sym) return std::unexpected(sym.error());
      int repeat = 0;
      std::uint8_t value = 0;
      if (*sym < 16) {
        lengths[n++] = static_cast<std::uint8_t>(*sym);
        continue;
      }
      if (*sym == 16) {
        if (n == 0) return std::unexpected(corrupt("repeat with no previous length"));
        value = lengths[n - 1];
        auto r = bits(2);
        if (!r) return std::unexpected(r.error());
        repeat = 3 + static_cast<int>(*r);
      } else if (*sym == 17) {
        auto r = bits(3);
        if (!r) return std::unexpected(r.error());
        repeat = 3 + static_cast<int>(*r);
      } else {
        auto r = bits(7);
        if (!r) return std::unexpected(r.error());
        repeat = 11 + static_cast<int>(*r);
      }
      // Checked before writing, as a single repeat can add up to 138 entries.
      if (n + repeat > nlit + ndist) return std::unexpected(corrupt("too many code lengths"));
      while (repeat--) lengths[n++] = value;
    }
    // Without a code for symbol 256 the block could never end.
    if (lengths[256] == 0) return std::unexpected(corrupt("missing end-of-block code"));
    if (!lit_.build(lengths, nlit)) return std::unexpected(corrupt("invalid literal/length code"));
    if (!dist_.build(lengths + nlit, ndist)) return std::unexpected(corrupt("invalid distance code"));
    return {};
  }

  Input in_;
  std::vector<std::uint8_t> window_;
  // Counts emitted bytes and may wrap at 2^32: that is a multiple of the window size, so masked
  // positions stay continuous.
  std::uint32_t pos_ = 0;
  std::uint32_t total_ = 0;  // bytes produced, saturating at the window size
  std::uint64_t bitbuf_ = 0;
  int bitcnt_ = 0;
  int pad_ = 0;
  State state_ = State::Header;
  bool last_ = false;
  std::uint32_t stored_left_ = 0;
  std::uint32_t copy_len_ = 0;
  std::uint32_t copy_dist_ = 0;
  Huffman lit_;
  Huffman dist_;
};

}  // namespace

std::unique_ptr<Decoder> make_deflate64_decoder(Input input) {
  return std::make_unique<Deflate64Decoder>(std::move(input));
}

}  // namespace ziparchive::detail
