#pragma once
// Writing HTML a piece at a time: the escaper the writers share, and an appender that
// gathers short pieces in a buffer before they reach the output string.

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace md_parser::detail {

inline constexpr auto kHtmlSpecial = [] {
    std::array<bool, 256> t{};
    t['"'] = t['&'] = t['\''] = t['<'] = t['>'] = true;
    return t;
}();

// Appends text to out (a std::string or an Appender) with exactly ", &, ', <, > replaced
// by &quot; &amp; &#039; &lt; &gt;.
template <class Out>
void escape_into(Out& out, std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t run = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (!kHtmlSpecial[c]) continue;
        out.append(p + run, i - run);
        switch (c) {
            case '"': out.append("&quot;", 6); break;
            case '&': out.append("&amp;", 5); break;
            case '\'': out.append("&#039;", 6); break;
            case '<': out.append("&lt;", 4); break;
            default: out.append("&gt;", 4); break;
        }
        run = i + 1;
    }
    out.append(p + run, n - run);
}

// Appends to a string through a buffer of its own: a writer that emits many short
// pieces (tags, names, operators) pays a copy for each instead of a call into the
// string. Everything reaches the string at flush() or on destruction.
class Appender {
public:
    explicit Appender(std::string& out) : out_(out) {}
    ~Appender() { flush(); }
    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;

    void append(const char* p, std::size_t n) {
        if (n <= kSize - n_) {
            char* d = buf_ + n_;
            n_ += n;
            // Most pieces are a few bytes: copied here rather than through a call.
            if (n <= 8) {
                for (std::size_t i = 0; i < n; ++i) d[i] = p[i];
            } else {
                std::memcpy(d, p, n);
            }
        } else {
            spill(p, n);
        }
    }
    void append(std::string_view s) { append(s.data(), s.size()); }
    // A string literal: its length is known here, so the copy is a few moves.
    template <std::size_t N>
    void append(const char (&literal)[N]) {
        append(literal, N - 1);
    }
    void push_back(char c) {
        if (n_ == kSize) flush();
        buf_[n_++] = c;
    }
    void flush() {
        out_.append(buf_, n_);
        n_ = 0;
    }

private:
    static constexpr std::size_t kSize = 2048;

    void spill(const char* p, std::size_t n) {
        flush();
        if (n >= kSize) {
            out_.append(p, n);
            return;
        }
        std::memcpy(buf_, p, n);
        n_ = n;
    }

    std::string& out_;
    std::size_t n_ = 0;
    char buf_[kSize];
};

}  // namespace md_parser::detail
