#include "ui/layout/layout.hpp"

#include "ui/layout/memo.hpp"
#include "ui/layout/text.hpp"

#include <gfx/numeric.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <span>

namespace ui::layout {
namespace detail {
struct NodeListAccess {
    static void set_size(NodeList& l, std::size_t n) noexcept { l.size_ = static_cast<std::uint32_t>(n); }
};
}  // namespace detail

namespace {

using element::Align;
using element::ElementCore;
using element::ElementKind;
using element::Length;
using Tag = element::Length::Tag;
namespace tx = ui::layout::text;

float max0(float v) noexcept { return gfx::num::fmax_nan(v, 0.0f); }
float centre(float free, bool terminal) noexcept {
    const float c = max0(free / 2.0f);
    return terminal ? std::floor(c) : c;
}

std::span<const ElementCore> kids(const ElementCore& e) {
    if (!e.is_container()) return {};
    const auto& l = e.children_list();
    return {l.begin(), l.size()};
}

bool is_container_kind(ElementKind k) noexcept {
    // Column, Row, Wrap, Stack and Scroll, as one bit test.
    constexpr unsigned kMask = 1u << static_cast<unsigned>(ElementKind::Column) | 1u << static_cast<unsigned>(ElementKind::Row) |
                               1u << static_cast<unsigned>(ElementKind::Wrap) | 1u << static_cast<unsigned>(ElementKind::Stack) |
                               1u << static_cast<unsigned>(ElementKind::Scroll);
    const unsigned i = static_cast<unsigned>(k);
    return i < 32 && ((kMask >> i) & 1u);
}

// Kinds laid out as a bare node of their rectangle.
bool is_leaf_kind(ElementKind k) noexcept { return !is_container_kind(k); }

const ElementCore* scroll_child(const ElementCore& e) {
    const auto* p = std::get_if<element::ScrollPayload>(&e.payload);
    return p && p->child ? p->child.get() : nullptr;
}

tx::FontId text_font(const ElementCore& e, bool bold, bool italic) {
    tx::FontId f = e.font.value_or(0);
    f = tx::bold_face(f, bold).font;
    f = tx::italic_face(f, italic).font;
    return f;
}
float scale_of(const ElementCore& e) { return e.text_scale().value_or(1.0f); }

float gap_total(std::size_t n, float gap) { return n == 0 ? 0.0f : static_cast<float>(n - 1) * gap; }

Size finish(const ElementCore& e, Size s) {
    const float w = e.width.tag == Tag::Fixed ? e.width.value : s.first + e.padding.left + e.padding.right;
    const float h = e.height.tag == Tag::Fixed ? e.height.value : s.second + e.padding.top + e.padding.bottom;
    return {w, h};
}

// Natural main sizes of the children of the linear layouts and Row measurements in progress on
// this thread, one run per call on top of the callers' (calls nest as children are measured and
// laid out): no list allocated per container. Read by index, as nested calls may move it.
// The runs in use end at t_naturals_top; the list only grows (a slot is written by the first
// pass before it is read, so runs are not cleared).
// Plain per-thread data (no initialisation check on each use); the storage goes back to the
// heap when the thread ends.
struct Naturals {
    float* data;
    std::size_t size;
    float& operator[](std::size_t i) noexcept { return data[i]; }
    void grow(std::size_t n);  // room for at least n, the slots in use kept
};
constinit thread_local Naturals t_naturals{};
struct NaturalsRelease {
    ~NaturalsRelease() {
        delete[] t_naturals.data;
        t_naturals = Naturals{};
    }
};
[[gnu::noinline]] void Naturals::grow(std::size_t n) {
    thread_local NaturalsRelease release;
    (void)release;
    const std::size_t cap = std::max(n, 2 * size);
    auto* fresh = new float[cap];
    if (size) std::memcpy(fresh, data, size * sizeof(float));
    delete[] data;
    data = fresh;
    size = cap;
}
constinit thread_local std::size_t t_naturals_top = 0;

// Sizes of a Row's children for an inner width: the first pass, the shrink factor and each main size.
struct RowPass {
    float used = 0, autos = 0, weights = 0, shrink = 1;
    std::size_t base = 0;  // this pass's run in t_naturals
    explicit RowPass(std::size_t n) : base(t_naturals_top) {
        t_naturals_top = base + n;
        if (t_naturals.size < t_naturals_top || !t_naturals.data) t_naturals.grow(std::max<std::size_t>(t_naturals_top, 16));
    }
    ~RowPass() { t_naturals_top = base; }
    RowPass(const RowPass&) = delete;
    RowPass& operator=(const RowPass&) = delete;
    // Natural main size of Auto child i (0 for the others).
    float natural(std::size_t i) const { return t_naturals[base + i]; }
};

float height_at(const ElementCore& e, float width, LayoutMemo* memo);
Size measure(const ElementCore& e, float width, LayoutMemo* memo, bool want_width);

template <bool vertical>
void first_pass(RowPass& p, std::span<const ElementCore> cs, float inner_main, float inner_w, float gap,
                LayoutMemo* memo) {
    // Sums kept in locals (not in p, which the stores of the naturals may alias).
    float used = gap_total(cs.size(), gap), autos = p.autos, weights = p.weights;
    for (std::size_t i = 0; i < cs.size(); ++i) {
        const Length& l = vertical ? cs[i].height : cs[i].width;
        switch (l.tag) {
            case Tag::Fill: weights += l.value; break;
            case Tag::Fixed: used += l.value; break;
            case Tag::Auto: {
                const float n = vertical ? height_at(cs[i], inner_w, memo) : intrinsic_size(cs[i]).first;
                t_naturals[p.base + i] = n;
                used += n;
                autos += n;
                break;
            }
        }
    }
    p.used = used;
    p.autos = autos;
    p.weights = weights;
    if (!vertical && p.used > inner_main && p.autos > 0.0f) p.shrink = max0((inner_main - p.used + p.autos) / p.autos);
}

thread_local std::uint64_t t_measured = 0;

// Sizes of containers computed during one layout pass, by element and width. A parent measures
// its children, then lays each out, which measures the grandchildren again, and so on down:
// without this, nested Auto sizes cost depth × size. The tree does not change during a pass,
// so an element's address names it; the table is emptied when the outermost layout call
// begins and read only inside one.
class PassSizes {
   public:
    enum Mode : std::uint32_t { Natural = 0, ForWidth = 1, HeightForWidth = 2 };
    void begin() noexcept {
        ++gen_;
        count_ = 0;
    }
    const Size* find(const ElementCore* e, float width, Mode mode) const noexcept {
        if (slots_.empty()) return nullptr;
        const std::uint32_t w = std::bit_cast<std::uint32_t>(width);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = slot(e, w, mode);; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.gen != gen_) return nullptr;
            if (s.e == e && s.width == w && s.mode == mode) return &s.size;
        }
    }
    void put(const ElementCore* e, float width, Mode mode, Size size) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        const std::uint32_t w = std::bit_cast<std::uint32_t>(width);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = slot(e, w, mode);; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (s.gen != gen_) {
                s = Slot{e, gen_, size, w, mode};
                ++count_;
                return;
            }
            if (s.e == e && s.width == w && s.mode == mode) {
                s.size = size;
                return;
            }
        }
    }

   private:
    struct Slot {
        const ElementCore* e = nullptr;
        std::uint64_t gen = 0;
        Size size;
        std::uint32_t width = 0;
        std::uint32_t mode = 0;
    };
    std::size_t slot(const ElementCore* e, std::uint32_t w, std::uint32_t mode) const noexcept {
        std::uint64_t h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(e)) * 0x9E3779B97F4A7C15ull;
        h ^= (static_cast<std::uint64_t>(w) << 2 | mode) * 0xC2B2AE3D27D4EB4Full;
        return static_cast<std::size_t>(h >> 24) & (slots_.size() - 1);
    }
    void grow() {
        std::vector<Slot> old(std::max<std::size_t>(64, slots_.size() * 2));
        old.swap(slots_);
        const std::uint64_t live = gen_;
        ++gen_;  // every slot of the new table is free
        count_ = 0;
        for (const Slot& s : old)
            if (s.gen == live) put(s.e, std::bit_cast<float>(s.width), static_cast<Mode>(s.mode), s.size);
    }
    std::vector<Slot> slots_;
    std::uint64_t gen_ = 1;
    std::size_t count_ = 0;
};

