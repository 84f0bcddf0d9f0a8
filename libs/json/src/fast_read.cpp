// read_value on text input in two passes. The first checks the syntax and
// notes every value in a flat list of nodes, with no allocation per value
// (strings without escapes stay where they are in the text; decoded ones go
// to one shared buffer). The second builds the tree from that list: each
// container is allocated once at its final size and each value is made in
// its place, with no intermediate copies or moves.
//
// The first pass takes on only what reads without question. Every error, and
// the rare forms it leaves to the ordinary reader (integers of 20 digits and
// more, surrogate pairs given as escapes, numbers beyond the range of a
// double, strings of 4 GiB), make it give up with the reader untouched; the
// ordinary reader then reads the value, so errors and their positions are
// always that reader's own.

#include "fast_read.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "encoding/utf8.hpp"
#include "short_sort.hpp"
#include "string_scan.hpp"

namespace json {

namespace {

enum class NodeType : std::uint8_t { Null, True, False, Unsigned, Signed, Float, Text, Decoded, Array, Object };

// One value of the list. A container is followed by its elements (an object
// by key and value of each member) and knows where its last one ends.
struct Node {
    NodeType type;
    std::uint32_t n;  // length of a string; elements or members of a container
    union {
        const char* text;     // Text: the bytes in the input
        std::size_t offset;   // Decoded: where the bytes start in the decoded buffer
        std::size_t next;     // Array, Object: the node after the last element
        std::uint64_t u;
        std::int64_t i;
        double f;
    };
};

// Kept per thread and reused, so that reading a value allocates only what
// the tree itself holds.
struct Scratch {
    std::vector<Node> nodes;
    std::string decoded;
    std::vector<std::size_t> order;  // member nodes of the objects being built

