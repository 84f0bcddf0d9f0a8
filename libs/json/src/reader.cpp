/*
 * Reads JSON from a complete text or from a ByteSource in chunks, either step by step
 * (begin_object, next_key, read_number and so on) or as a whole Value tree. The parsing code looks
 * at the byte under cur_ through peek_byte and skip_ws, which call refill when the buffer runs
 * out; byte offsets stay absolute across chunks, so error positions do too. State between calls is
 * small: depth_, first_ (no comma due yet) and colon_pending_ (a key was read, its colon was not).
 * String views handed out may lie in scratch_, so they must be used or copied before the next
 * read.
 */
#include "json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <cmath>
#include <cstring>
#include <istream>
#include <limits>
#include <tuple>

#include "encoding/utf8.hpp"

#include "fast_read.hpp"
#include "short_sort.hpp"
#include "string_scan.hpp"

namespace json {

namespace {

// Takes an int so that the -1 which peek_byte and skip_ws give at the end of the input can be
// tested directly; it is simply not a digit.
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The value of one hex digit in either case ('B' gives 11), or -1 for anything else, the end
// marker -1 included.
int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// After std::from_chars reported a double out of range: whether the literal's
// magnitude is too large (true) or too small (false, the value is then zero).
bool literal_overflows(std::string_view lit) {
    // Works out the decimal exponent of the first nonzero digit instead of the value. "123e400"
    // has order 2 and exp 400, so 402 > 0 means too large; "0.001e-400" has order -3 and exp -400,
    // so -403 means too small. The exact sum does not matter, because from_chars has already ruled
    // out the middle range.
    std::size_t i = 0;
    if (i < lit.size() && lit[i] == '-') ++i;
    std::int64_t order = 0;
    bool found = false;
    std::size_t j = i;
    for (; j < lit.size() && is_digit(lit[j]); ++j) {
        // Leading zeros do not count: order starts at 0 on the first nonzero digit and grows by
        // one for each integer digit after it, so "00" adds nothing and "250" ends at 2.
        if (!found && lit[j] != '0') {
            found = true;
            order = 0;
        } else if (found) {
            ++order;
        }
    }
    if (j < lit.size() && lit[j] == '.') {
        ++j;
        std::int64_t pos = 0;
        for (; j < lit.size() && is_digit(lit[j]); ++j) {
            --pos;
            // When the integer part was all zeros, the first nonzero fraction digit sets a
            // negative order: -1 just after the point, -2 for the next place.
            if (!found && lit[j] != '0') {
                found = true;
                order = pos;
            }
        }
    }
    // All digits are zero, so the value is zero whatever the exponent says.
    if (!found) return false;
    std::int64_t exp = 0;
    if (j < lit.size() && (lit[j] == 'e' || lit[j] == 'E')) {
        ++j;
        bool neg = false;
        if (j < lit.size() && (lit[j] == '+' || lit[j] == '-')) neg = lit[j++] == '-';
        for (; j < lit.size() && is_digit(lit[j]); ++j) {
            // Stops taking in digits once exp reaches a thousand million, so an exponent of any
            // length cannot overflow the 64-bit sum; by then the sign of the result is settled for
            // any literal of ordinary length.
            if (exp < 1'000'000'000) exp = exp * 10 + (lit[j] - '0');
        }
        if (neg) exp = -exp;
    }
    return order + exp > 0;
}

}  // namespace

// ---------------------------------------------------------------------------

// Deques: growing never relocates what is already there.
struct Reader::Stacks {
    // One pair of stacks serves every nesting level of a read_value. A container under
    // construction owns the entries from its base index to the end, and removes them once they
    // have been moved into the finished array or object.
    std::deque<Object::Member> members;
    std::deque<Value> elements;
};

// The working parts of Reader, as static functions on a Reader passed in. By convention a byte is
// consumed by advancing cur_ only after it has been accepted, so that on a mismatch fail_peek can
// still point at it.
struct Reader::Impl {
    using R = Reader;

    // Absolute offset in the input of a pointer into the current buffer. base_ is the offset of
    // the buffer's first byte.
    static std::uint64_t offset(const R& r, const char* p) {
        return r.base_ + static_cast<std::uint64_t>(p - r.buf_begin_);
    }

    // Makes bytes available at cur_; false at the end of the input (or when it failed).
    static bool refill(R& r) {
        // Text input has nothing beyond end_. End of input and failure are both remembered, so the
        // source is not asked again and repeated calls keep answering false.
        if (r.text_input_ || r.eof_ || r.io_error_) return false;
        // A number is being read and its bytes are about to be overwritten, so the part in this
        // buffer is saved first; number joins the pieces later.
        if (r.capture_from_) r.capture_.append(r.capture_from_, r.end_);
        // Moving base_ on by the old buffer's length while cur_ returns to its start keeps
        // offset(cur_) the same. With 4096 bytes consumed, it is 0 + 4096 before and 4096 + 0
        // after. This relies on refill being called with cur_ at end_.
        r.base_ += static_cast<std::uint64_t>(r.end_ - r.buf_begin_);
        char* buf = r.buf_.get();
        r.buf_begin_ = r.cur_ = r.end_ = buf;
        if (r.capture_from_) r.capture_from_ = buf;
        for (;;) {
            auto n = r.source_->read(std::span<char>(buf, r.chunk_));
            if (!n) {
                // Kept in the reader because callers only see false or -1, as at the end of the
                // input; err_here and err_peek look here to tell the two apart.
                r.io_error_ = std::move(n.error());
                return false;
            }
            if (*n == 0) {
                r.eof_ = true;
                return false;
            }
            // A source that reports more than it was given room for must not push end_ past the
            // buffer.
            const std::size_t got = *n < r.chunk_ ? *n : r.chunk_;
            r.end_ = buf + got;
            return true;
        }
    }

    // The next byte without consuming it, or -1 at the end. The cast to unsigned keeps bytes from
    // 0x80 up as 128 to 255, so they cannot be confused with -1.
    static int peek_byte(R& r) {
        if (r.cur_ < r.end_) return static_cast<unsigned char>(*r.cur_);
        if (!refill(r)) return -1;
        return static_cast<unsigned char>(*r.cur_);
    }