thread_local PassSizes t_sizes;
thread_local int t_pass_depth = 0;

// Marks the outermost layout call: the sizes of an earlier pass (of another tree, whose
// addresses may be reused) are dropped when it begins.
struct PassScope {
    PassScope() noexcept {
        if (t_pass_depth++ == 0) t_sizes.begin();
    }
    ~PassScope() { --t_pass_depth; }
    PassScope(const PassScope&) = delete;
    PassScope& operator=(const PassScope&) = delete;
};

}  // namespace

std::uint64_t measure_count() noexcept { return t_measured; }

namespace {
Size intrinsic_uncached(const ElementCore& e);
}

Size intrinsic_size(const ElementCore& e) {
    if (t_pass_depth > 0 && e.is_container()) {
        if (const Size* hit = t_sizes.find(&e, 0.0f, PassSizes::Natural)) return *hit;
        const Size s = intrinsic_uncached(e);
        t_sizes.put(&e, 0.0f, PassSizes::Natural, s);
        return s;
    }
    return intrinsic_uncached(e);
}

namespace {
Size intrinsic_uncached(const ElementCore& e) {
    ++t_measured;
    Size s{0, 0};
    const auto cs = kids(e);
    switch (e.kind) {
        case ElementKind::Column:
            for (const auto& c : cs) {
                const Size k = intrinsic_size(c);
                s.first = std::max(s.first, k.first);
                s.second += k.second;
            }
            s.second += gap_total(cs.size(), e.gap);
            break;
        case ElementKind::Row:
        case ElementKind::Wrap:
            for (const auto& c : cs) {
                const Size k = intrinsic_size(c);
                s.first += k.first;
                s.second = std::max(s.second, k.second);
            }
            s.first += gap_total(cs.size(), e.gap);
            break;
        case ElementKind::Stack:
            for (const auto& c : cs) {
                const Size k = intrinsic_size(c);
                s.first = std::max(s.first, k.first);
                s.second = std::max(s.second, k.second);
            }
            break;
        case ElementKind::Text: {
            const auto& p = std::get<element::TextPayload>(e.payload);
            const auto ext = tx::text_extent(p.text, text_font(e, e.bold, e.italic), scale_of(e));
            s = {ext.width, ext.lines};
            break;
        }
        case ElementKind::Spans: {
            float w = 0.0f;
            for (const auto& sp : std::get<element::SpansPayload>(e.payload).spans) {
                w += tx::text_width(sp.text, text_font(e, e.bold || sp.bold, e.italic || sp.italic));
            }
            s = {w * scale_of(e), 1.0f};
            break;
        }
        case ElementKind::Button:
            s = {std::ceil(tx::text_width(std::get<element::ButtonPayload>(e.payload).label, e.font.value_or(0))) + 4.0f,
                 1.0f};
            break;
        case ElementKind::Checkbox:
            s = {std::ceil(tx::text_width(std::get<element::CheckboxPayload>(e.payload).label, e.font.value_or(0))) +
                     2.5f,
                 1.0f};
            break;
        case ElementKind::TextInput:
            s = {20.0f, std::get<element::TextInputPayload>(e.payload).multiline ? 5.0f : 2.0f};
            break;
        case ElementKind::Scroll:
            if (const auto* c = scroll_child(e)) s = intrinsic_size(*c);
            break;
        case ElementKind::Spacer: break;
        case ElementKind::Canvas: s = {20.0f, 10.0f}; break;
        case ElementKind::Image: {
            const auto& p = std::get<element::ImagePayload>(e.payload);
            s = {static_cast<float>(p.pixel_width) / 8.0f, static_cast<float>(p.pixel_height) / 16.0f};
            break;
        }
        case ElementKind::Icon: s = {4.0f, 2.0f}; break;
    }
    return finish(e, s);
}
}  // namespace

