#pragma once
// The strict JSON reader (RFC 8259: whitespace only space, tab, line feed and
// carriage return; no comments; no trailing commas), pull style.
//
// One reader serves two inputs that read alike, errors and positions included:
//   - text input: a whole text in memory (not copied; it must outlive the reader);
//   - stream input: bytes pulled from a ByteSource as they arrive.
//
// Usage, reading an object:
//   json::Reader r(text);
//   if (auto st = r.begin_object(); !st) return st.error();
//   for (;;) {
//       auto key = r.next_key();            // nullopt at the closing brace
//       if (!key) return key.error();
//       if (!*key) break;
//       if (**key == "name") { auto s = r.read_string(); ... }
//       else if (auto st = r.skip_value(); !st) return st.error();
//   }
//   if (auto st = r.finish(); !st) ...       // only whitespace may follow
//
// Arrays and objects entered with begin_array/begin_object (and those inside
// read_value) nest at most 127 deep, counted from the document's outermost
// value; entering a 128th level fails with "recursion limit exceeded".
// skip_value walks a value without that budget and without recursion.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "json/value.hpp"

namespace json {

// Where stream input comes from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Fills up to buf.size() bytes and returns their count: 0 at the end of the
    // input, or the input's own error text when it failed.
    virtual std::expected<std::size_t, std::string> read(std::span<char> buf) = 0;
};

// A std::istream as a source; takes what the stream has ready and blocks for
// at most one byte otherwise, so bytes are read as they arrive.
class IstreamSource final : public ByteSource {
public:
    explicit IstreamSource(std::istream& in) : in_(in) {}
    std::expected<std::size_t, std::string> read(std::span<char> buf) override;

private:
    std::istream& in_;
};

// A read callback as a source (same contract as ByteSource::read).
class CallbackSource final : public ByteSource {
public:
    using Fn = std::function<std::expected<std::size_t, std::string>(std::span<char>)>;
    explicit CallbackSource(Fn fn) : fn_(std::move(fn)) {}
    std::expected<std::size_t, std::string> read(std::span<char> buf) override { return fn_(buf); }

private:
    Fn fn_;
};

// A text in memory as a source, handed out at most `step` bytes per read (so
// a document can be fed in pieces, as a socket or pipe would deliver it).
class TextSource final : public ByteSource {
public:
    explicit TextSource(std::string_view text, std::size_t step = SIZE_MAX) : text_(text), step_(step ? step : 1) {}
    std::expected<std::size_t, std::string> read(std::span<char> buf) override {
        const std::size_t n = std::min({step_, buf.size(), text_.size() - pos_});
        std::copy_n(text_.data() + pos_, n, buf.data());
        pos_ += n;
        return n;
    }

private:
    std::string_view text_;
    std::size_t step_;
    std::size_t pos_ = 0;
};

// Caps what another source may deliver: once more than `limit` bytes have
// come through, the read fails with `message` (the input's own error, so the
// reader reports it without a position).
class LimitedSource final : public ByteSource {
public:
    LimitedSource(ByteSource& inner, std::size_t limit, std::string message)
        : inner_(inner), limit_(limit), message_(std::move(message)) {}
    std::expected<std::size_t, std::string> read(std::span<char> buf) override;
    // Whether the input ran past the cap (and a read failed with the message).
    bool exceeded() const { return seen_ > limit_; }

private:
    ByteSource& inner_;
    std::size_t limit_;
    std::size_t seen_ = 0;
    std::string message_;
};

enum class ValueKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// How read_value builds objects (see there).
enum class ObjectKeys : std::uint8_t { AsRead, SortedLastWins };

// A JSON number as read. An integer literal without minus sign that fits in 64
// bits is Unsigned, a negative one that fits is Signed; a literal with a
// fraction or an exponent, the literal -0, and an integer outside both 64-bit
// ranges are Float.
struct Number {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;

    double as_double() const;
    // "integer `5`" or "floating point `1.5`".
    std::string describe() const;
    Value to_value() const;
};

class Reader {
public:
    static constexpr int kMaxDepth = 127;
    static constexpr std::size_t kDefaultChunk = 64 * 1024;

    // Text input.
    explicit Reader(std::string_view text);
    // Stream input; the source must outlive the reader. The reader buffers up
    // to chunk_size bytes ahead of what it has consumed.
    explicit Reader(ByteSource& source, std::size_t chunk_size = kDefaultChunk);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Line and column of what has been consumed so far.
    Position position() const;
    // Open levels of the nesting budget.
    int depth() const { return depth_; }