    // Skips whitespace; returns the next byte without consuming it, or -1.
    static int skip_ws(R& r) {
        // Works on local copies of the pointers, so cur_ has to be written back before each return
        // and before refill, which expects it at end_.
        for (;;) {
            const char* p = r.cur_;
            const char* e = r.end_;
            while (p < e) {
                const unsigned char c = static_cast<unsigned char>(*p);
                if (c > ' ') {
                    r.cur_ = p;
                    return c;
                }
                if (c == ' ' || c == '\t' || c == '\r') {
                    ++p;
                } else if (c == '\n') {
                    // line_start_ is the absolute offset just after the newline, which stays right
                    // when the buffer is later replaced.
                    ++p;
                    ++r.line_;
                    r.line_start_ = offset(r, p);
                } else {
                    // Another control byte is not whitespace. It is returned as it is, and the
                    // caller refuses it as it would any unexpected byte.
                    r.cur_ = p;
                    return c;
                }
            }
            r.cur_ = p;
            if (!refill(r)) return -1;
        }
    }

    // ---- errors ----
    // Position of what has been consumed.
    static Position here(const R& r) { return Position{r.line_, offset(r, r.cur_) - r.line_start_}; }
    // Position counting the byte at cur_, which the reader has looked at.
    static Position at_peek(const R& r) {
        // Counts the looked-at byte as if consumed: with nothing read on the line yet, the first
        // byte is at column 1 here while here() gives column 0. A newline counts as the start of
        // the next line, column 0.
        if (r.cur_ < r.end_) {
            if (*r.cur_ == '\n') return Position{r.line_ + 1, 0};
            return Position{r.line_, offset(r, r.cur_) + 1 - r.line_start_};
        }
        return here(r);
    }
    static ReadError err_here(const R& r, Syntax s) {
        // A failed source looks like the end of the input to the parsing code, so the stored I/O
        // error takes precedence over whatever syntax error the caller concluded.
        if (r.io_error_) return ReadError::io(*r.io_error_);
        return ReadError::syntax(s, here(r));
    }
    static ReadError err_peek(const R& r, Syntax s) {
        if (r.io_error_) return ReadError::io(*r.io_error_);
        return ReadError::syntax(s, at_peek(r));
    }
    static std::unexpected<ReadError> fail_here(const R& r, Syntax s) { return std::unexpected(err_here(r, s)); }
    static std::unexpected<ReadError> fail_peek(const R& r, Syntax s) { return std::unexpected(err_peek(r, s)); }

    // next_key only notes that a colon is due; it is consumed here, when the value is first asked
    // for. Every way into a value calls this first, and it does nothing when no colon is pending,
    // so calling it twice is harmless.
    static Result<void> resolve_colon(R& r) {
        if (!r.colon_pending_) return {};
        r.colon_pending_ = false;
        const int c = skip_ws(r);
        if (c < 0) return fail_here(r, Syntax::EofWhileParsingObject);
        if (c != ':') return fail_peek(r, Syntax::ExpectedColon);
        ++r.cur_;
        return {};
    }

    // ---- literals ----
    static Result<void> expect_rest(R& r, const char* rest) {
        // The caller has matched and consumed the first letter. The rest goes byte by byte through
        // peek_byte because a chunk may end in the middle of the word.
        for (; *rest; ++rest) {
            const int c = peek_byte(r);
            if (c < 0) return fail_here(r, Syntax::EofWhileParsingValue);
            if (c != static_cast<unsigned char>(*rest)) return fail_peek(r, Syntax::ExpectedSomeIdent);
            ++r.cur_;
        }
        return {};
    }

    // ---- strings ----
    static Result<std::uint16_t> hex4(R& r) {
        // Four digits of four bits fill the 16 bits exactly, so nothing is lost in the cast. The
        // digits may lie across a chunk boundary.
        std::uint16_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const int c = peek_byte(r);
            if (c < 0) return fail_here(r, Syntax::EofWhileParsingString);
            const int h = hex_value(c);
            if (h < 0) return fail_peek(r, Syntax::InvalidEscape);
            ++r.cur_;
            v = static_cast<std::uint16_t>((v << 4) | h);
        }
        return v;
    }

    // After the backslash: decodes one escape into scratch_.
    static Result<void> escape(R& r) {
        const int c = peek_byte(r);
        if (c < 0) return fail_here(r, Syntax::EofWhileParsingString);
        char out;
        switch (c) {
            case '"': out = '"'; break;
            case '\\': out = '\\'; break;
            case '/': out = '/'; break;
            case 'b': out = '\b'; break;
            case 'f': out = '\f'; break;
            case 'n': out = '\n'; break;
            case 'r': out = '\r'; break;
            case 't': out = '\t'; break;
            case 'u': {
                // This case consumes the 'u' itself and returns from within, so it does not reach
                // the shared step after the switch that consumes a one-letter escape.
                ++r.cur_;
                auto n1 = hex4(r);
                if (!n1) return std::unexpected(std::move(n1.error()));
                std::uint32_t cp = *n1;
                // A trailing surrogate with no leading one before it cannot stand for a character.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here(r, Syntax::InvalidUnicodeCodePoint);
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    int d = peek_byte(r);
                    if (d < 0) return fail_here(r, Syntax::EofWhileParsingString);
                    if (d != '\\') return fail_peek(r, Syntax::UnexpectedEndOfHexEscape);
                    ++r.cur_;
                    d = peek_byte(r);
                    if (d < 0) return fail_here(r, Syntax::EofWhileParsingString);
                    if (d != 'u') return fail_peek(r, Syntax::UnexpectedEndOfHexEscape);
                    ++r.cur_;
                    auto n2 = hex4(r);
                    if (!n2) return std::unexpected(std::move(n2.error()));
                    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return fail_here(r, Syntax::LoneLeadingSurrogateInHexEscape);
                    // Each surrogate carries ten bits above 0x10000. D83D and DE00 give 0x10000 +
                    // (0x3D << 10) + 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*n2 - 0xDC00u);
                }
                encoding::utf8::append(r.scratch_, cp);
                return {};
            }
            default:
                return fail_peek(r, Syntax::InvalidEscape);
        }
        // Consumed only after the switch, so that an unknown escape letter is still at cur_ when
        // fail_peek works out its position.
        ++r.cur_;
        r.scratch_.push_back(out);
        return {};
    }

