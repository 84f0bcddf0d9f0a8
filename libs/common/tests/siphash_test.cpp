/*
 * Checks the streaming hashers SipHasher13 and SipHasher24 against fixed values, then uses them as
 * the reference for the one-pass functions. A message goes through write in pieces of many sizes
 * and finish must give the same value for each split, which tests how bytes are carried over
 * between writes. hash_bytes, siphash13 and hash_closed must then agree with the streamed result
 * for the same bytes and key. The tests share only constants and small helpers, so they can run in
 * any order.
 */
#include "common/siphash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using common::siphash::SipHasher13;
using common::siphash::SipHasher24;

constexpr std::uint64_t kK0 = 0x0706050403020100ULL;  // key bytes 00..0f
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

// Byte i holds the value i, so up to 256 bytes no two are alike and a lost, repeated or swapped
// byte changes the message.
std::string counting(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i);
  return s;
}

struct Vector {
  int rounds;  // 13 or 24
  std::size_t n;
  std::uint64_t expected;
};

// The lengths sit around the 8-byte word: nothing, one byte, one whole word, a word plus 7 bytes
// (15), and seven words plus 7 bytes (63).
constexpr Vector kVectors[] = {
    {13, 0, 0xabac0158050fc4dcULL}, {13, 1, 0xc9f49bf37d57ca93ULL},  {13, 8, 0x369095118d299a8eULL},
    {13, 63, 0x9d199062b7bbb3a8ULL}, {24, 0, 0x726fdb47dd0e0e31ULL}, {24, 15, 0xa129ca6149be45e5ULL},
};

// substr shortens the last piece: 15 bytes in pieces of 8 are written as 8 and 7. An empty message
// reaches finish without a write. piece must not be 0, or the loop would not advance.
template <class H>
std::uint64_t hash_split(const std::string& msg, std::size_t piece) {
  H h(kK0, kK1);
  for (std::size_t at = 0; at < msg.size(); at += piece) h.write(std::string_view(msg).substr(at, piece));
  return h.finish();
}

TEST(SipHash, PublishedVectorsWhateverTheSplit) {
  for (const auto& v : kVectors) {
    const std::string msg = counting(v.n);
    // 64 is longer than the longest vector, so that round writes the whole message at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{8},
                              std::size_t{9}, std::size_t{64}}) {
      const std::uint64_t got = v.rounds == 13 ? hash_split<SipHasher13>(msg, piece) : hash_split<SipHasher24>(msg, piece);
      EXPECT_EQ(got, v.expected) << "rounds " << v.rounds << " n " << v.n << " piece " << piece;
    }
  }
}

TEST(SipHash, OnePassMatchesStreaming) {
  const std::string msg = counting(70);
  for (std::size_t n = 0; n <= msg.size(); ++n) {
    SipHasher13 a(kK0, kK1);
    a.write(msg.data(), n);
    // The extra parentheses keep the comma in the template arguments from splitting the macro's
    // arguments.
    ASSERT_EQ((common::siphash::hash_bytes<1, 3>(msg.data(), n, kK0, kK1)), a.finish()) << n;
    SipHasher24 b(kK0, kK1);
    b.write(msg.data(), n);
    ASSERT_EQ((common::siphash::hash_bytes<2, 4>(msg.data(), n, kK0, kK1)), b.finish()) << n;
  }
}

TEST(SipHash, UnevenSplitsAgreeWithOneShot) {
  const std::string msg = counting(200);
  const std::uint64_t whole = common::siphash::siphash13(msg, kK0, kK1);
  // The three writes include empty ones: a = 0 empties the first, b = a the middle, and a = 26
  // with b = 200 the last.
  for (std::size_t a = 0; a <= msg.size(); a += 13) {
    for (std::size_t b = a; b <= msg.size(); b += 29) {
      SipHasher13 h(kK0, kK1);
      h.write(std::string_view(msg).substr(0, a));
      h.write(std::string_view(msg).substr(a, b - a));
      h.write(std::string_view(msg).substr(b));
      ASSERT_EQ(h.finish(), whole) << a << "," << b;
    }
  }
}

// The 0xff after each part puts the boundaries into the hash: "ab", "c" feeds ab ff c ff, while
// "a", "bc" feeds a ff bc ff.
std::uint64_t parts(std::initializer_list<std::string_view> ps) {
  SipHasher13 h;
  for (auto p : ps) {
    h.write(p);
    h.write_u8(0xff);
  }
  return h.finish();
}

