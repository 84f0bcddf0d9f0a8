#pragma once
// The search text's full-text condition decided row by row.
//
// `items_fts MATCH '"w1"* "w2"* …'` answers for the whole library at once: with a word as
// common as "beach" that is thousands of rowids gathered before the first item can be
// returned, while a search only needs the newest few matches. TextMatcher answers the
// same question for one item from its caption and file name, so the search can walk the
// caller's items newest first and stop at its limit.
//
// It decides as the index does because it takes the index's own tokenizer (unicode61 with
// its defaults, as items_fts declares no options) from the connection's full-text module:
// each word is cut into tokens; the word matches a column holding those tokens one after
// another, the last one as a prefix; every word must match (in either column); a word
// without any token drops out, and a text made only of such words matches nothing.
// Tokens longer than the index keeps are cut to its limit on both sides.
//
// The search applies it in SQL, as pixora_text_match(:matcher, caption, filename), so that
// the statement keeps its limit and reads the table only for the rows that pass.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include <sqlite-migrate/sqlite.hpp>

namespace pixoraserver::server::mcp_server::tools {

inline constexpr const char* kTextMatchFunction = "pixora_text_match";

class TextMatcher;

// Registers kTextMatchFunction on the connection: (matcher, caption, filename) → 1 or 0,
// where the matcher is bound with bind_text_matcher. Usable in statements only (not in
// triggers or views).
sqlite_migrate::SqlResult<void> register_text_match(sqlite_migrate::Connection& conn);
// Binds the matcher (which must outlive the statement's run) to parameter `index`.
sqlite_migrate::SqlResult<void> bind_text_matcher(sqlite_migrate::Statement& st, int index, TextMatcher& matcher);

class TextMatcher {
public:
    // None when the connection offers no unicode61 tokenizer, or when the text holds a NUL
    // character (the full-text query ends there, so only the index can answer the same).
    static std::optional<TextMatcher> create(sqlite_migrate::Connection& conn, std::string_view text);

    TextMatcher(TextMatcher&& o) noexcept;
    TextMatcher& operator=(TextMatcher&&) = delete;
    TextMatcher(const TextMatcher&) = delete;
    TextMatcher& operator=(const TextMatcher&) = delete;
    ~TextMatcher();

    // Whether the row with this caption and file name (none: NULL) matches the text; none
    // when the tokenizer fails (out of memory).
    std::optional<bool> matches(std::optional<std::string_view> caption, std::optional<std::string_view> filename);

private:
    // A token as [begin, end) of a buffer.
    using Span = std::pair<std::size_t, std::size_t>;
    struct Tokens {
        std::string text;
        std::vector<Span> spans;
        std::string_view at(std::size_t i) const {
            return std::string_view(text).substr(spans[i].first, spans[i].second - spans[i].first);
        }
    };

    TextMatcher(const fts5_tokenizer& methods, Fts5Tokenizer* tokenizer) : methods_(methods), tokenizer_(tokenizer) {}
    bool tokenize(std::string_view text, int flags, Tokens& out) const;
    static bool holds(const Tokens& column, const Tokens& phrase);

    fts5_tokenizer methods_{};
    Fts5Tokenizer* tokenizer_ = nullptr;
    // The words' tokens, words without a token left out.
    std::vector<Tokens> phrases_;
    // Reused for every row.
    Tokens caption_;
    Tokens filename_;
};

}  // namespace pixoraserver::server::mcp_server::tools
