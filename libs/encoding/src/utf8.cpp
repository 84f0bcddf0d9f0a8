/*
 * Finds faults in UTF-8 text and replaces them. Both check and lossy walk the bytes with step,
 * which judges one sequence at a time; check stops at the first bad one, while lossy writes a
 * replacement and goes on. They therefore agree on where a fault begins and how long it is.
 */
#include "encoding/utf8.hpp"

#include <fmt/format.h>

namespace encoding::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// The sequence at b[i]: its length when well formed, else the length of its maximal
// ill-formed subpart, and whether the input ran out inside it.
struct Step {
    std::size_t len;
    bool ok;
    bool at_end;
};

// Needs i < n. The length is at least 1 in every outcome, so the callers' loops end.
Step step(const unsigned char* b, std::size_t n, std::size_t i) {
    const unsigned char first = b[i];
    if (first < 0x80) return {1, true, false};
    std::size_t width = 0;
    if (first >= 0xC2 && first <= 0xDF)
        width = 2;
    else if (first >= 0xE0 && first <= 0xEF)
        width = 3;
    else if (first >= 0xF0 && first <= 0xF4)
        width = 4;
    // Covers stray continuation bytes, C0 and C1, which could only start overlong forms, and F5 to
    // FF, which lie beyond U+10FFFF.
    if (width == 0) return {1, false, false};
    if (i + 1 >= n) return {1, false, true};
    const unsigned char second = b[i + 1];
    bool second_ok;
    // E0 and F0 bar overlong forms, ED bars surrogates, and F4 bars values above U+10FFFF.
    switch (first) {
        case 0xE0: second_ok = second >= 0xA0 && second <= 0xBF; break;
        case 0xED: second_ok = second >= 0x80 && second <= 0x9F; break;
        case 0xF0: second_ok = second >= 0x90 && second <= 0xBF; break;
        case 0xF4: second_ok = second >= 0x80 && second <= 0x8F; break;
        default: second_ok = is_cont(second); break;
    }
    // The second byte is not counted, so it is judged again as a possible start: C3 41 is one
    // fault, then "A".
    if (!second_ok) return {1, false, false};
    for (std::size_t k = 2; k < width; ++k) {
        if (i + k >= n) return {k, false, true};
        if (!is_cont(b[i + k])) return {k, false, false};
    }
    return {width, true, false};
}

}  // namespace

std::string Fault::message() const {
    if (incomplete()) return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", error_len, valid_up_to);
}

std::optional<Fault> check(std::string_view s) noexcept {
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        Step st = step(b, n, i);
        // Length 0 is how Fault marks a text that ends inside a sequence.
        if (!st.ok) return Fault{i, st.at_end ? 0 : st.len};
        i += st.len;
    }
    return std::nullopt;
}

std::string lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        Step st = step(b, n, i);
        if (st.ok)
            out.append(s.data() + i, st.len);
        else
            out += kReplacement;
        i += st.len;
    }
    return out;
}

}  // namespace encoding::utf8