Size height_for_width(const ElementCore& e, float width) { return measure(e, width, nullptr, true); }

namespace {

// Labels are short and mostly one line: up to 8 bytes are tested as one word, longer ones by a
// search for the next "\n", which costs less than a byte walk.
[[gnu::noinline]] std::size_t newlines_searched(std::string_view t) noexcept;
[[gnu::always_inline]] inline std::size_t newlines(std::string_view t) noexcept {
    if (const std::size_t len = t.size(); len <= 8) {
        const auto* b = reinterpret_cast<const unsigned char*>(t.data());
        // The bytes as one word, zero past them (overlapping loads at the same places).
        std::uint64_t v = 0;
        if (len >= 4) {
            std::uint32_t lo, hi;
            std::memcpy(&lo, b, 4);
            std::memcpy(&hi, b + len - 4, 4);
            v = lo | (std::uint64_t{hi} << (8 * (len - 4)));
        } else if (len > 0) {
            v = b[0] | (std::uint64_t{b[len / 2]} << (8 * (len / 2))) | (std::uint64_t{b[len - 1]} << (8 * (len - 1)));
        }
        // Bytes equal to "\n" become zero (those past the text do not); the high bit of each
        // zero byte is set, exactly.
        constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
        const std::uint64_t x = v ^ 0x0a0a0a0a0a0a0a0aull;
        const std::uint64_t zeros = ~(((x & kLow7) + kLow7) | x | kLow7);
        return zeros == 0 ? 0 : static_cast<std::size_t>(std::popcount(zeros));
    }
    return newlines_searched(t);
}

std::size_t newlines_searched(std::string_view t) noexcept {
    std::size_t n = 0;
    const char* p = t.data();
    const char* const end = p + t.size();
    while (p != end) {
        const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (!hit) break;
        ++n;
        p = static_cast<const char*>(hit) + 1;
    }
    return n;
}

// The height of a leaf's natural size without measuring its text: a Text has one line per
// "\n" plus one, the one-line kinds 1. Counted as the natural size it stands for.
[[gnu::always_inline]] inline float leaf_natural_height(const ElementCore& e) {
    ++t_measured;
    float h = 0.0f;
    switch (e.kind) {
        case ElementKind::Text: {
            h = static_cast<float>(newlines(std::get<element::TextPayload>(e.payload).text) + 1);
            break;
        }
        case ElementKind::Spans:
        case ElementKind::Button:
        case ElementKind::Checkbox: h = 1.0f; break;
        case ElementKind::TextInput: h = std::get<element::TextInputPayload>(e.payload).multiline ? 5.0f : 2.0f; break;
        case ElementKind::Canvas: h = 10.0f; break;
        case ElementKind::Image:
            h = static_cast<float>(std::get<element::ImagePayload>(e.payload).pixel_height) / 16.0f;
            break;
        case ElementKind::Icon: h = 2.0f; break;
        default: break;
    }
    return e.height.tag == Tag::Fixed ? e.height.value : h + e.padding.top + e.padding.bottom;
}

// A leaf whose size does not depend on the width offered and that the memo does not measure:
// its height is that of its natural size, whatever the width.
bool plain_width_free_leaf(const ElementCore& e, const LayoutMemo* memo) noexcept {
    if (e.is_container() || e.kind == ElementKind::Scroll || (memo && e.cache_key)) return false;
    return e.kind != ElementKind::Text || !std::get<element::TextPayload>(e.payload).wrap;
}

// A plain one-line-or-more leaf with an Auto height and no negative padding: its natural height
// (lines, or 1, plus the padding) is at least 1, whatever its text.
[[gnu::always_inline]] inline bool at_least_one_line(const ElementCore& e, const LayoutMemo* memo) noexcept {
    switch (e.kind) {
        case ElementKind::Text:
            if (std::get<element::TextPayload>(e.payload).wrap) return false;
            break;
        case ElementKind::Spans:
        case ElementKind::Button:
        case ElementKind::Checkbox: break;
        default: return false;
    }
    return e.height.tag == Tag::Auto && !(memo && e.cache_key) && e.padding.top >= 0.0f && e.padding.bottom >= 0.0f;
}

// A Fixed height is what every measurement of the element ends in (finish), so a caller that
// needs only the height never descends into it. Inline where a Row measures its children
// (mostly leaves, whose heights then need no call).
[[gnu::always_inline]] inline float height_at_inline(const ElementCore& e, float width, LayoutMemo* memo) {
    if (e.height.tag == Tag::Fixed) return e.height.value;
    if (plain_width_free_leaf(e, memo)) {
        // What measure() comes to for such a leaf, without its dispatch.
        ++t_measured;
        return leaf_natural_height(e);
    }
    return measure(e, width, memo, false).second;
}

float height_at(const ElementCore& e, float width, LayoutMemo* memo) { return height_at_inline(e, width, memo); }

Size measure_uncached(const ElementCore& e, float width, LayoutMemo* memo, bool want_width);

// Sizes for a width of keyed subtrees are kept beside their layouts: a parent measuring its
// children each frame does not walk an unchanged subtree again. Without want_width, the width
// of the result is not needed by the caller and may be left out.
Size measure_keyed(const ElementCore& e, float width, LayoutMemo* memo, bool want_width);

Size measure(const ElementCore& e, float width, LayoutMemo* memo, bool want_width) {
    if (plain_width_free_leaf(e, memo)) {
        // What the steps below come to for such a leaf, without their dispatch.
        ++t_measured;
        return want_width ? intrinsic_size(e) : Size{0.0f, leaf_natural_height(e)};
    }
    // Leaves other than wrapped text cost less than a lookup; keyed elements have the memo's.
    const bool pass = t_pass_depth > 0 && !(memo && e.cache_key) &&
                      (e.is_container() || e.kind == ElementKind::Scroll ||
                       (e.kind == ElementKind::Text && std::get<element::TextPayload>(e.payload).wrap));
    if (!pass) return measure_keyed(e, width, memo, want_width);
    if (const Size* hit = t_sizes.find(&e, width, PassSizes::ForWidth)) return *hit;
    if (!want_width)
        if (const Size* hit = t_sizes.find(&e, width, PassSizes::HeightForWidth)) return *hit;
    const Size s = measure_keyed(e, width, memo, want_width);
    t_sizes.put(&e, width, want_width || (memo && e.cache_key) ? PassSizes::ForWidth : PassSizes::HeightForWidth, s);
    return s;
}

Size measure_keyed(const ElementCore& e, float width, LayoutMemo* memo, bool want_width) {
    if (memo && e.cache_key) {
        if (const auto* hit = memo->find_measure(*e.cache_key, width)) return *hit;
        const Size s = measure_uncached(e, width, memo, true);
        memo->store_measure(*e.cache_key, width, s);
        return s;
    }
    return measure_uncached(e, width, memo, want_width);
}

// Leaves whose size does not depend on the width offered (unwrapped Text aside).
bool width_free_leaf(ElementKind k) {
    switch (k) {
        case ElementKind::Spans:
        case ElementKind::Button:
        case ElementKind::Checkbox:
        case ElementKind::TextInput:
        case ElementKind::Spacer:
        case ElementKind::Canvas:
        case ElementKind::Image:
        case ElementKind::Icon: return true;
        default: return false;
    }
}

Size measure_uncached(const ElementCore& e, float width, LayoutMemo* memo, bool want_width) {
    ++t_measured;
    if (!want_width) {
        if (width_free_leaf(e.kind)) return {0.0f, leaf_natural_height(e)};
        if (e.kind == ElementKind::Text && !std::get<element::TextPayload>(e.payload).wrap)
            return {0.0f, leaf_natural_height(e)};
    }
    if (width_free_leaf(e.kind)) return intrinsic_size(e);
    if (e.kind == ElementKind::Text && !std::get<element::TextPayload>(e.payload).wrap) return intrinsic_size(e);
    const float outer = e.width.tag == Tag::Fixed ? e.width.value : width;
    const float a = max0(outer - (e.padding.left + e.padding.right));
    const auto cs = kids(e);
    auto child_at = [&](const ElementCore& c, float w) {
        if (!want_width && c.height.tag == Tag::Fixed) return Size{0.0f, c.height.value};
        Size k = measure(c, w, memo, want_width);
        if (c.height.tag == Tag::Fixed) k.second = c.height.value;
        return k;
    };
    Size s{0, 0};
    switch (e.kind) {
        case ElementKind::Column:
            for (const auto& c : cs) {
                const Size k = child_at(c, a);
                s.first = std::max(s.first, k.first);
                s.second += k.second;
            }
            s.second += gap_total(cs.size(), e.gap);
            break;
        case ElementKind::Row: {
            RowPass p(cs.size());
            first_pass<false>(p, cs, a, a, e.gap, memo);
            const float free = max0(a - p.used);
            s.first = gap_total(cs.size(), e.gap);
            for (std::size_t i = 0; i < cs.size(); ++i) {
                const Length& l = cs[i].width;
                float w = 0.0f;
                if (l.tag == Tag::Fixed) w = l.value;
                if (l.tag == Tag::Fill) w = p.weights > 0.0f ? l.value * free / p.weights : 0.0f;
                if (l.tag == Tag::Auto) w = p.natural(i) * p.shrink;
                const Size k = child_at(cs[i], w);
                s.first += w;
                s.second = std::max(s.second, k.second);
            }
            break;
        }
        case ElementKind::Wrap: {
            const auto lines = wrap::break_lines(cs, a, e.gap);
            float height = 0.0f;
            for (const auto& line : lines) {
                float lw = gap_total(line.size(), e.gap), lh = 0.0f;
                for (std::size_t i : line) {
                    const ElementCore& c = cs[i];
                    const float cw = std::min(c.width.tag == Tag::Fixed ? c.width.value : intrinsic_size(c).first, a);
                    lw += cw;
                    lh = std::max(lh, child_at(c, cw).second);
                }
                s.first = std::max(s.first, lw);
                height += lh;
            }
            s.second = height + gap_total(lines.size(), e.gap);
            break;
        }
        case ElementKind::Stack:
            for (const auto& c : cs) {
                const Size k = child_at(c, a);
                s.first = std::max(s.first, k.first);
                s.second = std::max(s.second, k.second);
            }
            break;
        case ElementKind::Text: {
            const auto& p = std::get<element::TextPayload>(e.payload);
            const tx::FontId f = text_font(e, e.bold, e.italic);
            const float scale = scale_of(e);
            const auto ext = tx::text_extent(p.text, f, scale);
            if (ext.width <= a + 0.001f) {
                s = {ext.width, ext.lines};
            } else {
                s = {a, static_cast<float>(tx::wrap_text(p.text, a / scale, f)->size())};
            }
            break;
        }
        case ElementKind::Scroll:
            if (const auto* c = scroll_child(e)) s = child_at(*c, a);
            break;
        default: break;
    }
    return finish(e, s);
}

// layout_cached for a child: a leaf the memo does not hold is its rectangle, without the calls.
inline LayoutNode lay_child(const ElementCore& c, const Rect& r, const Context& ctx) {
    if (is_leaf_kind(c.kind) && !(ctx.memo && c.cache_key)) return LayoutNode{{}, r, r.w, r.h};
    return layout_cached(c, r, ctx);
}

// The same, appended to a parent's list: a leaf's node is written in place.
[[gnu::always_inline]] inline void append_child(LayoutNode::List& out, const ElementCore& c, const Rect& r, const Context& ctx) {
    if (is_leaf_kind(c.kind) && !(ctx.memo && c.cache_key)) {
        LayoutNode& n = out.emplace_back();
        n.rect = r;
        n.content_w = r.w;
        n.content_h = r.h;
        return;
    }
    out.push_back(layout_cached(c, r, ctx));
}

}  // namespace