    // After the opening quote: the decoded string. Text input without escapes
    // gives a view into the text; otherwise the string is built in scratch_.
    static Result<std::string_view> string_body(R& r) {
        // start marks the first byte not yet copied. As long as in_scratch is false the whole
        // string lies between start and the scan position, and no copy is needed.
        const char* start = r.cur_;
        bool in_scratch = false;
        unsigned char high = 0;
        r.scratch_.clear();
        for (;;) {
            const char* p = r.cur_;
            const char* e = r.end_;
            p = detail::scan_string(p, e, high);
            if (p == e) {
                // The buffer is about to be replaced, so what was scanned is saved first and the
                // scan resumes at the new cur_. For text input refill returns false, which means
                // the closing quote is missing.
                r.scratch_.append(start, p);
                in_scratch = true;
                r.cur_ = p;
                if (!refill(r)) return fail_here(r, Syntax::EofWhileParsingString);
                start = r.cur_;
                continue;
            }
            const char c = *p;
            if (c == '"') {
                std::string_view out;
                // Once any part has gone to scratch_, the tail must follow it there to make one
                // contiguous string.
                if (in_scratch) {
                    r.scratch_.append(start, p);
                    out = r.scratch_;
                } else {
                    out = std::string_view(start, static_cast<std::size_t>(p - start));
                }
                r.cur_ = p + 1;
                // Checked on the whole string rather than per chunk, because a multi-byte
                // character may be split between two buffers. Pure ASCII input skips the check.
                if ((high & 0x80) && !encoding::utf8::is_valid(out)) return fail_here(r, Syntax::InvalidUnicodeCodePoint);
                return out;
            }
            if (c == '\\') {
                // Saves the plain run before the backslash, then lets escape append the decoded
                // character. The next run starts after the escape, so the backslash and its letter
                // are not copied.
                r.scratch_.append(start, p);
                in_scratch = true;
                r.cur_ = p + 1;
                if (auto st = escape(r); !st) return std::unexpected(std::move(st.error()));
                start = r.cur_;
                continue;
            }
            r.cur_ = p;
            return fail_peek(r, Syntax::ControlCharacterWhileParsingString);
        }
    }

    // After the opening quote: passes over the string, checking escapes and
    // control characters only.
    static Result<void> skip_string_body(R& r) {
        // Nothing is collected, so there is no start to carry over a refill, and scratch_ stays
        // untouched; skip_value depends on that, since it keeps its bracket stack there. UTF-8 and
        // the pairing of surrogates are not checked.
        for (;;) {
            const char* p = r.cur_;
            const char* e = r.end_;
            unsigned char high = 0;
            p = detail::scan_string(p, e, high);
            r.cur_ = p;
            if (p == e) {
                if (!refill(r)) return fail_here(r, Syntax::EofWhileParsingString);
                continue;
            }
            const char c = *p;
            if (c == '"') {
                r.cur_ = p + 1;
                return {};
            }
            if (c == '\\') {
                r.cur_ = p + 1;
                const int d = peek_byte(r);
                if (d < 0) return fail_here(r, Syntax::EofWhileParsingString);
                switch (d) {
                    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                        ++r.cur_;
                        break;
                    case 'u': {
                        ++r.cur_;
                        auto h = hex4(r);
                        if (!h) return std::unexpected(std::move(h.error()));
                        break;
                    }
                    default:
                        return fail_peek(r, Syntax::InvalidEscape);
                }
                continue;
            }
            return fail_peek(r, Syntax::ControlCharacterWhileParsingString);
        }
    }

    // ---- numbers ----
    struct CaptureGuard {
        // Ends the capture on every return from number, errors included. With capture_from_ left
        // set, each later refill would go on appending unrelated input to capture_.
        R& r;
        ~CaptureGuard() { r.capture_from_ = nullptr; }
    };

    // Digits run: accumulates into mag, noting overflow. Returns the byte after.
    static int digits(R& r, std::uint64_t& mag, bool& overflow) {
        for (;;) {
            const char* p = r.cur_;
            const char* e = r.end_;
            while (p < e && is_digit(*p)) {
                const unsigned d = static_cast<unsigned>(*p - '0');
                // Tests before multiplying, so mag itself cannot wrap. With mag at
                // 1844674407370955161 a further 5 still fits (the largest 64-bit value) and a 6
                // does not. Once overflow is set it stays set, and mag no longer has a meaning.
                if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
                else mag = mag * 10 + d;
                ++p;
            }
            r.cur_ = p;
            if (p < e) return static_cast<unsigned char>(*p);
            if (!refill(r)) return -1;
        }
    }

    // For fractions and exponents, whose digits need only be passed over: their value is worked
    // out later by from_chars from the captured literal. Returns the byte after, or -1.
    static int skip_digits(R& r) {
        for (;;) {
            const char* p = r.cur_;
            const char* e = r.end_;
            while (p < e && is_digit(*p)) ++p;
            r.cur_ = p;
            if (p < e) return static_cast<unsigned char>(*p);
            if (!refill(r)) return -1;
        }
    }

