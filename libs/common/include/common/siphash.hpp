#pragma once
// SipHash with a compile-time round count: SipHash-1-3 for identity keys and
// cache keys, SipHash-2-4 where a peer expects the classic form. Streaming: the
// result does not depend on how the message is split across write() calls.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace common::siphash {

template <int CRounds, int DRounds>
class SipHasher {
 public:
  constexpr SipHasher() noexcept : SipHasher(0, 0) {}
  constexpr SipHasher(std::uint64_t k0, std::uint64_t k1) noexcept
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  void write(const void* data, std::size_t n) noexcept {
    auto p = static_cast<const unsigned char*>(data);
    length_ += n;
    if (ntail_ != 0) {
      while (n != 0 && ntail_ < 8) {
        tail_ |= std::uint64_t{*p++} << (8 * ntail_++);
        --n;
      }
      if (ntail_ < 8) return;
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
    while (n >= 8) {
      compress(load_le(p));
      p += 8;
      n -= 8;
    }
    while (n != 0) {
      tail_ |= std::uint64_t{*p++} << (8 * ntail_++);
      --n;
    }
  }
  void write(std::span<const std::byte> bytes) noexcept { write(bytes.data(), bytes.size()); }
  void write(std::string_view s) noexcept { write(s.data(), s.size()); }
  void write_u8(std::uint8_t b) noexcept { write(&b, 1); }
  // Eight little-endian bytes, whatever the host order.
  void write_u64(std::uint64_t v) noexcept {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    write(b, 8);
  }

  // The hash of everything written so far; the hasher itself is left unchanged.
  [[nodiscard]] std::uint64_t finish() const noexcept {
    SipHasher s = *this;
    std::uint64_t b = (std::uint64_t{static_cast<std::uint8_t>(length_)} << 56) | s.tail_;
    s.compress(b);
    s.v2_ ^= 0xff;
    for (int i = 0; i < DRounds; ++i) s.round();
    return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
  }

 private:
  static std::uint64_t load_le(const unsigned char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
  }
  void compress(std::uint64_t m) noexcept {
    v3_ ^= m;
    for (int i = 0; i < CRounds; ++i) round();
    v0_ ^= m;
  }
  void round() noexcept {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::size_t ntail_ = 0;
  std::size_t length_ = 0;
};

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