namespace {
template <bool vertical>
LayoutNode linear(const ElementCore& e, const Rect& r, const Context& ctx);
}  // namespace

LayoutNode layout_cached(const ElementCore& e, const Rect& r, const Context& ctx) {
    const PassScope pass;
    if (!ctx.memo || !e.cache_key) return layout_node(e, r, ctx);
    // A Row or Column whose children are not made yet takes its own rectangle alone (its node's
    // rectangle is the one offered): drawing asks for the rest only if its cache cannot serve it.
    if (e.children_pending() && (e.kind == ElementKind::Row || e.kind == ElementKind::Column)) [[unlikely]] {
        if (auto hit = ctx.memo->lookup_root(*e.cache_key, r, ctx.terminal)) return std::move(*hit);
    } else if (auto hit = ctx.memo->lookup(*e.cache_key, r, ctx.terminal)) {
        return std::move(*hit);
    }
    ctx.memo->push_mark();
    // Rows and Columns go straight to their layout (what layout_node does for them).
    LayoutNode n = e.kind == ElementKind::Row      ? linear<false>(e, r, ctx)
                   : e.kind == ElementKind::Column ? linear<true>(e, r, ctx)
                                                   : layout_node(e, r, ctx);
    const bool has_scroll = ctx.memo->pop_mark();
    ctx.memo->store(*e.cache_key, r, ctx.terminal, n, has_scroll);
    return n;
}