    // Reads a number at cur_ ('-' or a digit). With `value` false only the
    // syntax is checked.
    static Result<Number> number(R& r, bool value) {
        // From here to the return, refill saves the bytes of the literal it would overwrite. Most
        // integers do not need them, but whether the text is needed is known only at the end.
        r.capture_.clear();
        r.capture_from_ = r.cur_;
        CaptureGuard guard{r};
        bool neg = false;
        int c = peek_byte(r);
        if (c == '-') {
            neg = true;
            ++r.cur_;
            c = peek_byte(r);
            if (c < 0) return fail_here(r, Syntax::EofWhileParsingValue);
        }
        std::uint64_t mag = 0;
        bool overflow = false;
        bool is_float = false;
        if (c == '0') {
            ++r.cur_;
            // A leading zero must stand alone: "0", "0.5" and "0e1" go on, "01" is refused at the
            // 1. At the end of the input c is -1, which ends the number normally.
            c = peek_byte(r);
            if (is_digit(c)) return fail_peek(r, Syntax::InvalidNumber);
        } else if (is_digit(c)) {
            c = digits(r, mag, overflow);
        } else {
            return fail_peek(r, Syntax::InvalidNumber);
        }
        if (c == '.') {
            is_float = true;
            ++r.cur_;
            c = peek_byte(r);
            if (c < 0) return fail_here(r, Syntax::EofWhileParsingValue);
            if (!is_digit(c)) return fail_peek(r, Syntax::InvalidNumber);
            c = skip_digits(r);
        }
        if (c == 'e' || c == 'E') {
            is_float = true;
            ++r.cur_;
            c = peek_byte(r);
            if (c == '+' || c == '-') {
                ++r.cur_;
                c = peek_byte(r);
            }
            if (c < 0) return fail_here(r, Syntax::EofWhileParsingValue);
            if (!is_digit(c)) return fail_peek(r, Syntax::InvalidNumber);
            c = skip_digits(r);
        }
        // Running out of input ends a number correctly, but a failed source also yields -1 and
        // might have cut "123" down to "12". The digits are only accepted once that has been ruled
        // out.
        if (r.io_error_) return std::unexpected(ReadError::io(*r.io_error_));
        Number n;
        // skip_value stops here with the kind and value not set, so a literal too large for a
        // double, such as 1e999, passes when it is skipped.
        if (!value) return n;
        if (!is_float && !overflow) {
            if (!neg) {
                n.kind = Number::Kind::Unsigned;
                n.u = mag;
                return n;
            }
            // An integer has no negative zero, so "-0" becomes a double to keep its sign.
            if (mag == 0) {
                n.kind = Number::Kind::Float;
                n.f = -0.0;
                return n;
            }
            // Negative integers reach down to -2^63. That magnitude does not fit a positive
            // int64_t, so it cannot be made by negation and is given as the minimum directly.
            // Anything below falls through and becomes a double, as do positive integers beyond 64
            // bits.
            if (mag <= std::uint64_t{1} << 63) {
                n.kind = Number::Kind::Signed;
                n.i = mag == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(mag);
                return n;
            }
        }
        // The literal as one contiguous text.
        std::string_view lit;
        // capture_ is empty when no refill happened, and the literal can then be read where it
        // lies. Otherwise the saved pieces are joined with the part in the current buffer.
        if (r.capture_.empty()) {
            lit = std::string_view(r.capture_from_, static_cast<std::size_t>(r.cur_ - r.capture_from_));
        } else {
            r.capture_.append(r.capture_from_, r.cur_);
            lit = r.capture_;
        }
        double d = 0.0;
        auto res = std::from_chars(lit.data(), lit.data() + lit.size(), d);
        // from_chars reports too large and too small with the same code and leaves d alone. Too
        // large is an error; too small is rounded to zero with the literal's sign, so "-1e-400"
        // gives -0.0.
        if (res.ec == std::errc::result_out_of_range) {
            if (literal_overflows(lit)) return fail_here(r, Syntax::NumberOutOfRange);
            d = neg ? -0.0 : 0.0;
        } else if (res.ec != std::errc{} || !std::isfinite(d)) {
            return fail_here(r, Syntax::NumberOutOfRange);
        }
        n.kind = Number::Kind::Float;
        n.f = d;
        return n;
    }

    // ---- containers ----
    static Result<void> enter(R& r) {
        // Checked before the bracket is consumed, so the error points at it. This also bounds the
        // recursion of value_into, which goes one call deeper per container.
        if (r.depth_ >= kMaxDepth) return fail_peek(r, Syntax::RecursionLimitExceeded);
        ++r.cur_;
        ++r.depth_;
        // Tells the next next_key or next_element that no comma is due.
        r.first_ = true;
        return {};
    }
    static void leave(R& r) {
        ++r.cur_;
        --r.depth_;
        // One flag is enough for all levels: after a container closes, the one around it has at
        // least this value in it, so its next step must find a comma or its end.
        r.first_ = false;
    }

    // ---- values ----
    static Stacks& stacks(R& r) {
        // Made on first use, so a reader that does not build values this way does not allocate
        // them.
        if (!r.stacks_) r.stacks_ = std::make_unique<Stacks>();
        return *r.stacks_;
    }

    // A failed read_value leaves the container stacks as it found them.
    static std::unexpected<ReadError> unwind_elements(R& r, std::size_t base, ReadError e) {
        // Drops the elements this container had gathered. Each enclosing level then does the same
        // down to its own lower base as the error passes outward.
        stacks(r).elements.resize(base);
        return std::unexpected(std::move(e));
    }
    static std::unexpected<ReadError> unwind_members(R& r, std::size_t base, ReadError e) {
        stacks(r).members.resize(base);
        return std::unexpected(std::move(e));
    }

    // Key order for SortedLastWins: ascending bytes. Most keys differ in
    // their first byte, which is compared inline.
    static bool key_less(const std::string& a, const std::string& b) {
        if (!a.empty() && !b.empty() && a[0] != b[0]) {
            // Compared as unsigned because char may be signed, which would put bytes from 0x80 up
            // before ASCII and disagree with the comparison of whole strings below.
            return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
        }
        return a < b;
    }

    // The members [first, last) of the members stack as an object: in text
    // order, or (SortedLastWins) in ascending key order keeping the member
    // given last of a repeated key. Each member is moved once.
    template <class It>
    static Object make_object(It first, It last, ObjectKeys keys) {
        const auto n = static_cast<std::size_t>(last - first);
        std::vector<Object::Member> out;
        out.reserve(n);
        if (keys != ObjectKeys::SortedLastWins) {
            // In this mode repeated keys are handed to Object as they came, in text order.
            for (It it = first; it != last; ++it) out.push_back(std::move(*it));
            return Object(std::move(out));
        }
        // The members by address (indexing a deque costs a division each time).
        Object::Member* small[16];
        // Up to 16 members are sorted through the array on the stack; only larger objects allocate
        // a list of pointers.
        std::vector<Object::Member*> big;
        Object::Member** m = small;
        if (n > 16) {
            big.resize(n);
            m = big.data();
        }
        {
            std::size_t i = 0;
            for (It it = first; it != last; ++it) m[i++] = &*it;
        }
        bool ordered = true;
        // The test is strict, so two equal neighbours also make ordered false. If it stays true
        // the keys are rising and distinct, and both the sort and the search for repeats can be
        // left out.
        for (std::size_t i = 1; i < n && ordered; ++i) ordered = key_less(m[i - 1]->first, m[i]->first);
        if (!ordered) {
            // A stable order by key: within a run of one key the text order
            // stays, so the last one of the run wins.
            detail::stable_sort_short(m, n, [](const Object::Member* a, const Object::Member* b) {
                return key_less(a->first, b->first);
            });
        }
        for (std::size_t i = 0; i < n; ++i) {
            // Equal keys are now adjacent, so skipping each member followed by its equal leaves
            // the last of the run. {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3 and yields a:2, b:3.
            if (!ordered && i + 1 < n && m[i + 1]->first == m[i]->first) continue;
            out.push_back(std::move(*m[i]));
        }
        return Object(std::move(out));
    }