    // ---- values ----
    // Skips whitespace and tells the kind of the next value without consuming
    // it. End of input: "EOF while parsing a value"; a byte that starts no
    // value: "expected value".
    Result<ValueKind> peek();

    // Each reads one value of its kind; a value of another kind is an
    // "invalid type: {found}, expected {what}" error (read_string: "expected `\"`").
    // The view is valid until the next call on the reader. Strings must be
    // valid UTF-8 ("invalid unicode code point").
    Result<std::string_view> read_string();
    Result<Number> read_number();
    Result<bool> read_bool();
    Result<void> read_null();

    // Objects: begin_object consumes "{" and takes one level; next_key reads
    // the next key (escapes resolved; valid until the next call) or, at the
    // closing brace, consumes it, gives the level back and returns nullopt.
    // The ":" after a key is checked when the value is read.
    Result<void> begin_object();
    Result<std::optional<std::string_view>> next_key();

    // Arrays: begin_array consumes "[" and takes one level; next_element
    // returns true when an element follows (the reader then stands before it)
    // and false once it has consumed the closing bracket.
    Result<void> begin_array();
    Result<bool> next_element();
    // After the last element that the caller wants: the array must close here.
    // A comma and "]" fail with "trailing comma", a comma and anything else or
    // any other byte with "trailing characters", the end with "EOF while
    // parsing a list".
    Result<void> close_array();

    // Passes over one whole value, checking its syntax; strings are not
    // decoded. Uses no nesting levels and no recursion.
    Result<void> skip_value();

    // Reads one whole value into a tree; its arrays and objects use levels.
    // ObjectKeys::AsRead keeps every member in text order, repeats included;
    // ObjectKeys::SortedLastWins keeps one member per key, the last one given,
    // in ascending byte order of the keys (the form of protocol messages that
    // are walked key by key).
    Result<Value> read_value(ObjectKeys keys = ObjectKeys::AsRead);

    // A name of an enumeration: a JSON string, or an object with exactly one
    // key, the name, whose value is null. Returns the index of the name in
    // `names`. Unknown name: "unknown variant ..."; a value of another kind, an
    // object without a key or with a further key: "expected value"; a one-key
    // object whose value is not null: "invalid type: {found}, expected unit".
    Result<std::size_t> read_variant(std::span<const std::string_view> names);

    // The end of the document: only whitespace may remain ("trailing characters").
    Result<void> finish();

    // ---- errors at the reader's position ----
    // Describes the next value for an "invalid type: {found}, expected
    // {expected}" error, consuming it when it is a scalar (a syntax error met
    // while doing so is returned instead).
    ReadError invalid_type(std::string_view expected);
    // A data error with this text at the current position.
    ReadError error(std::string text) const;

private:
    struct Impl;
    friend struct Impl;
    // The quick way through read_value for text input.
    struct FastRead;
    friend struct FastRead;

    // The input window.
    const char* cur_ = nullptr;
    const char* end_ = nullptr;
    const char* buf_begin_ = nullptr;
    std::uint64_t base_ = 0;        // absolute offset of buf_begin_
    std::uint64_t line_ = 1;
    std::uint64_t line_start_ = 0;  // absolute offset where the current line starts
    int depth_ = 0;
    bool colon_pending_ = false;
    bool first_ = false;            // just after "{" or "[": no comma expected
    bool text_input_ = false;
    bool eof_ = false;
    ByteSource* source_ = nullptr;
    std::unique_ptr<char[]> buf_;
    std::size_t chunk_ = 0;
    std::string scratch_;           // decoded strings, and the bracket stack of skip_value
    std::string capture_;           // bytes of a number that crossed a refill
    const char* capture_from_ = nullptr;
    std::optional<std::string> io_error_;
    // Members and elements of the containers that read_value has open, so that
    // each container is allocated once, at its final size; made on first use.
    struct Stacks;
    std::unique_ptr<Stacks> stacks_;
};

// Reads one whole document into a tree.
Result<Value> parse(std::string_view text, ObjectKeys keys = ObjectKeys::AsRead);
Result<Value> parse(ByteSource& source, ObjectKeys keys = ObjectKeys::AsRead);

}  // namespace json