LayoutNode layout_node(const ElementCore& e, const Rect& r, const Context& ctx) {
    const PassScope pass;
    if (ctx.memo && e.kind == ElementKind::Scroll) ctx.memo->set_all_marks();
    switch (e.kind) {
        case ElementKind::Column: return layout_linear(e, r, true, ctx);
        case ElementKind::Row: return layout_linear(e, r, false, ctx);
        case ElementKind::Wrap: return wrap::layout_wrap(e, r, ctx);
        case ElementKind::Stack: {
            LayoutNode n{layout_stack(e, r, ctx), r, r.w, r.h};
            return n;
        }
        case ElementKind::Scroll: {
            LayoutNode n{{}, r, r.w, r.h};
            const ElementCore* c = scroll_child(e);
            if (!c) return n;
            const bool horizontal = std::get<element::ScrollPayload>(e.payload).horizontal;
            float content_w = r.w, lay_w = r.w;
            if (horizontal) {
                content_w = intrinsic_size(*c).first;
                lay_w = std::max(content_w, r.w);
            }
            const float content_h = height_at(*c, lay_w, ctx.memo);
            const ScrollOffset off = ctx.resolve_scroll ? ctx.resolve_scroll(ctx.runtime, e, r, content_w, content_h)
                                                        : ScrollOffset{};
            n.children.push_back(lay_child(*c, Rect{r.x - off.x, r.y - off.y, lay_w, std::max(content_h, r.h)}, ctx));
            n.content_w = content_w;
            n.content_h = content_h;
            return n;
        }
        default: return LayoutNode{{}, r, r.w, r.h};
    }
}