    // Where value_into builds a value: at the end of the elements stack, or as
    // a member (with its key) at the end of the members stack.
    struct ElementSink {
        std::deque<Value>& els;
        template <class A>
        void operator()(A&& a) const { els.emplace_back(std::forward<A>(a)); }
    };
    // Holds references only: the key must outlive the call to value_into, and it is moved out when
    // emit runs. value_into calls emit once, and only after the value has been read in full.
    struct MemberSink {
        std::deque<Object::Member>& mems;
        std::string& key;
        template <class A>
        void operator()(A&& a) const {
            mems.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                              std::forward_as_tuple(std::forward<A>(a)));
        }
    };

    // Reads a value and hands what it is made of to emit, which builds it in
    // its place on a stack (no intermediate Value per level).
    template <class Emit>
    static Result<void> value_into(R& r, ObjectKeys keys, const Emit& emit) {
        // emit is called as the last step of a successful read, so after an error nothing of this
        // value has reached the sink.
        if (auto st = resolve_colon(r); !st) return st;
        const int c = skip_ws(r);
        switch (c) {
            case -1: return fail_here(r, Syntax::EofWhileParsingValue);
            case 'n': {
                ++r.cur_;
                if (auto st = expect_rest(r, "ull"); !st) return st;
                emit(nullptr);
                return {};
            }
            case 't': case 'f': {
                const bool v = c == 't';
                ++r.cur_;
                if (auto st = expect_rest(r, v ? "rue" : "alse"); !st) return st;
                emit(v);
                return {};
            }
            case '"': {
                ++r.cur_;
                auto s = string_body(r);
                if (!s) return std::unexpected(std::move(s.error()));
                // Copied into a string of its own, because the view may point into scratch_, which
                // the next string overwrites.
                emit(std::string(*s));
                return {};
            }
            case '-': case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9': {
                auto n = number(r, true);
                if (!n) return std::unexpected(std::move(n.error()));
                switch (n->kind) {
                    case Number::Kind::Unsigned: emit(n->u); break;
                    case Number::Kind::Signed: emit(n->i); break;
                    case Number::Kind::Float: emit(n->f); break;
                }
                return {};
            }
            case '[': {
                if (auto st = enter(r); !st) return st;
                auto& els = stacks(r).elements;
                // The start of this array is kept as an index: growing a deque invalidates its
                // iterators, though references to the elements stay good. The iterator is
                // therefore taken only after the loop.
                const std::size_t base = els.size();
                for (;;) {
                    auto more = r.next_element();
                    if (!more) return unwind_elements(r, base, std::move(more.error()));
                    if (!*more) break;
                    // A nested container uses the same stack above these elements and clears its
                    // part before it emits, so each round adds exactly one entry here.
                    auto st = value_into(r, keys, ElementSink{els});
                    if (!st) return unwind_elements(r, base, std::move(st.error()));
                }
                const auto first = els.begin() + static_cast<std::ptrdiff_t>(base);
                Value::Array arr(std::make_move_iterator(first), std::make_move_iterator(els.end()));
                // The emptied slots must go before emit runs. emit may push onto this same deque,
                // and an array pushed first would be erased along with its own elements.
                els.erase(first, els.end());
                emit(std::move(arr));
                return {};
            }
            case '{': {
                if (auto st = enter(r); !st) return st;
                auto& mems = stacks(r).members;
                const std::size_t base = mems.size();
                for (;;) {
                    auto key = r.next_key();
                    if (!key) return unwind_members(r, base, std::move(key.error()));
                    if (!*key) break;
                    // The key has to be copied now, since reading the value may reuse scratch_,
                    // where the view can lie.
                    std::string k(**key);
                    auto st = value_into(r, keys, MemberSink{mems, k});
                    if (!st) return unwind_members(r, base, std::move(st.error()));
                }
                const auto first = mems.begin() + static_cast<std::ptrdiff_t>(base);
                Object obj = make_object(first, mems.end(), keys);
                // As for arrays, the moved-from members are removed before emit, which may add the
                // finished object to this same stack.
                mems.erase(first, mems.end());
                emit(std::move(obj));
                return {};
            }
            default: return fail_peek(r, Syntax::ExpectedSomeValue);
        }
    }

    static Result<Value> value(R& r, ObjectKeys keys) {
        // The elements stack doubles as the place for the result: on success exactly one new entry
        // lies on top and is taken off again; on failure none was added.
        auto& els = stacks(r).elements;
        auto st = value_into(r, keys, ElementSink{els});
        if (!st) return std::unexpected(std::move(st.error()));
        Value out = std::move(els.back());
        els.pop_back();
        return out;
    }
};

// ---------------------------------------------------------------------------

double Number::as_double() const {
    // Integers beyond 2^53 in magnitude may be rounded, as a double has 53 bits of precision.
    switch (kind) {
        case Kind::Unsigned: return static_cast<double>(u);
        case Kind::Signed: return static_cast<double>(i);
        case Kind::Float: return f;
    }
    return f;
}

std::string Number::describe() const {
    switch (kind) {
        case Kind::Unsigned: return msg::found_integer(u);
        case Kind::Signed: return msg::found_integer(i);
        case Kind::Float: return msg::found_float(f);
    }
    return {};
}

// Keeps the kind, so an integer literal becomes an integer Value and is not turned into a double.
Value Number::to_value() const {
    switch (kind) {
        case Kind::Unsigned: return Value(u);
        case Kind::Signed: return Value(i);
        case Kind::Float: return Value(f);
    }
    return Value();
}

