#include "fuzzy/fuzzy.hpp"
#include "fuzzy/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <vector>

namespace fuzzy {
namespace {

// An ill-formed byte stands for itself: a value above every code point, so it only
// ever equals the same byte.
constexpr std::uint32_t kIllFormedBase = 0x110000;

struct Char {
    std::uint32_t value;  // code point, or kIllFormedBase + byte
    std::size_t length;   // bytes taken from the text
    bool well_formed;
};

// Reads the character at `pos` (which must be < text.size()). An ill-formed sequence
// is taken one byte at a time.
Char read_char(std::string_view text, std::size_t pos) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t i = pos;
    const std::size_t length = text.size();
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) return {kIllFormedBase + s[pos], 1, false};
    return {static_cast<std::uint32_t>(c), i - pos, true};
}

bool is_white_space(const Char& c) {
    return c.well_formed && unicode::is_white_space(static_cast<char32_t>(c.value));
}

// Walks a text as the sequence of its characters' full lower-case mappings, taken one
// character at a time without context (so a capital sigma always becomes U+03C3).
class LowerWalker {
public:
    explicit LowerWalker(std::string_view text) : text_(text) {}

    bool next(std::uint32_t& out) {
        if (next_ < count_) {
            out = pending_[next_++];
            return true;
        }
        if (pos_ >= text_.size()) return false;
        const Char c = read_char(text_, pos_);
        const std::size_t start = pos_;
        pos_ += c.length;
        if (c.value < 0x80) {
            out = (c.value >= 'A' && c.value <= 'Z') ? c.value + ('a' - 'A') : c.value;
            return true;
        }
        if (!c.well_formed || !u_hasBinaryProperty(static_cast<UChar32>(c.value), UCHAR_CHANGES_WHEN_LOWERCASED)) {
            out = c.value;
            return true;
        }
        // The full mapping may give several characters (U+0130 gives "i" and U+0307).
        char buffer[32];
        UErrorCode status = U_ZERO_ERROR;
        const std::int32_t written =
            icu::CaseMap::utf8ToLower("", 0, text_.data() + start, static_cast<std::int32_t>(c.length), buffer,
                                      sizeof buffer, nullptr, status);
        if (U_FAILURE(status) || written <= 0) {
            out = static_cast<std::uint32_t>(u_tolower(static_cast<UChar32>(c.value)));
            return true;
        }
        const std::string_view lowered(buffer, static_cast<std::size_t>(written));
        count_ = 0;
        next_ = 0;
        for (std::size_t p = 0; p < lowered.size() && count_ < kMaxPending;) {
            const Char l = read_char(lowered, p);
            pending_[count_++] = l.value;
            p += l.length;
        }
        out = pending_[next_++];
        return true;
    }

private:
    static constexpr std::size_t kMaxPending = 8;
    std::string_view text_;
    std::size_t pos_ = 0;
    std::uint32_t pending_[kMaxPending] = {};
    std::size_t count_ = 0;
    std::size_t next_ = 0;
};

using unicode::lower_text;

// Byte offset of the first occurrence of `needle`, or npos. glibc's memmem takes time linear in
// the texts whatever they hold, where std::string::find compares again from every position: a
// long run of one letter against a query of that letter and one other cost candidate × query.
std::size_t find_bytes(std::string_view text, std::string_view needle) {
    if (needle.empty()) return 0;
    const void* at = memmem(text.data(), text.size(), needle.data(), needle.size());
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : std::string_view::npos;
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    std::size_t word_start = std::string_view::npos;
    while (pos < text.size()) {
        const Char c = read_char(text, pos);
        if (is_white_space(c)) {
            if (word_start != std::string_view::npos) {
                words.push_back(text.substr(word_start, pos - word_start));
                word_start = std::string_view::npos;
            }
        } else if (word_start == std::string_view::npos) {
            word_start = pos;
        }
        pos += c.length;
    }
    if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
    return words;
}

std::size_t word_distance(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    // Rows of the (|a|+1) x (|b|+1) table, two at a time: the same numbers as the full
    // table in memory linear in |b|.
    std::vector<std::size_t> previous(b.size() + 1);
    std::vector<std::size_t> current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
        }
        std::swap(previous, current);
    }
    return previous[b.size()];
}

template <typename Text>
std::optional<EditDistanceMatch> best_by_words(std::string_view query, std::span<const Text> candidates) {
    if (candidates.empty()) return std::nullopt;
    const auto query_words = split_words(query);
    std::optional<EditDistanceMatch> best;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::string_view candidate = candidates[i];
        const std::size_t distance = word_distance(query_words, split_words(candidate));
        if (!best || distance < best->distance) best = EditDistanceMatch{i, candidate, distance};
    }
    return best;
}

}  // namespace

bool is_subsequence(std::string_view query, std::string_view candidate) {
    LowerWalker query_chars(query);
    std::uint32_t wanted = 0;
    if (!query_chars.next(wanted)) return true;
    LowerWalker candidate_chars(candidate);
    std::uint32_t seen = 0;
    while (candidate_chars.next(seen)) {
        if (seen == wanted && !query_chars.next(wanted)) return true;
    }
    return false;
}

std::optional<std::uint32_t> substring_score(std::string_view candidate, std::string_view query) {
    if (query.empty()) return 0;
    const std::string lowered_candidate = lower_text(candidate);
    const std::string lowered_query = lower_text(query);
    constexpr std::size_t kBest = 10000;
    if (const auto at = find_bytes(lowered_candidate, lowered_query); at != std::string_view::npos) {
        // From byte 10000 on a substring match still matches, with the lowest score.
        return static_cast<std::uint32_t>(at < kBest ? kBest - at : 0);
    }
    std::uint64_t score = 0;
    std::size_t cursor = 0;
    for (std::size_t q = 0; q < lowered_query.size();) {
        const Char c = read_char(lowered_query, q);
        const std::string_view needle(lowered_query.data() + q, c.length);
        q += c.length;
        const auto found = lowered_candidate.find(needle, cursor);
        if (found == std::string::npos) return std::nullopt;
        const std::size_t gap = found - cursor;
        score += 100 - std::min<std::size_t>(gap, 100);
        cursor = found + needle.size();
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(score, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<EditDistanceMatch> edit_distance_match(std::string_view query,
                                                     std::span<const std::string_view> candidates) {
    return best_by_words(query, candidates);
}

std::optional<EditDistanceMatch> edit_distance_match(std::string_view query, std::span<const std::string> candidates) {
    return best_by_words(query, candidates);
}

}  // namespace fuzzy