namespace {
// A run of a Row's children that are plain leaves (no memo key, no measurement that calls out):
// placed by a loop without calls, whose values then stay in registers (a call in the loop
// would leave every float on the stack). Reads and advances the cursor and the index; stops at
// the first child it cannot place.
struct LeafRun {
    const ElementCore* cs;
    std::size_t count;
    LayoutNode* out;
    const float* naturals;
    float free, weights, shrink, gap, cross_extent, oy, cursor;
    bool keyed_possible;  // a memo is given: keyed children are not plain
};

// One copy per cross alignment: the offset's choice folds away.
template <Align cross_align>
[[gnu::noinline]] std::size_t place_leaf_run(LeafRun& run, std::size_t i) {
    const ElementCore* const cs = run.cs;
    const std::size_t count = run.count;
    LayoutNode* const out = run.out;
    const float* const naturals = run.naturals;
    const float free = run.free, weights = run.weights, shrink = run.shrink, gap = run.gap,
                cross_extent = run.cross_extent, oy = run.oy;
    const bool keyed_possible = run.keyed_possible;
    // Keyed children end the run before these are asked, so the memo no longer matters to them.
    constexpr const LayoutMemo* memo = nullptr;
    float cursor = run.cursor;
    std::uint64_t measured = 0;
    for (; i < count; ++i) {
        const ElementCore& c = cs[i];
        const ElementKind kind = c.kind;
        if (!is_leaf_kind(kind) || (keyed_possible && c.cache_key)) break;
        float main = 0.0f;
        switch (c.width.tag) {
            case Tag::Fixed: main = c.width.value; break;
            case Tag::Fill: main = weights > 0.0f ? c.width.value * free / weights : 0.0f; break;
            case Tag::Auto: main = naturals[i] * shrink; break;
        }
        float cross = 0.0f;
        switch (c.height.tag) {
            case Tag::Fixed: cross = std::min(c.height.value, cross_extent); break;
            case Tag::Fill: cross = cross_extent; break;
            case Tag::Auto:
                if (cross_extent <= 1.0f && at_least_one_line(c, memo)) {
                    measured += 2;
                    cross = cross_extent;
                } else if (kind != ElementKind::Text && plain_width_free_leaf(c, memo)) {
                    // height_at's path for such a leaf: its natural height.
                    ++measured;
                    cross = std::min(leaf_natural_height(c), cross_extent);
                } else {
                    goto stop;
                }
                break;
        }
        {
            float coff = 0.0f;
            if constexpr (cross_align == Align::Center) coff = max0((cross_extent - cross) / 2.0f);
            if constexpr (cross_align == Align::End) coff = max0(cross_extent - cross);
            ::new (static_cast<void*>(out + i)) LayoutNode{{}, Rect{cursor, oy + coff, main, cross}, main, cross};
            cursor += main + gap;
        }
    }
stop:
    run.cursor = cursor;
    t_measured += measured;
    return i;
}
}  // namespace