std::expected<std::size_t, std::string> IstreamSource::read(std::span<char> buf) {
    // An empty buffer returns 0, which refill would take for the end of the input; the reader
    // avoids it by using a chunk of at least one byte.
    if (buf.empty()) return 0;
    std::streambuf* sb = in_.rdbuf();
    if (!sb) return std::unexpected(std::string("stream has no buffer"));
    std::streamsize avail = sb->in_avail();
    std::streamsize got;
    // Takes only what the stream already has buffered, so an interactive stream delivers what has
    // arrived instead of waiting for a full chunk.
    if (avail > 0) {
        got = sb->sgetn(buf.data(), std::min<std::streamsize>(avail, static_cast<std::streamsize>(buf.size())));
    } else if (avail == 0) {
        // The stream cannot say how much is ready. Asking for a single byte makes it wait for
        // input and usually fill its own buffer, so the next call can take the rest at once.
        got = sb->sgetn(buf.data(), 1);
    } else {
        got = 0;
    }
    if (got <= 0) {
        // Reading through the stream buffer goes past the istream and its state flags, so the end
        // has to be marked on the stream by hand.
        in_.setstate(std::ios::eofbit);
        if (in_.bad()) return std::unexpected(std::string("stream read failed"));
        return 0;
    }
    return static_cast<std::size_t>(got);
}

std::expected<std::size_t, std::string> LimitedSource::read(std::span<char> buf) {
    // Ask for one byte beyond the cap so that crossing it is noticed.
    const std::size_t room = limit_ - std::min(seen_, limit_) + 1;
    // With a limit of 10 and 4 bytes seen, up to 7 are asked for. With 10 seen, one more is asked
    // for: getting none means the input fits exactly, getting one makes seen_ 11 and the read
    // fails with message_.
    auto n = inner_.read(buf.first(std::min(buf.size(), room)));
    if (!n) return n;
    seen_ += *n;
    if (seen_ > limit_) return std::unexpected(message_);
    return n;
}

Reader::Reader(std::string_view text) : text_input_(true) {
    // Keeps pointers into the text without copying it, so the text must outlive the reader and any
    // view it returns.
    buf_begin_ = cur_ = text.data();
    end_ = text.data() + text.size();
    // An empty view may carry a null pointer; pointing at an empty literal gives the scanning code
    // a real address to work with.
    if (!buf_begin_) buf_begin_ = cur_ = end_ = "";
}

Reader::Reader(ByteSource& source, std::size_t chunk_size)
    : source_(&source), buf_(new char[chunk_size ? chunk_size : 1]), chunk_(chunk_size ? chunk_size : 1) {
    // Starts with an empty buffer, so the source is first read when the first byte is needed. It
    // is held by pointer and must outlive the reader.
    buf_begin_ = cur_ = end_ = buf_.get();
}

// Defined here, where Stacks is a complete type, because destroying the owning pointer to it needs
// the full definition.
Reader::~Reader() = default;

Position Reader::position() const { return Impl::here(*this); }

// Consumes a pending colon and whitespace but not the value, so it can be repeated. It judges by
// the first byte alone: "tru" is reported as Bool, and read_bool then finds the error.
Result<ValueKind> Reader::peek() {
    if (auto st = Impl::resolve_colon(*this); !st) return std::unexpected(std::move(st.error()));
    const int c = Impl::skip_ws(*this);
    switch (c) {
        case -1: return Impl::fail_here(*this, Syntax::EofWhileParsingValue);
        case '{': return ValueKind::Object;
        case '[': return ValueKind::Array;
        case '"': return ValueKind::String;
        case 't': case 'f': return ValueKind::Bool;
        case 'n': return ValueKind::Null;
        case '-': case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            return ValueKind::Number;
        default: return Impl::fail_peek(*this, Syntax::ExpectedSomeValue);
    }
}

// A value of another type gives a syntax error here, not the invalid_type data error of the other
// read functions. The view stays good only until the next read.
Result<std::string_view> Reader::read_string() {
    auto k = peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != ValueKind::String) return Impl::fail_peek(*this, Syntax::ExpectedDoubleQuote);
    ++cur_;
    return Impl::string_body(*this);
}

Result<Number> Reader::read_number() {
    auto k = peek();
    if (!k) return std::unexpected(std::move(k.error()));
    // invalid_type reads the offending value itself, so peek must have left it unconsumed.
    if (*k != ValueKind::Number) return std::unexpected(invalid_type("a number"));
    return Impl::number(*this, true);
}

Result<bool> Reader::read_bool() {
    auto k = peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != ValueKind::Bool) return std::unexpected(invalid_type("a boolean"));
    // peek left cur_ on the first letter, which alone tells true from false.
    const bool v = *cur_ == 't';
    ++cur_;
    if (auto st = Impl::expect_rest(*this, v ? "rue" : "alse"); !st) return std::unexpected(std::move(st.error()));
    return v;
}

Result<void> Reader::read_null() {
    auto k = peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != ValueKind::Null) return std::unexpected(invalid_type("unit"));
    ++cur_;
    return Impl::expect_rest(*this, "ull");
}

// Afterwards the caller alternates next_key with reading or skipping the value until next_key
// returns no key. That last call also closes the object, so there is no separate end step.
Result<void> Reader::begin_object() {
    auto k = peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != ValueKind::Object) return std::unexpected(invalid_type("a map"));
    return Impl::enter(*this);
}

Result<std::optional<std::string_view>> Reader::next_key() {
    int c = Impl::skip_ws(*this);
    if (first_) {
        // Cleared before anything else, so that from now on a comma or the closing brace is
        // required.
        first_ = false;
        if (c < 0) return Impl::fail_here(*this, Syntax::EofWhileParsingObject);
        if (c == '}') {
            Impl::leave(*this);
            return std::optional<std::string_view>{};
        }
    } else {
        if (c < 0) return Impl::fail_here(*this, Syntax::EofWhileParsingObject);
        if (c == '}') {
            Impl::leave(*this);
            return std::optional<std::string_view>{};
        }
        if (c != ',') return Impl::fail_peek(*this, Syntax::ExpectedObjectCommaOrEnd);
        ++cur_;
        c = Impl::skip_ws(*this);
        if (c < 0) return Impl::fail_here(*this, Syntax::EofWhileParsingObject);
        // After a comma a key must follow; a brace gets its own error, placed at the brace.
        if (c == '}') return Impl::fail_peek(*this, Syntax::TrailingComma);
    }
    if (c != '"') return Impl::fail_peek(*this, Syntax::KeyMustBeAString);
    ++cur_;
    auto key = Impl::string_body(*this);
    if (!key) return std::unexpected(std::move(key.error()));
    // The colon is left for resolve_colon, so a missing one is reported when the value is read. If
    // the value is neither read nor skipped, the next next_key meets the colon and fails.
    colon_pending_ = true;
    return std::optional<std::string_view>(*key);
}

