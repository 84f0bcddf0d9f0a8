/*
 * Judges one row at a time whether a search text matches a caption or filename, using FTS5's
 * unicode61 tokenizer. TextMatcher::create turns each word of the text into a phrase of tokens,
 * bind_text_matcher passes the matcher to a statement as a pointer, and the SQL function calls
 * matches, which wants every phrase in one column or the other. The function must be registered on
 * a connection before a statement naming it can be prepared. Matching rewrites token buffers
 * inside the matcher, so one matcher must not serve two threads at once.
 */
#include "pixoraserver_server/mcp_server/text_match.hpp"

#include <cstdint>
#include <cstring>

#include <encoding/encoding.hpp>

namespace pixoraserver::server::mcp_server::tools {

namespace {

// The full-text index keeps at most this many bytes of a token, in documents and queries.
constexpr int kMaxTokenBytes = 32768;

// The type tag of the bound matcher: only bind_text_matcher makes such a pointer, never SQL.
constexpr const char* kMatcherPointer = "pixora_text_matcher";

bool is_ascii(std::string_view s) {
    // Eight bytes are tested at a time through their high bits, then the rest singly: 11 bytes
    // take one word and three single steps. memcpy keeps the load valid at any alignment.
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ull) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Whether the ASCII text, lowered, holds `token`.
bool holds_lowered(std::string_view text, std::string_view token) {
    // Without this check the unsigned subtraction below would wrap. The token must not be empty,
    // since its first byte is read unconditionally.
    if (token.size() > text.size()) return false;
    const std::size_t last = text.size() - token.size();
    for (std::size_t i = 0; i <= last; ++i) {
        if (lower(text[i]) != token[0]) continue;
        std::size_t j = 1;
        while (j < token.size() && lower(text[i + j]) == token[j]) ++j;
        if (j == token.size()) return true;
    }
    return false;
}

std::optional<std::string_view> text_of(sqlite3_value* v) {
    if (sqlite3_value_type(v) == SQLITE_NULL) return std::nullopt;
    // The text is fetched before its length, because sqlite3_value_bytes then counts the UTF-8
    // form just produced.
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

void text_match_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    // SQLite yields null here unless the argument was bound as a pointer with this same type tag,
    // so an ordinary SQL value ends in the error below.
    auto* matcher = static_cast<TextMatcher*>(sqlite3_value_pointer(argv[0], kMatcherPointer));
    if (!matcher) {
        sqlite3_result_error(ctx, "pixora_text_match: no matcher bound", -1);
        return;
    }
    const auto hit = matcher->matches(text_of(argv[1]), text_of(argv[2]));
    if (!hit) {
        sqlite3_result_error_nomem(ctx);
        return;
    }
    sqlite3_result_int(ctx, *hit ? 1 : 0);
}

// Reads the connection's latest error, so it must run before another call on that connection
// replaces it.
sqlite_migrate::SqliteFailure failure(sqlite3* db, int rc) {
    const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return sqlite_migrate::SqliteFailure{db ? sqlite3_extended_errcode(db) : rc, message ? message : ""};
}

}  // namespace

sqlite_migrate::SqlResult<void> register_text_match(sqlite_migrate::Connection& conn) {
    const int rc = sqlite3_create_function_v2(conn.raw(), kTextMatchFunction, 3, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                              nullptr, &text_match_function, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(failure(conn.raw(), rc));
    return {};
}

sqlite_migrate::SqlResult<void> bind_text_matcher(sqlite_migrate::Statement& st, int index, TextMatcher& matcher) {
    // The null destructor leaves ownership with the caller: the matcher must stay alive, and at
    // the same address, while the statement can still run with it.
    const int rc = sqlite3_bind_pointer(st.raw(), index, &matcher, kMatcherPointer, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(failure(sqlite3_db_handle(st.raw()), rc));
    return {};
}

std::optional<TextMatcher> TextMatcher::create(sqlite_migrate::Connection& conn, std::string_view text) {
    // An empty optional, here and below, makes search_items fall back to the full-text index.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    fts5_api* api = nullptr;
    {
        auto st = conn.prepare_cached("SELECT fts5(?1)");
        if (!st) return std::nullopt;
        // Stepping the statement makes fts5() store its API pointer in `api`, so `api` means
        // nothing until the step has run.
        if (sqlite3_bind_pointer(st->raw(), 1, &api, "fts5_api_ptr", nullptr) != SQLITE_OK) return std::nullopt;
        if (auto step = st->step(); !step) return std::nullopt;
    }
    if (!api || api->iVersion < 2) return std::nullopt;
    void* user = nullptr;
    fts5_tokenizer methods{};
    if (api->xFindTokenizer(api, "unicode61", &user, &methods) != SQLITE_OK || !methods.xCreate) return std::nullopt;
    Fts5Tokenizer* tokenizer = nullptr;
    if (methods.xCreate(user, nullptr, 0, &tokenizer) != SQLITE_OK || !tokenizer) return std::nullopt;
    // From here the matcher owns the tokenizer, and the early return in the loop frees it too.
    TextMatcher m(methods, tokenizer);
    std::string word;
    for (std::string_view w : encoding::split_white_space(text)) {
        word.clear();
        // Quotes are dropped just as fts_query drops them, so both ways of searching see the same
        // words.
        for (char c : w)
            if (c != '"') word.push_back(c);
        Tokens phrase;
        if (!m.tokenize(word, FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX, phrase)) return std::nullopt;
        // A word can give several tokens, as "new-york" gives "new" and "york", which must then
        // stand side by side. A word of punctuation alone gives none and adds no phrase.
        if (!phrase.spans.empty()) m.phrases_.push_back(std::move(phrase));
    }
    return m;
}

// The source's tokenizer is set to null so that only one destructor deletes it.
TextMatcher::TextMatcher(TextMatcher&& o) noexcept
    : methods_(o.methods_), tokenizer_(std::exchange(o.tokenizer_, nullptr)), phrases_(std::move(o.phrases_)) {}

TextMatcher::~TextMatcher() {
    if (tokenizer_) methods_.xDelete(tokenizer_);
}

bool TextMatcher::tokenize(std::string_view text, int flags, Tokens& out) const {
    out.text.clear();
    out.spans.clear();
    if (text.empty()) return true;
    auto on_token = [](void* ctx, int, const char* token, int size, int, int) -> int {
        auto* t = static_cast<Tokens*>(ctx);
        const std::size_t n = static_cast<std::size_t>(size < kMaxTokenBytes ? size : kMaxTokenBytes);
        // Spans are offsets, not pointers, because the text may move as it grows: "Red car" is
        // stored as "redcar" with spans 0–3 and 3–6.
        t->spans.emplace_back(t->text.size(), t->text.size() + n);
        t->text.append(token, n);
        return SQLITE_OK;
    };
    return methods_.xTokenize(tokenizer_, &out, flags, text.data(), static_cast<int>(text.size()), on_token) ==
           SQLITE_OK;
}

// Tries each start position: all but the last phrase token must be equal, and the last need only
// be a prefix. Phrase "new yo" is found in "visit new york" at position 1, where "new" is equal
// and "york" starts with "yo".
bool TextMatcher::holds(const Tokens& column, const Tokens& phrase) {
    const std::size_t k = phrase.spans.size();
    const std::size_t n = column.spans.size();
    if (k == 0 || n < k) return false;
    const std::string_view last = phrase.at(k - 1);
    for (std::size_t p = 0; p + k <= n; ++p) {
        std::size_t j = 0;
        while (j + 1 < k && column.at(p + j) == phrase.at(j)) ++j;
        if (j + 1 == k && column.at(p + j).starts_with(last)) return true;
    }
    return false;
}

std::optional<bool> TextMatcher::matches(std::optional<std::string_view> caption,
                                         std::optional<std::string_view> filename) {
    // With no phrases both loops below would fall through to true and match each row.
    if (phrases_.empty()) return false;
    // Most rows fail cheaply: an all-ASCII column has as tokens only its own runs of
    // letters and digits, lowered, so a word can match there only when its first token
    // occurs in the lowered text. Other columns go to the tokenizer.
    const bool caption_ascii = caption && is_ascii(*caption);
    const bool filename_ascii = filename && is_ascii(*filename);
    for (const Tokens& phrase : phrases_) {
        const std::string_view first = phrase.at(0);
        const bool maybe_caption = caption && (!caption_ascii || holds_lowered(*caption, first));
        const bool maybe_filename = filename && (!filename_ascii || holds_lowered(*filename, first));
        // Passing is no proof: "each" occurs inside "beach" but begins no token there, so holds
        // still has to decide.
        if (!maybe_caption && !maybe_filename) return false;
    }
    // These flags are local because the buffers still hold the previous row's tokens; each column
    // is tokenized at most once per call, and the filename only if a phrase is not in the caption.
    bool caption_read = false;
    bool filename_read = false;
    for (const Tokens& phrase : phrases_) {
        if (caption) {
            if (!caption_read && !tokenize(*caption, FTS5_TOKENIZE_DOCUMENT, caption_)) return std::nullopt;
            caption_read = true;
            // Different phrases may be found in different columns, but one phrase must lie wholly
            // within a single column.
            if (holds(caption_, phrase)) continue;
        }
        if (filename) {
            if (!filename_read && !tokenize(*filename, FTS5_TOKENIZE_DOCUMENT, filename_)) return std::nullopt;
            filename_read = true;
            if (holds(filename_, phrase)) continue;
        }
        return false;
    }
    return true;
}

}  // namespace pixoraserver::server::mcp_server::tools
