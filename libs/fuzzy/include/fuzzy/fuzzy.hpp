#pragma once
// Fuzzy matching of a short typed query against candidate texts (UTF-8).
//
// Case is ignored through the Unicode lower-case mapping (ICU), white space is the
// Unicode White_Space property. All functions are pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fuzzy {

// True when the query's characters occur in the candidate in order (greedily), both
// read as their per-character Unicode lower-case mappings. The empty query matches
// everything. Allocates nothing.
bool is_subsequence(std::string_view query, std::string_view candidate);

// Ranking score of a candidate, higher is better; none when the query does not match.
// Both texts are lower-cased as whole texts (final sigma included). A substring match
// at byte b scores 10000 - b (0 from byte 10000 on); otherwise each query character,
// found in order, adds 100 minus its byte gap from the previous match (at least 0).
// The empty query scores 0.
std::optional<std::uint32_t> substring_score(std::string_view candidate, std::string_view query);

// The candidate whose word sequence is nearest to the query's by word edit distance
// (words split at Unicode white space, compared byte for byte). Ties go to the earlier
// candidate. `candidate` views the caller's list entry at `index`.
struct EditDistanceMatch {
    std::size_t index = 0;
    std::string_view candidate;
    std::size_t distance = 0;
};

std::optional<EditDistanceMatch> edit_distance_match(std::string_view query,
                                                     std::span<const std::string_view> candidates);
std::optional<EditDistanceMatch> edit_distance_match(std::string_view query,
                                                     std::span<const std::string> candidates);

}  // namespace fuzzy