    // A thread keeps at most about a megabyte each of nodes and decoded text between
    // reads; what a larger document needed goes back to the heap.
    void release_if_large() {
        if (nodes.capacity() > (std::size_t{1} << 16)) std::vector<Node>().swap(nodes);
        if (decoded.capacity() > (std::size_t{1} << 20)) std::string().swap(decoded);
        if (order.capacity() > (std::size_t{1} << 12)) std::vector<std::size_t>().swap(order);
    }
};

thread_local Scratch t_scratch;

int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    const unsigned char l = c | 0x20;
    if (l >= 'a' && l <= 'f') return l - 'a' + 10;
    return -1;
}

// Four hex digits at p, or -1.
long hex4(const char* p) {
    long v = 0;
    for (int k = 0; k < 4; ++k) {
        const int h = hex_digit(static_cast<unsigned char>(p[k]));
        if (h < 0) return -1;
        v = (v << 4) | h;
    }
    return v;
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Pass1 {
public:
    Pass1(const char* p, const char* e, int depth, Scratch& s) : p_(p), e_(e), depth_(depth), nodes_(s.nodes), dec_(s.decoded) {}

    // Notes the value at p; false where it gives up.
    bool run() {
        struct Open {
            std::size_t node;
            std::uint32_t count;
            bool object;
        };
        Open stack[Reader::kMaxDepth + 1];
        int sp = 0;

    value:
        if (!skip_ws()) return false;
        switch (*p_) {
            case '"':
                ++p_;
                if (!string()) return false;
                goto after;
            case '{':
            case '[': {
                if (depth_ + sp >= Reader::kMaxDepth) return false;
                const bool object = *p_ == '{';
                stack[sp++] = Open{nodes_.size(), 0, object};
                push(object ? NodeType::Object : NodeType::Array);
                ++p_;
                if (!skip_ws()) return false;
                if (*p_ == (object ? '}' : ']')) {
                    ++p_;
                    close(stack[--sp].node, 0);
                    goto after;
                }
                if (object) goto key;
                goto value;
            }
            case 't':
                if (!literal("true", 4)) return false;
                push(NodeType::True);
                goto after;
            case 'f':
                if (!literal("false", 5)) return false;
                push(NodeType::False);
                goto after;
            case 'n':
                if (!literal("null", 4)) return false;
                push(NodeType::Null);
                goto after;
            default:
                if (!number()) return false;
                goto after;
        }

    key:
        if (*p_ != '"') return false;
        ++p_;
        if (!string()) return false;
        if (!skip_ws() || *p_ != ':') return false;
        ++p_;
        goto value;

    after:
        while (sp > 0) {
            Open& top = stack[sp - 1];
            ++top.count;
            if (!skip_ws()) return false;
            if (*p_ == ',') {
                ++p_;
                if (!skip_ws()) return false;
                if (top.object) goto key;
                goto value;
            }
            if (*p_ != (top.object ? '}' : ']')) return false;
            ++p_;
            close(top.node, top.count);
            --sp;
        }
        return true;
    }

    const char* end() const { return p_; }
    std::uint64_t lines() const { return lines_; }
    const char* last_newline() const { return last_nl_; }

private:
    // Skips whitespace; false at the end of the text.
    bool skip_ws() {
        while (p_ < e_) {
            const char c = *p_;
            if (static_cast<unsigned char>(c) > ' ') return true;
            if (c == '\n') {
                ++lines_;
                last_nl_ = p_;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                return true;  // a control byte: no value starts with it
            }
            ++p_;
        }
        return false;
    }

    Node& push(NodeType t) {
        nodes_.emplace_back();
        Node& n = nodes_.back();
        n.type = t;
        n.n = 0;
        n.u = 0;
        return n;
    }

    void close(std::size_t node, std::uint32_t count) {
        nodes_[node].n = count;
        nodes_[node].next = nodes_.size();
    }

    bool literal(const char* word, std::size_t len) {
        if (static_cast<std::size_t>(e_ - p_) < len || std::memcmp(p_, word, len) != 0) return false;
        p_ += len;
        return true;
    }

    // After the opening quote.
    bool string() {
        const char* start = p_;
        unsigned char high = 0;
        const char* q = detail::scan_string(start, e_, high);
        if (q == e_) return false;
        if (*q == '"') {
            const auto len = static_cast<std::size_t>(q - start);
            if (len > std::numeric_limits<std::uint32_t>::max()) return false;
            if ((high & 0x80) && !encoding::utf8::is_valid(std::string_view(start, len))) return false;
            Node& n = push(NodeType::Text);
            n.n = static_cast<std::uint32_t>(len);
            n.text = start;
            p_ = q + 1;
            return true;
        }
        const std::size_t off = dec_.size();
        for (;;) {
            dec_.append(start, q);
            if (*q == '"') break;
            if (*q != '\\' || e_ - q < 2) return false;
            char out;
            switch (q[1]) {
                case '"': out = '"'; break;
                case '\\': out = '\\'; break;
                case '/': out = '/'; break;
                case 'b': out = '\b'; break;
                case 'f': out = '\f'; break;
                case 'n': out = '\n'; break;
                case 'r': out = '\r'; break;
                case 't': out = '\t'; break;
                case 'u': {
                    if (e_ - q < 6) return false;
                    const long cp = hex4(q + 2);
                    if (cp < 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
                    encoding::utf8::append(dec_, static_cast<char32_t>(cp));
                    q += 6;
                    goto scan;
                }
                default: return false;
            }
            dec_.push_back(out);
            q += 2;
        scan:
            start = q;
            q = detail::scan_string(start, e_, high);
            if (q == e_) return false;
        }
        const std::size_t len = dec_.size() - off;
        if (len > std::numeric_limits<std::uint32_t>::max()) return false;
        if ((high & 0x80) && !encoding::utf8::is_valid(std::string_view(dec_.data() + off, len))) return false;
        Node& n = push(NodeType::Decoded);
        n.n = static_cast<std::uint32_t>(len);
        n.offset = off;
        p_ = q + 1;
        return true;
    }

    bool number() {
        const char* s = p_;
        const char* p = p_;
        const bool neg = *p == '-';
        if (neg) ++p;
        if (p == e_ || !is_digit(*p)) return false;
        std::uint64_t mag = 0;
        if (*p == '0') {
            ++p;
            if (p < e_ && is_digit(*p)) return false;
        } else {
            const char* d = p;
            while (p < e_ && is_digit(*p)) {
                mag = mag * 10 + static_cast<unsigned>(*p - '0');
                ++p;
            }
            // Nineteen digits always fit in 64 bits; longer integers are left
            // to the ordinary reader.
            if (p - d > 19) {
                if (p == e_ || (*p != '.' && *p != 'e' && *p != 'E')) return false;
            }
        }
        bool is_float = false;
        if (p < e_ && *p == '.') {
            ++p;
            if (p == e_ || !is_digit(*p)) return false;
            while (p < e_ && is_digit(*p)) ++p;
            is_float = true;
        }
        if (p < e_ && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p < e_ && (*p == '+' || *p == '-')) ++p;
            if (p == e_ || !is_digit(*p)) return false;
            while (p < e_ && is_digit(*p)) ++p;
            is_float = true;
        }
        p_ = p;
        if (!is_float) {
            if (!neg) {
                push(NodeType::Unsigned).u = mag;
                return true;
            }
            if (mag == 0) {
                push(NodeType::Float).f = -0.0;
                return true;
            }
            if (mag <= std::uint64_t{1} << 63) {
                push(NodeType::Signed).i = mag == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                                          : -static_cast<std::int64_t>(mag);
                return true;
            }
        }
        double d = 0.0;
        const auto res = std::from_chars(s, p, d);
        if (res.ec != std::errc{} || res.ptr != p || !std::isfinite(d)) return false;
        push(NodeType::Float).f = d;
        return true;
    }

    const char* p_;
    const char* e_;
    int depth_;
    std::vector<Node>& nodes_;
    std::string& dec_;
    std::uint64_t lines_ = 0;
    const char* last_nl_ = nullptr;
};

// Where the second pass makes a value: at the end of an array, as the value
// of a member (with its key) at the end of an object's members, or as the
// result.
struct ToArray {
    Value::Array& out;
    template <class A>
    void operator()(A&& a) const { out.emplace_back(std::forward<A>(a)); }
};
struct ToMember {
    std::vector<Object::Member>& out;
    std::string_view key;
    template <class A>
    void operator()(A&& a) const {
        out.emplace_back(std::piecewise_construct, std::forward_as_tuple(key.data(), key.size()),
                         std::forward_as_tuple(std::forward<A>(a)));
    }
};
struct ToResult {
    Value& out;
    template <class A>
    void operator()(A&& a) const { out = Value(std::forward<A>(a)); }
};

class Pass2 {
public:
    Pass2(Scratch& s, ObjectKeys keys) : nodes_(s.nodes.data()), dec_(s.decoded.data()), order_(s.order), keys_(keys) {}

    template <class Emit>
    void build(std::size_t i, const Emit& emit) {
        const Node& n = nodes_[i];
        switch (n.type) {
            case NodeType::Null: emit(nullptr); return;
            case NodeType::True: emit(true); return;
            case NodeType::False: emit(false); return;
            case NodeType::Unsigned: emit(n.u); return;
            case NodeType::Signed: emit(n.i); return;
            case NodeType::Float: emit(n.f); return;
            case NodeType::Text:
            case NodeType::Decoded: emit(str(n)); return;
            case NodeType::Array: {
                Value::Array a;
                a.reserve(n.n);
                std::size_t j = i + 1;
                for (std::uint32_t k = 0; k < n.n; ++k) {
                    build(j, ToArray{a});
                    j = after(j);
                }
                emit(std::move(a));
                return;
            }
            case NodeType::Object: emit(object(i)); return;
        }
    }

private:
    std::size_t after(std::size_t i) const {
        const NodeType t = nodes_[i].type;
        return t == NodeType::Array || t == NodeType::Object ? nodes_[i].next : i + 1;
    }

    std::string_view str(const Node& n) const {
        return std::string_view(n.type == NodeType::Text ? n.text : dec_ + n.offset, n.n);
    }
    std::string_view key(std::size_t i) const { return str(nodes_[i]); }

    // Ascending bytes; most keys differ in their first byte.
    static bool key_less(std::string_view a, std::string_view b) {
        if (!a.empty() && !b.empty() && a[0] != b[0]) {
            return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
        }
        return a < b;
    }

    Object object(std::size_t i) {
        const std::uint32_t count = nodes_[i].n;
        std::vector<Object::Member> m;
        m.reserve(count);
        if (keys_ != ObjectKeys::SortedLastWins) {
            std::size_t j = i + 1;
            for (std::uint32_t k = 0; k < count; ++k) {
                build(j + 1, ToMember{m, key(j)});
                j = after(j + 1);
            }
            return Object(std::move(m));
        }
        // The key nodes, put in ascending order of the keys: a stable order,
        // so within a run of one key the member given last comes last and wins.
        const std::size_t base = order_.size();
        bool ordered = true;
        {
            std::size_t j = i + 1;
            for (std::uint32_t k = 0; k < count; ++k) {
                if (k > 0 && ordered) ordered = key_less(key(order_.back()), key(j));
                order_.push_back(j);
                j = after(j + 1);
            }
        }
        std::size_t* o = order_.data() + base;
        if (!ordered) {
            detail::stable_sort_short(o, count,
                                      [this](std::size_t a, std::size_t b) { return key_less(key(a), key(b)); });
        }
        for (std::size_t k = 0; k < count; ++k) {
            // Building a member may add to order_ (and move it): index afresh.
            const std::size_t j = order_[base + k];
            if (!ordered && k + 1 < count && key(order_[base + k + 1]) == key(j)) continue;
            build(j + 1, ToMember{m, key(j)});
        }
        order_.resize(base);
        return Object(std::move(m));
    }

    const Node* nodes_;
    const char* dec_;
    std::vector<std::size_t>& order_;
    ObjectKeys keys_;
};

}  // namespace

std::optional<Value> Reader::FastRead::value(Reader& r, ObjectKeys keys) {
    Scratch& s = t_scratch;
    s.nodes.clear();
    s.decoded.clear();
    s.order.clear();
    Pass1 scan(r.cur_, r.end_, r.depth_, s);
    if (!scan.run()) {
        s.release_if_large();
        return std::nullopt;
    }
    Value out;
    Pass2(s, keys).build(0, ToResult{out});
    const NodeType top = s.nodes[0].type;
    s.release_if_large();

    r.cur_ = scan.end();
    if (scan.lines() > 0) {
        r.line_ += scan.lines();
        r.line_start_ = r.base_ + static_cast<std::uint64_t>(scan.last_newline() + 1 - r.buf_begin_);
    }
    // As after the ordinary reader closes a container.
    if (top == NodeType::Array || top == NodeType::Object) r.first_ = false;
    return out;
}

}  // namespace json