Result<void> Reader::begin_array() {
    auto k = peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != ValueKind::Array) return std::unexpected(invalid_type("a sequence"));
    return Impl::enter(*this);
}

// Returns true with the reader in front of an element, or false after closing the array. The
// element must then be read or skipped before the next call.
Result<bool> Reader::next_element() {
    int c = Impl::skip_ws(*this);
    if (first_) {
        first_ = false;
        if (c < 0) return Impl::fail_here(*this, Syntax::EofWhileParsingList);
        if (c == ']') {
            Impl::leave(*this);
            return false;
        }
        return true;
    }
    if (c < 0) return Impl::fail_here(*this, Syntax::EofWhileParsingList);
    if (c == ']') {
        Impl::leave(*this);
        return false;
    }
    if (c != ',') return Impl::fail_peek(*this, Syntax::ExpectedListCommaOrEnd);
    ++cur_;
    c = Impl::skip_ws(*this);
    // Only a closing bracket is refused here. If the input ends after the comma the answer is
    // still true, and reading the element reports the missing value.
    if (c == ']') return Impl::fail_peek(*this, Syntax::TrailingComma);
    return true;
}

// For a caller that knows how many elements it wants and stops calling next_element. After two
// reads, "[1,2]" closes, "[1,2,]" is a trailing comma, and "[1,2,3]" fails at the 3.
Result<void> Reader::close_array() {
    int c = Impl::skip_ws(*this);
    if (c < 0) return Impl::fail_here(*this, Syntax::EofWhileParsingList);
    if (c == ']') {
        Impl::leave(*this);
        return {};
    }
    if (c == ',') {
        ++cur_;
        c = Impl::skip_ws(*this);
        if (c == ']') return Impl::fail_peek(*this, Syntax::TrailingComma);
        return Impl::fail_peek(*this, Syntax::TrailingCharacters);
    }
    return Impl::fail_peek(*this, Syntax::TrailingCharacters);
}

Result<void> Reader::skip_value() {
    if (auto st = Impl::resolve_colon(*this); !st) return st;
    // The open brackets of the value being passed over.
    std::string& stack = scratch_;
    // Nesting takes one byte per level here instead of a recursive call, so kMaxDepth does not
    // apply. scratch_ is free for this because the helpers called below leave it alone, but a key
    // view still held by the caller is lost.
    stack.clear();
    for (;;) {
        // A value is expected here.
        int c = Impl::skip_ws(*this);
        switch (c) {
            case -1: return Impl::fail_here(*this, Syntax::EofWhileParsingValue);
            case '{': {
                ++cur_;
                c = Impl::skip_ws(*this);
                if (c < 0) return Impl::fail_here(*this, Syntax::EofWhileParsingObject);
                if (c == '}') {
                    ++cur_;
                    break;
                }
                if (c != '"') return Impl::fail_peek(*this, Syntax::KeyMustBeAString);
                ++cur_;
                if (auto st = Impl::skip_string_body(*this); !st) return st;
                c = Impl::skip_ws(*this);
                if (c < 0) return Impl::fail_here(*this, Syntax::EofWhileParsingObject);
                if (c != ':') return Impl::fail_peek(*this, Syntax::ExpectedColon);
                // The first key and its colon are consumed together with the brace, so that the
                // top of the outer loop can count on a value coming next, as it can for arrays.
                ++cur_;
                stack.push_back('{');
                continue;
            }
            case '[': {
                ++cur_;
                c = Impl::skip_ws(*this);
                if (c < 0) return Impl::fail_here(*this, Syntax::EofWhileParsingList);
                if (c == ']') {
                    // An empty container is complete at once and is not pushed; break goes on to
                    // the closing loop below.
                    ++cur_;
                    break;
                }
                stack.push_back('[');
                continue;
            }
            case '"': {
                ++cur_;
                if (auto st = Impl::skip_string_body(*this); !st) return st;
                break;
            }
            case 't': {
                ++cur_;
                if (auto st = Impl::expect_rest(*this, "rue"); !st) return st;
                break;
            }
            case 'f': {
                ++cur_;
                if (auto st = Impl::expect_rest(*this, "alse"); !st) return st;
                break;
            }
            case 'n': {
                ++cur_;
                if (auto st = Impl::expect_rest(*this, "ull"); !st) return st;
                break;
            }
            default:
                if (c == '-' || is_digit(c)) {
                    auto n = Impl::number(*this, false);
                    if (!n) return std::unexpected(std::move(n.error()));
                    break;
                }
                return Impl::fail_peek(*this, Syntax::ExpectedSomeValue);
        }
        // After a complete value: close brackets or move to the next element.
        for (;;) {
            // No bracket is open, so the value just passed was the one asked for. For {"a":[1,2]}
            // the stack goes "{", "{[", "{" and empty. depth_ and first_ are not touched, as these
            // brackets did not go through enter.
            if (stack.empty()) return {};
            c = Impl::skip_ws(*this);
            if (stack.back() == '[') {
                if (c < 0) return Impl::fail_here(*this, Syntax::EofWhileParsingList);
                if (c == ']') {
                    ++cur_;
                    stack.pop_back();
                    continue;
                }
                if (c != ',') return Impl::fail_peek(*this, Syntax::ExpectedListCommaOrEnd);
                ++cur_;
                c = Impl::skip_ws(*this);
                if (c == ']') return Impl::fail_peek(*this, Syntax::TrailingComma);
                // Leaves the closing loop for the outer one, which expects the next element.
                break;
            }
            if (c < 0) return Impl::fail_here(*this, Syntax::EofWhileParsingObject);
            if (c == '}') {
                ++cur_;
                stack.pop_back();
                continue;
            }
            if (c != ',') return Impl::fail_peek(*this, Syntax::ExpectedObjectCommaOrEnd);
            ++cur_;
            c = Impl::skip_ws(*this);
            if (c < 0) return Impl::fail_here(*this, Syntax::EofWhileParsingObject);
            if (c == '}') return Impl::fail_peek(*this, Syntax::TrailingComma);
            if (c != '"') return Impl::fail_peek(*this, Syntax::KeyMustBeAString);
            ++cur_;
            // As with the first member, key and colon are passed here, so the outer loop again
            // starts at a value.
            if (auto st = Impl::skip_string_body(*this); !st) return st;
            c = Impl::skip_ws(*this);
            if (c < 0) return Impl::fail_here(*this, Syntax::EofWhileParsingObject);
            if (c != ':') return Impl::fail_peek(*this, Syntax::ExpectedColon);
            ++cur_;
            break;
        }
    }
}