TEST(SipHash, ZeroKeysWithPartSeparators) {
  EXPECT_EQ(common::siphash::siphash13(""), 0xd1fba762150c532cULL);
  EXPECT_EQ(parts({"ab", "c"}), 0x483b522d8a90da0bULL);
  EXPECT_EQ(parts({"a", "bc"}), 0x6752b020134185f3ULL);
  EXPECT_EQ(parts({"win-close"}), 0x8a1e61c5a3a709b4ULL);
}

TEST(SipHash, ClosedPartsMatchStreaming) {
  // Every pair of lengths around the 16-byte register path and the word
  // boundaries, with a closing byte other than 0xff as well. Each part sits in
  // a buffer of exactly its size, so that a sanitizer build sees any read past it.
  const std::string msg = counting(40);
  auto exact = [](std::string_view s) { return std::vector<char>(s.begin(), s.end()); };
  for (std::uint8_t end : {std::uint8_t{0xff}, std::uint8_t{0x00}, std::uint8_t{0x5a}}) {
    for (std::size_t la = 0; la <= 20; ++la) {
      // The first part starts at byte 3 and the second is taken from the end of msg, so two
      // nonempty parts of equal length differ and an exchange of them would show.
      const auto a_bytes = exact(std::string_view(msg).substr(3, la));
      const std::string_view a(a_bytes.data(), a_bytes.size());
      SipHasher13 one;
      one.write(a);
      one.write_u8(end);
      ASSERT_EQ((common::siphash::hash_closed<1, 3>(a, end)), one.finish()) << la;
      for (std::size_t lb = 0; lb <= 20; ++lb) {
        const auto b_bytes = exact(std::string_view(msg).substr(40 - lb));
        const std::string_view b(b_bytes.data(), b_bytes.size());
        // A copy continues from the state after the first part, and one stays unchanged for the
        // next lb.
        SipHasher13 h13 = one;
        h13.write(b);
        h13.write_u8(end);
        ASSERT_EQ((common::siphash::hash_closed<1, 3>(a, b, end)), h13.finish()) << la << "," << lb;
        SipHasher24 h24;
        h24.write(a);
        h24.write_u8(end);
        h24.write(b);
        h24.write_u8(end);
        ASSERT_EQ((common::siphash::hash_closed<2, 4>(a, b, end)), h24.finish()) << la << "," << lb;
        // The values include zero, all bits set, and eight different bytes, where a wrong byte
        // order would show.
        for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{0x8000000000000001ULL},
                                std::uint64_t{0x0102030405060708ULL}, ~std::uint64_t{0}}) {
          SipHasher13 with_n = h13;
          with_n.write_u64(n);
          ASSERT_EQ((common::siphash::hash_closed<1, 3>(a, b, end, n)), with_n.finish()) << la << "," << lb << "," << n;
          SipHasher24 with_n24 = h24;
          with_n24.write_u64(n);
          ASSERT_EQ((common::siphash::hash_closed<2, 4>(a, b, end, n)), with_n24.finish()) << la << "," << lb;
        }
      }
    }
  }
  EXPECT_EQ((common::siphash::hash_closed<1, 3>("ab", "c", 0xff)), 0x483b522d8a90da0bULL);
  EXPECT_EQ((common::siphash::hash_closed<1, 3>("a", "bc", 0xff)), 0x6752b020134185f3ULL);
  EXPECT_EQ((common::siphash::hash_closed<1, 3>("win-close", 0xff)), 0x8a1e61c5a3a709b4ULL);
}

// finish must work on a copy of the state or leave it unchanged: a second call gives the same
// value, and a later write continues the message as if finish had not been called.
TEST(SipHash, FinishLeavesTheHasherUsable) {
  SipHasher13 h;
  h.write("abc");
  const auto first = h.finish();
  EXPECT_EQ(h.finish(), first);
  h.write("d");
  EXPECT_EQ(h.finish(), common::siphash::siphash13("abcd"));
}

TEST(SipHash, U64IsLittleEndianBytes) {
  SipHasher13 a, b;
  a.write_u64(0x0807060504030201ULL);
  // The lowest byte, 01, comes first whatever the byte order of the machine.
  b.write(std::string_view("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_EQ(a.finish(), b.finish());
}

}  // namespace