namespace {
// The linear layout for one direction: the axis choices fold away.
template <bool vertical>
LayoutNode linear(const ElementCore& e, const Rect& r, const Context& ctx) {
    const PassScope pass;
    const auto cs = kids(e);
    LayoutNode node{{}, r, r.w, r.h};
    const float inner_w = max0(r.w - (e.padding.left + e.padding.right));
    const float inner_h = max0(r.h - (e.padding.top + e.padding.bottom));
    const float main_extent = vertical ? inner_h : inner_w;
    const float cross_extent = vertical ? inner_w : inner_h;
    const float ox = r.x + e.padding.left, oy = r.y + e.padding.top;
    RowPass p(cs.size());
    first_pass<vertical>(p, cs, main_extent, inner_w, e.gap, ctx.memo);
    const float free = max0(main_extent - p.used);
    float lead = 0.0f;
    if (!(p.weights > 0.0f)) {
        if (e.align == Align::Center) lead = centre(free, ctx.terminal);
        if (e.align == Align::End) lead = free;
    }
    float cursor = (vertical ? oy : ox) + lead;
    // Read once: the nodes written below are floats too, so the compiler could not keep these
    // in registers across them.
    const float weights = p.weights, shrink = p.shrink, gap = e.gap;
    const Align cross_align = e.cross_align;
    const bool terminal = ctx.terminal;
    LayoutMemo* const memo = ctx.memo;
    // The children are written in place in the reserved list; its size is set before each
    // nested layout and at the end.
    node.children.reserve(cs.size());
    LayoutNode* const out = node.children.data();
    std::uint64_t measured = 0;  // counted here, added once
    // Rows place their plain leaves in runs (window frames, or any alignment but a floored centre).
    const bool leaf_runs = !vertical && cs.size() > 2 && !(terminal && cross_align == Align::Center);
    LeafRun run{cs.data(), cs.size(), out, t_naturals.data + p.base, free, weights, shrink, gap,
                cross_extent, oy, cursor, memo != nullptr};
    std::size_t (*const place_run)(LeafRun&, std::size_t) = cross_align == Align::Center ? &place_leaf_run<Align::Center>
                                                            : cross_align == Align::End  ? &place_leaf_run<Align::End>
                                                                                         : &place_leaf_run<Align::Start>;
    for (std::size_t i = 0; i < cs.size(); ++i) {
        if (leaf_runs && is_leaf_kind(cs[i].kind)) {
            run.cursor = cursor;
            run.naturals = t_naturals.data + p.base;  // measurements since may have moved them
            i = place_run(run, i);
            cursor = run.cursor;
            if (i == cs.size()) break;
        }
        const ElementCore& c = cs[i];
        const Length ml = vertical ? c.height : c.width;
        const Length cl = vertical ? c.width : c.height;
        float main = 0.0f;
        switch (ml.tag) {
            case Tag::Fixed: main = ml.value; break;
            case Tag::Fill: main = weights > 0.0f ? ml.value * free / weights : 0.0f; break;
            case Tag::Auto: main = p.natural(i) * shrink; break;
        }
        const ElementKind kind = c.kind;
        const bool keyed = memo && c.cache_key;
        float cross = 0.0f;
        switch (cl.tag) {
            case Tag::Fixed: cross = std::min(cl.value, cross_extent); break;
            case Tag::Fill: cross = cross_extent; break;
            case Tag::Auto:
                if (cross_align == Align::Start && is_container_kind(kind)) {
                    cross = cross_extent;
                } else if (!vertical && cross_extent <= 1.0f && at_least_one_line(c, memo)) {
                    // Its natural height is a line or more: the extent, as the min below gives it,
                    // without the text read. Counted as the measurement it stands for.
                    measured += 2;
                    cross = cross_extent;
                } else {
                    const float natural =
                        vertical ? measure(c, inner_w, memo, true).first : height_at_inline(c, main, memo);
                    cross = std::min(natural, cross_extent);
                }
                break;
        }
        float coff = 0.0f;
        if (cross_align == Align::Center) coff = centre(cross_extent - cross, terminal);
        if (cross_align == Align::End) coff = max0(cross_extent - cross);
        const Rect cr = vertical ? Rect{ox + coff, cursor, cross, main} : Rect{cursor, oy + coff, main, cross};
        if (is_leaf_kind(kind) && !keyed) {
            ::new (static_cast<void*>(out + i)) LayoutNode{{}, cr, cr.w, cr.h};
        } else {
            detail::NodeListAccess::set_size(node.children, i);
            ::new (static_cast<void*>(out + i)) LayoutNode(layout_cached(c, cr, ctx));
        }
        cursor += main + gap;
    }
    detail::NodeListAccess::set_size(node.children, cs.size());
    t_measured += measured;
    return node;
}
}  // namespace