Result<Value> Reader::read_value(ObjectKeys keys) {
    if (text_input_) {
        // The fast reader starts at the value itself, so the colon must be gone first. It needs
        // the complete text in memory, which a source does not give.
        if (auto st = Impl::resolve_colon(*this); !st) return std::unexpected(std::move(st.error()));
        // An empty result means the reader has not moved, so the ordinary path below reads the
        // same value from its start and finds any error itself.
        if (auto v = FastRead::value(*this, keys)) return std::move(*v);
    }
    return Impl::value(*this, keys);
}

// Accepts a name either as a plain string or as an object with that one key and the value null,
// and returns its index in names. With names "a" and "b", both "b" and {"b":null} give 1.
Result<std::size_t> Reader::read_variant(std::span<const std::string_view> names) {
    if (auto st = Impl::resolve_colon(*this); !st) return std::unexpected(std::move(st.error()));
    int c = Impl::skip_ws(*this);
    if (c < 0) return Impl::fail_here(*this, Syntax::EofWhileParsingValue);
    auto match = [&](std::string_view name) -> Result<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) return i;
        }
        // The whole name has been consumed by now, so the error's position is just after its
        // closing quote.
        return std::unexpected(error(msg::unknown_variant(name, names)));
    };
    if (c == '"') {
        ++cur_;
        auto name = Impl::string_body(*this);
        if (!name) return std::unexpected(std::move(name.error()));
        return match(*name);
    }
    if (c != '{') return Impl::fail_peek(*this, Syntax::ExpectedSomeValue);
    if (auto st = Impl::enter(*this); !st) return std::unexpected(std::move(st.error()));
    // The key is read here without next_key, so the flag that enter set is cleared by hand.
    first_ = false;
    c = Impl::skip_ws(*this);
    if (c < 0) return Impl::fail_here(*this, Syntax::EofWhileParsingObject);
    if (c == '}') return Impl::fail_peek(*this, Syntax::ExpectedSomeValue);
    if (c != '"') return Impl::fail_peek(*this, Syntax::KeyMustBeAString);
    ++cur_;
    auto name = Impl::string_body(*this);
    if (!name) return std::unexpected(std::move(name.error()));
    auto idx = match(*name);
    if (!idx) return idx;
    // Lets peek consume the colon, just as after next_key.
    colon_pending_ = true;
    auto k = peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != ValueKind::Null) return std::unexpected(invalid_type("unit"));
    if (auto st = read_null(); !st) return std::unexpected(std::move(st.error()));
    // From here on this does by hand what leave does, with the check for the brace in between: a
    // second member is refused, not skipped.
    --depth_;
    c = Impl::skip_ws(*this);
    if (c < 0) return Impl::fail_here(*this, Syntax::EofWhileParsingObject);
    if (c != '}') return Impl::fail_peek(*this, Syntax::ExpectedSomeValue);
    ++cur_;
    first_ = false;
    return idx;
}

Result<void> Reader::finish() {
    const int c = Impl::skip_ws(*this);
    if (c < 0) {
        // The end of the input is success only if the source really ended and did not fail.
        if (io_error_) return std::unexpected(ReadError::io(*io_error_));
        return {};
    }
    return Impl::fail_peek(*this, Syntax::TrailingCharacters);
}

// Builds the error for a value of the wrong type. Scalars are read so that the message can quote
// them, which puts the position after the value; for objects and arrays it is the opening bracket.
// If the value is itself malformed, that error is returned instead.
ReadError Reader::invalid_type(std::string_view expected) {
    auto k = peek();
    if (!k) return std::move(k.error());
    switch (*k) {
        case ValueKind::Object:
            return ReadError::data(msg::invalid_type(msg::found_map(), expected), Impl::at_peek(*this));
        case ValueKind::Array:
            return ReadError::data(msg::invalid_type(msg::found_sequence(), expected), Impl::at_peek(*this));
        case ValueKind::String: {
            ++cur_;
            auto s = Impl::string_body(*this);
            if (!s) return std::move(s.error());
            // The message is built while the view from string_body is still good.
            return error(msg::invalid_type(msg::found_string(*s), expected));
        }
        case ValueKind::Number: {
            auto n = Impl::number(*this, true);
            if (!n) return std::move(n.error());
            return error(msg::invalid_type(n->describe(), expected));
        }
        case ValueKind::Bool: {
            // Cannot recurse back into invalid_type, because read_bool calls it only when the
            // value is not a boolean, and peek has just found one.
            auto b = read_bool();
            if (!b) return std::move(b.error());
            return error(msg::invalid_type(msg::found_bool(*b), expected));
        }
        case ValueKind::Null: {
            ++cur_;
            if (auto st = Impl::expect_rest(*this, "ull"); !st) return std::move(st.error());
            return error(msg::invalid_type(msg::found_null(), expected));
        }
    }
    return error(std::string(expected));
}

// For errors about content rather than syntax, placed after what has been consumed. A stored I/O
// error is reported in its place.
ReadError Reader::error(std::string text) const {
    if (io_error_) return ReadError::io(*io_error_);
    return ReadError::data(std::move(text), Impl::here(*this));
}

Result<Value> parse(std::string_view text, ObjectKeys keys) {
    Reader r(text);
    auto v = r.read_value(keys);
    if (!v) return v;
    // Without this step, text after the first value, as in "1 2", would go unnoticed.
    if (auto st = r.finish(); !st) return std::unexpected(std::move(st.error()));
    return v;
}

Result<Value> parse(ByteSource& source, ObjectKeys keys) {
    Reader r(source);
    auto v = r.read_value(keys);
    if (!v) return v;
    // Besides refusing further content, this reads the source to its end, so a failure that comes
    // only in trailing whitespace, such as crossing the cap of a LimitedSource, is still reported.
    if (auto st = r.finish(); !st) return std::unexpected(std::move(st.error()));
    return v;
}

}  // namespace json
