#pragma once
// SipHash with a compile-time round count: SipHash-1-3 for identity keys and
// cache keys, SipHash-2-4 where a peer expects the classic form. Streaming: the
// result does not depend on how the message is split across write() calls.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>

namespace common::siphash {

namespace detail {

// Little-endian reads whatever the host order; the partial ones overlap
// instead of looping byte by byte and never read outside p[0..n).
[[gnu::always_inline]] inline std::uint64_t load_le(const unsigned char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
[[gnu::always_inline]] inline std::uint64_t load32(const unsigned char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
// Bytes p[0..n), n below 8, as a little-endian number.
[[gnu::always_inline]] inline std::uint64_t load_partial(const unsigned char* p, std::size_t n) noexcept {
  if (n >= 4) return load32(p) | (std::uint64_t{load32(p + n - 4)} << (8 * (n - 4)));
  if (n == 0) return 0;
  return std::uint64_t{p[0]} | (std::uint64_t{p[n / 2]} << (8 * (n / 2))) | (std::uint64_t{p[n - 1]} << (8 * (n - 1)));
}

// The four state words and the rounds: the one SipHash core, used by the
// streaming hasher and by the one-pass forms, whose state stays in registers.
template <int CRounds, int DRounds>
struct State {
  std::uint64_t v0, v1, v2, v3;

  constexpr State(std::uint64_t k0, std::uint64_t k1) noexcept
      : v0(k0 ^ 0x736f6d6570736575ULL),
        v1(k1 ^ 0x646f72616e646f6dULL),
        v2(k0 ^ 0x6c7967656e657261ULL),
        v3(k1 ^ 0x7465646279746573ULL) {}

  [[gnu::always_inline]] constexpr void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  [[gnu::always_inline]] constexpr void compress(std::uint64_t m) noexcept {
    v3 ^= m;
    for (int i = 0; i < CRounds; ++i) round();
    v0 ^= m;
  }
  // last: the message's final 0..7 bytes with its length (mod 256) in the top byte.
  [[gnu::always_inline]] constexpr std::uint64_t finish(std::uint64_t last) noexcept {
    compress(last);
    v2 ^= 0xff;
    for (int i = 0; i < DRounds; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace detail

template <int CRounds, int DRounds>
class SipHasher {
 public:
  constexpr SipHasher() noexcept : SipHasher(0, 0) {}
  constexpr SipHasher(std::uint64_t k0, std::uint64_t k1) noexcept : s_(k0, k1) {}

  void write(const void* data, std::size_t n) noexcept {
    auto p = static_cast<const unsigned char*>(data);
    length_ += n;
    if (ntail_ != 0) {
      const std::size_t need = 8 - ntail_;
      if (n < need) {
        tail_ |= detail::load_partial(p, n) << (8 * ntail_);
        ntail_ += n;
        return;
      }
      s_.compress(tail_ | (detail::load_partial(p, need) << (8 * ntail_)));
      p += need;
      n -= need;
    }
    while (n >= 8) {
      s_.compress(detail::load_le(p));
      p += 8;
      n -= 8;
    }
    tail_ = detail::load_partial(p, n);
    ntail_ = n;
  }
  void write(std::span<const std::byte> bytes) noexcept { write(bytes.data(), bytes.size()); }
  void write(std::string_view s) noexcept { write(s.data(), s.size()); }
  void write_u8(std::uint8_t b) noexcept {
    if (ntail_ < 7) {
      tail_ |= std::uint64_t{b} << (8 * ntail_);
      ++ntail_;
      ++length_;
    } else {
      write(&b, 1);
    }
  }
  // Eight little-endian bytes, whatever the host order.
  void write_u64(std::uint64_t v) noexcept {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    write(b, 8);
  }

  // The hash of everything written so far; the hasher itself is left unchanged.
  [[nodiscard]] std::uint64_t finish() const noexcept {
    auto s = s_;
    return s.finish((std::uint64_t{static_cast<std::uint8_t>(length_)} << 56) | tail_);
  }

 private:
  detail::State<CRounds, DRounds> s_;
  std::uint64_t tail_ = 0;
  std::size_t ntail_ = 0;
  std::size_t length_ = 0;
};

// One pass over contiguous bytes, the state kept in registers: the same result
// as SipHasher<C, D> fed the same bytes.
template <int CRounds, int DRounds>
std::uint64_t hash_bytes(const void* data, std::size_t n, std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept {
  detail::State<CRounds, DRounds> s(k0, k1);
  auto p = static_cast<const unsigned char*>(data);
  const std::size_t whole = n & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) s.compress(detail::load_le(p + i));
  return s.finish(detail::load_partial(p + whole, n - whole) | (std::uint64_t{static_cast<std::uint8_t>(n)} << 56));
}

namespace detail {

// A part below 16 bytes followed by the byte `end`, as two little-endian words
// (zero past the end). Overlapping loads of 8, 4 or 2 bytes, never outside p[0..n).
struct Closed {
  std::uint64_t lo, hi;
};
[[gnu::always_inline]] inline std::uint64_t load16(const unsigned char* p) noexcept {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
[[gnu::always_inline]] inline Closed closed_short(const unsigned char* p, std::size_t n, std::uint8_t end) noexcept {
  const std::uint64_t e = end;
  if (n >= 8) {
    // p[n-7..n) then `end`, shifted down to start at byte 8.
    const std::uint64_t y = (load_le(p + n - 8) >> 8) | (e << 56);
    return {load_le(p), y >> (8 * (15 - n))};
  }
  if (n >= 4) return {load32(p) | ((load32(p + n - 4) | (e << 32)) << (8 * (n - 4))), 0};
  if (n >= 2) return {load16(p) | ((load16(p + n - 2) | (e << 16)) << (8 * (n - 2))), 0};
  if (n == 1) return {p[0] | (e << 8), 0};
  return {e, 0};
}

// Compresses the message words before the last and finishes with the last,
// w[len / 8]; len below 40, words past the message zero. One finishing
// sequence for every length keeps the code small.
template <int CRounds, int DRounds>
[[gnu::always_inline]] inline std::uint64_t finish_words(std::uint64_t len, std::uint64_t w0, std::uint64_t w1,
                                                         std::uint64_t w2, std::uint64_t w3) noexcept {
  State<CRounds, DRounds> s(0, 0);
  std::uint64_t last = w0;
  if (len >= 8) {
    s.compress(w0);
    last = w1;
    if (len >= 16) {
      s.compress(w1);
      last = w2;
      if (len >= 24) {
        s.compress(w2);
        last = w3;
        if (len >= 32) {
          s.compress(w3);
          last = 0;
        }
      }
    }
  }
  return s.finish(last | (len << 56));
}

// Parts of 16 bytes or more, through the streaming hasher; out of line, so
// that the short paths inlined into callers stay small.
template <int CRounds, int DRounds>
[[gnu::noinline]] std::uint64_t hash_closed_streamed(std::initializer_list<std::string_view> parts,
                                                     std::uint8_t end) noexcept {
  SipHasher<CRounds, DRounds> h;
  for (const auto part : parts) {
    h.write(part);
    h.write_u8(end);
  }
  return h.finish();
}

}  // namespace detail

// SipHash (keys 0) of a then `end`: the same value as SipHasher fed those bytes.
// Parts below 16 bytes are assembled into message words in registers, inline
// in the caller: identity keys are computed for many elements of every frame.
template <int CRounds, int DRounds>
[[gnu::always_inline]] inline std::uint64_t hash_closed(std::string_view a, std::uint8_t end) noexcept {
  const std::size_t la = a.size();
  if (la >= 16) [[unlikely]] return detail::hash_closed_streamed<CRounds, DRounds>({a}, end);
  const auto A = detail::closed_short(reinterpret_cast<const unsigned char*>(a.data()), la, end);
  return detail::finish_words<CRounds, DRounds>(la + 1, A.lo, A.hi, 0, 0);
}

namespace detail {

// a, `end`, b, `end` (both below 16 bytes) as four little-endian message words, zero past them.
struct ClosedPair {
  std::uint64_t w0, w1, w2, w3;
};
[[gnu::always_inline]] inline ClosedPair closed_pair(std::string_view a, std::string_view b,
                                                     std::uint8_t end) noexcept {
  const std::size_t la = a.size(), lb = b.size();
  const auto A = closed_short(reinterpret_cast<const unsigned char*>(a.data()), la, end);
  const auto B = closed_short(reinterpret_cast<const unsigned char*>(b.data()), lb, end);
  // B starts after A's k closing bytes in A's last word, k in 1..8; shifts by
  // 8k are split in two so that k = 8 stays defined.
  const unsigned k8 = 8 * static_cast<unsigned>(la >= 8 ? la - 7 : la + 1);
  const std::uint64_t x0 = (B.lo << (k8 - 8)) << 8;
  const std::uint64_t x1 = (B.lo >> (64 - k8)) | ((B.hi << (k8 - 8)) << 8);
  const std::uint64_t x2 = B.hi >> (64 - k8);
  if (la >= 8) return {A.lo, A.hi | x0, x1, x2};
  return {A.lo | x0, x1, x2, 0};
}

template <int CRounds, int DRounds>
[[gnu::noinline]] std::uint64_t hash_closed_streamed_u64(std::string_view a, std::string_view b, std::uint8_t end,
                                                         std::uint64_t n) noexcept {
  SipHasher<CRounds, DRounds> h;
  h.write(a);
  h.write_u8(end);
  h.write(b);
  h.write_u8(end);
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(n >> (8 * i));
  h.write(bytes, 8);
  return h.finish();
}

}  // namespace detail

// SipHash (keys 0) of a, `end`, b, `end`: the same value as SipHasher fed those
// bytes. Parts below 16 bytes are assembled into message words in registers
// with shifts, no stores and no byte loops, inline in the caller.
template <int CRounds, int DRounds>
[[gnu::always_inline]] inline std::uint64_t hash_closed(std::string_view a, std::string_view b,
                                                        std::uint8_t end) noexcept {
  const std::size_t la = a.size(), lb = b.size();
  if ((la | lb) >= 16) [[unlikely]] return detail::hash_closed_streamed<CRounds, DRounds>({a, b}, end);
  const auto w = detail::closed_pair(a, b, end);
  return detail::finish_words<CRounds, DRounds>(la + lb + 2, w.w0, w.w1, w.w2, w.w3);
}

// SipHash (keys 0) of a, `end`, b, `end`, then n as 8 little-endian bytes: the same value as
// SipHasher fed those bytes (write, write_u8, write, write_u8, write_u64). Inline in the
// caller for parts below 16 bytes: a keyed list names each of its rows so.
template <int CRounds, int DRounds>
[[gnu::always_inline]] inline std::uint64_t hash_closed(std::string_view a, std::string_view b, std::uint8_t end,
                                                        std::uint64_t n) noexcept {
  const std::size_t la = a.size(), lb = b.size();
  if ((la | lb) >= 16) [[unlikely]] return detail::hash_closed_streamed_u64<CRounds, DRounds>(a, b, end, n);
  const auto p = detail::closed_pair(a, b, end);
  // n starts at byte pos (at most 32) of the message: word pos / 8, shifted by s bits, its
  // high part spilling into the next word (the split shift gives 0 for s = 0).
  const std::size_t pos = la + lb + 2;
  const unsigned s = 8 * static_cast<unsigned>(pos & 7);
  const std::uint64_t lo = n << s, hi = (n >> 1) >> (63 - s);
  std::uint64_t w[6] = {p.w0, p.w1, p.w2, p.w3, 0, 0};
  w[pos >> 3] |= lo;
  w[(pos >> 3) + 1] |= hi;
  const std::size_t len = pos + 8;
  detail::State<CRounds, DRounds> st(0, 0);
  for (std::size_t i = 0; i < (len >> 3); ++i) st.compress(w[i]);
  return st.finish(w[len >> 3] | (std::uint64_t{len} << 56));
}

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

// One-shot forms with both keys 0 unless given.
inline std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept {
  SipHasher13 h(k0, k1);
  h.write(bytes);
  return h.finish();
}
inline std::uint64_t siphash24(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept {
  SipHasher24 h(k0, k1);
  h.write(bytes);
  return h.finish();
}

}  // namespace common::siphash