LayoutNode layout_linear(const ElementCore& e, const Rect& r, bool vertical, const Context& ctx) {
    return vertical ? linear<true>(e, r, ctx) : linear<false>(e, r, ctx);
}

LayoutNode::List layout_stack(const ElementCore& e, const Rect& r, const Context& ctx) {
    const PassScope pass;
    LayoutNode::List out;
    const auto cs = kids(e);
    out.reserve(cs.size());
    for (const auto& c : cs) append_child(out, c, r, ctx);
    return out;
}

namespace wrap {

namespace {
float place_width(const ElementCore& c) {
    return c.width.tag == Tag::Fixed ? c.width.value : intrinsic_size(c).first;
}
}  // namespace

std::vector<std::vector<std::size_t>> break_lines(std::span<const ElementCore> children, float width, float gap) {
    std::vector<std::vector<std::size_t>> lines;
    if (children.empty()) return lines;
    std::vector<std::size_t> cur;
    float lw = 0.0f;
    for (std::size_t i = 0; i < children.size(); ++i) {
        const float cw = place_width(children[i]);
        if (!cur.empty() && width + 0.001f < lw + gap + cw) {
            lines.push_back(std::move(cur));
            cur.clear();
        }
        lw = cur.empty() ? cw : lw + gap + cw;
        cur.push_back(i);
    }
    lines.push_back(std::move(cur));
    return lines;
}

LayoutNode layout_wrap(const ElementCore& e, const Rect& r, const Context& ctx) {
    const PassScope pass;
    const auto cs = kids(e);
    LayoutNode node{{}, r, r.w, r.h};
    const float inner_w = max0(r.w - (e.padding.left + e.padding.right));
    const float x0 = r.x + e.padding.left;
    float line_y = r.y + e.padding.top;
    std::vector<std::optional<LayoutNode>> slots(cs.size());
    for (const auto& line : break_lines(cs, inner_w, e.gap)) {
        std::vector<float> widths;
        widths.reserve(line.size());
        float sum = 0.0f, weights = 0.0f;
        for (std::size_t i : line) {
            widths.push_back(place_width(cs[i]));
            sum += widths.back();
            if (cs[i].width.tag == Tag::Fill) weights += cs[i].width.value;
        }
        const float slack = inner_w - (gap_total(line.size(), e.gap) + sum);
        const float free = max0(slack);
        float lead = 0.0f;
        if (weights > 0.0f) {
            for (std::size_t k = 0; k < line.size(); ++k) {
                const auto& c = cs[line[k]];
                if (c.width.tag == Tag::Fill) widths[k] += c.width.value * free / weights;
            }
        } else if (e.align == Align::Center) {
            lead = centre(slack, ctx.terminal);
        } else if (e.align == Align::End) {
            lead = free;
        }
        std::vector<float> heights;
        heights.reserve(line.size());
        float line_h = 0.0f;
        for (std::size_t k = 0; k < line.size(); ++k) {
            const auto& c = cs[line[k]];
            heights.push_back(c.height.tag == Tag::Fixed ? c.height.value : height_at(c, widths[k], ctx.memo));
            line_h = std::max(line_h, heights.back());
        }
        float x = x0 + lead;
        for (std::size_t k = 0; k < line.size(); ++k) {
            const auto& c = cs[line[k]];
            float h = heights[k];
            if (c.height.tag == Tag::Fill) h = line_h;
            if (c.height.tag == Tag::Auto && e.cross_align == Align::Start && is_container_kind(c.kind)) h = line_h;
            float off = 0.0f;
            if (e.cross_align == Align::Center) off = centre(line_h - h, ctx.terminal);
            if (e.cross_align == Align::End) off = max0(line_h - h);
            slots[line[k]] = lay_child(c, Rect{x, line_y + off, widths[k], h}, ctx);
            x += widths[k] + e.gap;
        }
        line_y += line_h + e.gap;
    }
    node.children.reserve(cs.size());
    for (auto& s : slots) {
        if (!s) {
            std::fputs("every child arranged\n", stderr);
            std::abort();
        }
        node.children.push_back(std::move(*s));
    }
    return node;
}

}  // namespace wrap
}  // namespace ui::layout
