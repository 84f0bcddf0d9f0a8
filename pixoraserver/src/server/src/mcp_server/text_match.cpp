#include "text_match.hpp"

#include <encoding/encoding.hpp>

namespace pixoraserver::server::mcp_server::tools {

namespace {

// The full-text index keeps at most this many bytes of a token, in documents and queries.
constexpr int kMaxTokenBytes = 32768;

}  // namespace

std::optional<TextMatcher> TextMatcher::create(sqlite_migrate::Connection& conn, std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    fts5_api* api = nullptr;
    {
        auto st = conn.prepare_cached("SELECT fts5(?1)");
        if (!st) return std::nullopt;
        if (sqlite3_bind_pointer(st->raw(), 1, &api, "fts5_api_ptr", nullptr) != SQLITE_OK) return std::nullopt;
        if (auto step = st->step(); !step) return std::nullopt;
    }
    if (!api || api->iVersion < 2) return std::nullopt;
    void* user = nullptr;
    fts5_tokenizer methods{};
    if (api->xFindTokenizer(api, "unicode61", &user, &methods) != SQLITE_OK || !methods.xCreate) return std::nullopt;
    Fts5Tokenizer* tokenizer = nullptr;
    if (methods.xCreate(user, nullptr, 0, &tokenizer) != SQLITE_OK || !tokenizer) return std::nullopt;
    TextMatcher m(methods, tokenizer);
    std::string word;
    for (std::string_view w : encoding::split_white_space(text)) {
        word.clear();
        for (char c : w)
            if (c != '"') word.push_back(c);
        Tokens phrase;
        if (!m.tokenize(word, FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX, phrase)) return std::nullopt;
        if (!phrase.spans.empty()) m.phrases_.push_back(std::move(phrase));
    }
    return m;
}

TextMatcher::TextMatcher(TextMatcher&& o) noexcept
    : methods_(o.methods_), tokenizer_(std::exchange(o.tokenizer_, nullptr)), phrases_(std::move(o.phrases_)),
      caption_(std::move(o.caption_)), filename_(std::move(o.filename_)) {}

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
        t->spans.emplace_back(t->text.size(), t->text.size() + n);
        t->text.append(token, n);
        return SQLITE_OK;
    };
    return methods_.xTokenize(tokenizer_, &out, flags, text.data(), static_cast<int>(text.size()), on_token) ==
           SQLITE_OK;
}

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
    if (phrases_.empty()) return false;
    bool caption_read = false;
    bool filename_read = false;
    for (const Tokens& phrase : phrases_) {
        if (caption) {
            if (!caption_read && !tokenize(*caption, FTS5_TOKENIZE_DOCUMENT, caption_)) return std::nullopt;
            caption_read = true;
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
