/*
 * Measures UTF-8 and code point text, breaks it into lines and finds caret positions, in whole
 * terminal cells for font 0 or terminal mode and in font advances otherwise. The public functions
 * choose the mode through cell_metrics; string widths, advances, edges and wraps go through
 * per-thread caches keyed by a digest, and a miss in one cache may consult another but must not
 * re-enter the same one. The metric functions, the terminal flag and the digest filter are shared
 * by all threads. Changing them leaves the caches alone, so a thread may go on returning earlier
 * results until clear_thread_caches runs on it.
 */
#include "ui/layout/text.hpp"

#include <common/siphash.hpp>
#include <gfx/font/faces.hpp>
#include <gfx/font/font.hpp>
#include <gfx/numeric.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <type_traits>
#include <vector>

namespace ui::layout::text {
namespace {

// Once set it stays set: set_terminal_metrics is the sole writer and stores true.
std::atomic<bool> g_terminal{false};
std::atomic<float (*)(std::string_view, FontId)> g_text_width{&gfx::font::text_width};
std::atomic<float (*)(char32_t, FontId)> g_char_advance{&gfx::font::char_advance};
// Null means digests are used as computed.
std::atomic<std::uint64_t (*)(std::uint64_t)> g_digest_filter{nullptr};

[[noreturn]] void fatal(const char* what) {
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// Font 0 is measured in cells even when terminal mode is off.
bool cell_metrics(FontId font) noexcept { return font == 0 || g_terminal.load(std::memory_order_relaxed); }

// One character of UTF-8 text at byte i; i moves past it. Bad bytes decode as U+FFFD one at a time,
// so the walk never reads past the end and always advances.
char32_t next_char(std::string_view s, std::size_t& i) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    // The caller must pass i < s.size(), because this byte is read without a check.
    const unsigned b = p[i];
    if (b < 0x80) {
        ++i;
        return b;
    }
    std::size_t len = 0;
    char32_t c = 0;
    char32_t min = 0;
    // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms. For E2
    // 82 AC, c goes from 0x2 to 0x82 to 0x20AC, which is above the minimum of 0x800.
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2, c = b & 0x1Fu, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3, c = b & 0x0Fu, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4, c = b & 0x07u, min = 0x10000;
    }
    if (len == 0 || i + len > n) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned cb = p[i + k];
        if ((cb & 0xC0u) != 0x80u) {
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (cb & 0x3Fu);
    }
    // Rejects overlong forms, values past the Unicode range and surrogates. Only one byte is
    // skipped, so ED A0 80 comes out as three U+FFFD.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return c;
}

// Cell width; everything below U+00A0 is one cell, which spares most text the table lookup.
inline std::uint32_t cells(char32_t c) noexcept { return c < 0xA0 ? 1u : gfx::font::cell_width(c); }

std::uint64_t cells_of(std::string_view s) noexcept {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < s.size();) sum += cells(next_char(s, i));
    return sum;
}

// ---- digests --------------------------------------------------------------------------------------

void put_tail(common::siphash::SipHasher13& h, float width, FontId font) noexcept {
    // The width is hashed by its bit pattern, so 0.0 and -0.0 give different digests. Writing the
    // bytes out low first makes the digest the same on either byte order.
    const auto w = std::bit_cast<std::uint32_t>(width);
    const unsigned char b[6] = {static_cast<unsigned char>(w & 0xFF),        static_cast<unsigned char>((w >> 8) & 0xFF),
                                static_cast<unsigned char>((w >> 16) & 0xFF), static_cast<unsigned char>(w >> 24),
                                static_cast<unsigned char>(font & 0xFF),      static_cast<unsigned char>(font >> 8)};
    h.write(b, 6);
}
// Width and font beside the argument bytes, for the exact match that follows a digest match.
std::uint64_t tail_of(float width, FontId font) noexcept {
    // The font takes the low 16 bits and the width's bits sit above them: width 1.0 and font 3
    // give 0x3F8000000003.
    return (std::uint64_t{std::bit_cast<std::uint32_t>(width)} << 16) | font;
}

std::uint64_t raw_string_digest(std::string_view text, float width, FontId font) noexcept {
    common::siphash::SipHasher13 h;
    h.write(text);
    // 0xFF cannot occur in valid UTF-8, so it marks where the text ends and the width begins.
    h.write_u8(0xFF);
    put_tail(h, width, font);
    return h.finish();
}
std::uint64_t raw_chars_digest(std::span<const char32_t> chars, float width, FontId font) noexcept {
    common::siphash::SipHasher13 h;
    // The count goes first because code points have no spare value that could serve as an end
    // mark.
    h.write_u64(chars.size());
    if constexpr (std::endian::native == std::endian::little) {
        // Code points sit in memory as the little-endian words the digest reads.
        h.write(chars.data(), chars.size() * sizeof(char32_t));
    } else {
        for (char32_t c : chars) {
            const auto v = static_cast<std::uint32_t>(c);
            const unsigned char b[4] = {static_cast<unsigned char>(v & 0xFF), static_cast<unsigned char>((v >> 8) & 0xFF),
                                        static_cast<unsigned char>((v >> 16) & 0xFF), static_cast<unsigned char>(v >> 24)};
            h.write(b, 4);
        }
    }
    put_tail(h, width, font);
    return h.finish();
}
// The input has a fixed size of six bytes, so neither a length nor an end mark is needed.
std::uint64_t raw_char_digest(char32_t c, FontId font) noexcept {
    common::siphash::SipHasher13 h;
    const auto v = static_cast<std::uint32_t>(c);
    const unsigned char b[6] = {static_cast<unsigned char>(v & 0xFF),        static_cast<unsigned char>((v >> 8) & 0xFF),
                                static_cast<unsigned char>((v >> 16) & 0xFF), static_cast<unsigned char>(v >> 24),
                                static_cast<unsigned char>(font & 0xFF),      static_cast<unsigned char>(font >> 8)};
    h.write(b, 6);
    return h.finish();
}

std::uint64_t filtered(std::uint64_t d) noexcept {
    auto* f = g_digest_filter.load(std::memory_order_relaxed);
    return f ? f(d) : d;
}
// Hints would find an entry without its digest and so bypass an installed filter; callers of
// lookup turn them off through this.
bool digests_unfiltered() noexcept { return g_digest_filter.load(std::memory_order_relaxed) == nullptr; }

// A view of the caller's memory, not a copy, so it is valid only as long as chars is. The bytes
// are in native order, which is enough for comparing within one process.
std::string_view bytes_of(std::span<const char32_t> chars) noexcept {
    return {reinterpret_cast<const char*>(chars.data()), chars.size() * sizeof(char32_t)};
}

// ---- per-thread caches ----------------------------------------------------------------------------

constexpr std::size_t kPurgeAbove = 4095;
// Each lookup stamps at most one entry, so a purge leaves at most 2048 of them.
constexpr std::uint64_t kKeepWithin = 2048;
// Bytes a cache may hold in copied arguments and results: past it the least recently used go
// until half remains, so a run of long texts (1 MB captions scrolled past) cannot fill the
// entry count with gigabytes.
constexpr std::size_t kHoldBytes = std::size_t{64} << 20;

// The bytes a cached result holds.
std::size_t weight_of(float) noexcept { return 0; }
// Counts the vector's storage by capacity rather than size, plus the characters of each string
// when the elements are strings. A null result weighs nothing.
template <class T>
std::size_t weight_of(const std::shared_ptr<const std::vector<T>>& p) noexcept {
    if (!p) return 0;
    std::size_t w = p->capacity() * sizeof(T);
    if constexpr (std::is_same_v<T, std::string>) {
        for (const std::string& s : *p) w += s.capacity();
    }
    return w;
}

// Keyed by digest. Caches whose values index into their text keep the argument bytes too: a hit
// needs them equal, so a digest collision recomputes instead of answering for another text.
// Entries sit in one list; an open-addressed table of (digest, position) finds them, so a hit
// is one probe into a small array and one entry, with no node to chase and no division.
template <class V>
struct TextCache {
    // stamp is the generation of the last lookup that returned or wrote the entry. args stays
    // empty in caches that do not keep their arguments.
    struct Entry {
        std::uint64_t digest = 0;
        std::uint64_t stamp = 0;
        std::uint64_t tail = 0;
        std::string args;
        V value{};
        std::size_t weight() const noexcept { return args.capacity() + weight_of(value); }
    };
    // The digest is repeated here so that probing does not have to touch the entries.
    struct Slot {
        std::uint64_t digest = 0;
        std::uint32_t entry = kEmpty;
    };
    static constexpr std::uint32_t kEmpty = ~std::uint32_t{0};

    // When false, an equal digest alone counts as a hit.
    bool keep_args = false;
    // Set while a lookup runs. A nested lookup could grow or reorder entries under the references
    // that the outer one holds.
    bool busy = false;
    // Counts lookups and serves as the clock for the stamps.
    std::uint64_t generation = 0;
    std::size_t held = 0;  // the entries' weights
    std::vector<Entry> entries;
    std::vector<Slot> slots;  // a power of two, at most half full
    // 64 minus the base-two logarithm of the slot count. The value 64 means there is no table yet,
    // and home() must not be called then, as shifting a 64-bit value by 64 is undefined.
    unsigned shift = 64;

    explicit TextCache(bool keep) : keep_args(keep) {}

    // Takes the top bits of the product: 64 slots give shift 58, which leaves six bits and an
    // index from 0 to 63.
    std::size_t home(std::uint64_t digest) const noexcept {
        // Digests are well mixed, but the test filter may leave only low bits: spread them.
        return static_cast<std::size_t>((digest * 0x9E3779B97F4A7C15ull) >> shift);
    }
    // The slot holding the digest, or the empty slot where it would go.
    std::size_t probe(std::uint64_t digest) const noexcept {
        // Needs a non-empty table whose size is a power of two. The loop ends because the table is
        // at most half full, so an empty slot is always reached.
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = home(digest);; i = (i + 1) & mask) {
            const Slot& sl = slots[i];
            if (sl.entry == kEmpty || sl.digest == digest) return i;
        }
    }
    // Rebuilds the table from the entries, which is needed whenever erasing has shifted their
    // positions. The capacity must be a power of two, since shift and the probe mask both depend
    // on it.
    void reindex(std::size_t capacity) {
        slots.assign(capacity, Slot{});
        shift = 64 - static_cast<unsigned>(std::countr_zero(capacity));
        for (std::size_t k = 0; k < entries.size(); ++k) {
            slots[probe(entries[k].digest)] = Slot{entries[k].digest, static_cast<std::uint32_t>(k)};
        }
    }
    // Neither refreshes the stamp nor compares arguments. The pointer holds only until entries
    // next changes.
    const Entry* find(std::uint64_t digest) const noexcept {
        if (slots.empty()) return nullptr;
        const Slot& sl = slots[probe(digest)];
        return sl.entry == kEmpty ? nullptr : &entries[sl.entry];
    }

    // Where arguments were last found, by their address and length: the same bytes at the same
    // place (a label redrawn every frame) find their entry without a digest. Only a hint: the
    // entry's own copy of the arguments must equal them, and equal arguments have one entry.
    struct Hint {
        // The address is compared but never read through, so a hint may outlive the buffer it
        // describes.
        const void* data = nullptr;
        std::uint64_t tail = 0;
        std::uint32_t size = 0;
        std::uint32_t entry = kEmpty;
    };
    // Direct-mapped by address: many places may hold the same text.
    static constexpr unsigned kHintBits = 12;
    // Stays empty until the first remember(), so caches that do not keep arguments never pay for
    // it.
    std::vector<Hint> hints;

    Hint* hint_for(std::string_view args) {
        if (hints.empty()) return nullptr;
        // Mixing in the length sends two prefixes of one buffer, which share an address, to
        // different places as a rule.
        const auto a = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(args.data())) ^
                       (static_cast<std::uint64_t>(args.size()) * 0xC2B2AE3D27D4EB4Full);
        return &hints[static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ull) >> (64 - kHintBits))];
    }
    void remember(std::string_view args, std::uint64_t tail, std::uint32_t entry) {
        // The hint stores the length in 32 bits, so longer arguments are left to the digest path.
        // Empty ones are skipped here and in lookup.
        if (!keep_args || args.empty() || args.size() > 0xFFFFFFFFu) return;
        // Must come before hint_for, which returns null while the array is empty. A previous hint
        // in the same place is simply overwritten.
        if (hints.empty()) hints.resize(std::size_t{1} << kHintBits);
        *hint_for(args) = Hint{args.data(), tail, static_cast<std::uint32_t>(args.size()), entry};
    }

    // digest_of() gives the key digest; hints are used only when use_hints is set (no test
    // filter rewrites digests).
    template <class D, class F>
    V lookup(D&& digest_of, std::string_view args, std::uint64_t tail, bool use_hints, F&& compute) {
        if (busy) fatal("ui::layout::text: a text cache was re-entered");
        busy = true;
        // Clears busy on every return and also when compute throws, so one failure does not make
        // the next lookup abort.
        struct Release {
            bool& b;
            ~Release() { b = false; }
        } release{busy};
        ++generation;
        if (keep_args && use_hints && !args.empty()) {
            const Hint* h = hint_for(args);
            // A purge may have moved or removed the entry since the hint was written, so its
            // position is checked against the current size before use.
            if (h && h->data == args.data() && h->size == args.size() && h->tail == tail &&
                h->entry < entries.size()) {
                Entry& e = entries[h->entry];
                // This comparison settles the hit: the buffer may hold new text at the old
                // address, or the position may now belong to another entry.
                if (e.tail == tail && std::string_view(e.args) == args) {
                    e.stamp = generation;
                    return e.value;
                }
            }
        }
        // Computed only after the hint has failed, because it has to hash the whole text.
        const std::uint64_t digest = digest_of();
        if (!slots.empty()) {
            const std::uint32_t at = slots[probe(digest)].entry;
            if (at != kEmpty) {
                Entry& e = entries[at];
                if (!keep_args || (e.tail == tail && std::string_view(e.args) == args)) {
                    e.stamp = generation;
                    if (use_hints) remember(args, tail, at);
                    return e.value;
                }
                // Collision: the entry goes to the newer arguments. The arguments may live in a
                // buffer that the computation reuses: keep a copy first.
                std::string saved(args);
                V v = compute();
                const std::uint32_t index = slots[probe(digest)].entry;
                Entry& again = entries[index];
                // The old weight must come off before the fields change, or held would drift from
                // the real sum. The digest is unchanged, so the slot needs no update.
                held -= again.weight();
                again.stamp = generation;
                again.args = std::move(saved);
                again.tail = tail;
                again.value = v;
                held += again.weight();
                if (use_hints) remember(args, tail, index);
                return v;
            }
        }
        // Room is made before the new entry exists, so it cannot be dropped at once. held may
        // therefore pass the limit by the last entry added, until the next miss trims it.
        if (entries.size() > kPurgeAbove) purge();
        if (held > kHoldBytes) trim();
        std::string saved = keep_args ? std::string(args) : std::string();
        // Nothing has been inserted yet, so if compute throws, entries and slots still agree.
        V v = compute();
        // Keeps the table at most half full: with 64 slots the 33rd entry needs 66, so the table
        // grows to 128.
        if ((entries.size() + 1) * 2 > slots.size()) reindex(std::max<std::size_t>(64, slots.size() * 2));
        // The slot is looked up afresh because a purge, a trim or a rebuild may have moved the
        // free place for this digest.
        const std::size_t i = probe(digest);
        const auto at = static_cast<std::uint32_t>(entries.size());
        slots[i] = Slot{digest, at};
        entries.push_back(Entry{digest, generation, tail, std::move(saved), v});
        held += entries.back().weight();
        if (use_hints) remember(args, tail, at);
        return v;
    }

    // Drops every entry not used within the last kKeepWithin lookups.
    void purge() {
        // At generation 5000 the limit is 2952: an entry stamped 2951 goes and one stamped 2952
        // stays. The test avoids wrapping below zero in a young cache.
        const std::uint64_t floor = generation > kKeepWithin ? generation - kKeepWithin : 0;
        std::erase_if(entries, [floor](const Entry& e) { return e.stamp < floor; });
        reweigh();
        reindex(slots.size());
    }

    // Keeps the most recently used entries whose weights sum to at most half the budget.
    void trim() {
        std::vector<std::pair<std::uint64_t, std::size_t>> by_age;
        by_age.reserve(entries.size());
        for (const Entry& e : entries) by_age.emplace_back(e.stamp, e.weight());
        // Newest first. No two entries share a stamp, so the order is settled by age alone.
        std::sort(by_age.begin(), by_age.end(), std::greater<>());
        // If even the newest entry exceeds half the budget, the limit stays at the maximum and
        // every entry is dropped.
        std::uint64_t floor = std::numeric_limits<std::uint64_t>::max();
        std::size_t kept = 0;
        for (const auto& [stamp, w] : by_age) {
            // Stops at the first entry that does not fit, even if an older, smaller one would.
            // Weights of 20, 10 and 5 MiB, newest first, keep the first two, as 35 passes 32.
            if (kept + w > kHoldBytes / 2) break;
            kept += w;
            floor = stamp;
        }
        std::erase_if(entries, [floor](const Entry& e) { return e.stamp < floor; });
        reweigh();
        reindex(slots.size());
    }

    // Sums afresh, since erase_if does not report the weights it removed. It has to follow every
    // bulk erase.
    void reweigh() noexcept {
        held = 0;
        for (const Entry& e : entries) held += e.weight();
    }

    std::size_t size() const noexcept { return entries.size(); }
    bool contains(std::uint64_t digest) const noexcept { return find(digest) != nullptr; }

    // Callers keep results they already hold, as those are copies or shared pointers. Restarting
    // the generation is harmless because no stamped entry is left.
    void clear() noexcept {
        entries.clear();
        slots.clear();
        hints.clear();
        held = 0;
        shift = 64;
        generation = 0;
    }
};

// Kept outside Caches because it must still be readable after that object has been destroyed on
// the same thread.
thread_local bool t_torn_down = false;

// Widths and advances are plain numbers that do not index into their text, so those two caches do
// without a copy of the arguments.
struct Caches {
    TextCache<float> width{false};
    TextCache<float> advance{false};
    TextCache<EdgesPtr> edges{true};
    TextCache<LinesPtr> text_wrap{true};
    TextCache<SpansPtr> char_wrap{true};
    ~Caches() { t_torn_down = true; }
};

Caches& caches() {
    // Has to be tested before the thread_local below is named, since that object may already be
    // destroyed.
    if (t_torn_down) fatal("ui::layout::text: measuring on a thread whose storage is torn down");
    thread_local Caches c;
    return c;
}

float cached_width(std::string_view text, FontId font) {
    Caches& c = caches();
    // This cache does not compare arguments, so the empty view and zero tail are placeholders;
    // text and font count only through the digest.
    return c.width.lookup([&] { return filtered(raw_string_digest(text, 0.0f, font)); }, {}, 0, false,
                          [&] { return g_text_width.load(std::memory_order_relaxed)(text, font); });
}

// Width of a string by the rules of text_width, with empty strings measuring 0.
float measure(std::string_view text, FontId font) {
    if (text.empty()) return 0.0f;
    return text_width(text, font);
}

float chars_width(std::span<const char32_t> chars, std::size_t from, std::size_t to, FontId font) {
    float w = 0.0f;
    for (std::size_t k = from; k < to; ++k) w += char_width(chars[k], font);
    return w;
}

// Longest prefix whose cell sum stays within budget.
std::size_t cell_prefix(std::string_view s, std::uint64_t budget) noexcept {
    // With budget 3 and characters of 1, 1 and 2 cells the sums are 1, 2 and 4, so the prefix ends
    // before the third. The result is 0 when the first character alone is too wide, and loops that
    // cut by it must stop then.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t before = i;
        sum += cells(next_char(s, i));
        if (sum > budget) return before;
    }
    return s.size();
}

// Calls f with each piece of s between the separators, empty pieces included.
template <class F>
void split_at(std::string_view s, char sep, F&& f) {
    // The number of pieces is the number of separators plus one: "a  b" split at spaces gives "a",
    // "" and "b", and an empty string gives one empty piece.
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            f(s.substr(start));
            return;
        }
        f(s.substr(start, at - start));
        start = at + 1;
    }
}

// Longest prefix of s whose advances, summed from its start, stay within limit: the bytes that
// fit_prefix gives for the same limit, found by a walk that stops at the first character past it,
// so breaking a long run into lines costs its length once and caches no edges of its tails.
std::size_t prop_prefix(std::string_view s, float limit, FontId font) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t before = i;
        sum += char_width(next_char(s, i), font);
        // Written as a negated comparison so that a NaN sum also stops the walk.
        if (!(sum <= limit)) return before;
    }
    return s.size();
}

// Wraps one newline-free piece greedily, with cur as the open line and x as its width. Leading
// spaces are placed first and kept; after that, words are joined by the single space that split_at
// removed, and that space is dropped where a line breaks. An empty piece still yields one empty
// line.
void wrap_piece_prop(std::string_view piece, float w, FontId font, Lines& out) {
    // The small slack lets text that should fill the line exactly fit despite rounding in the
    // sums.
    const float limit = w + 0.001f;
    const float sep = cached_char_advance(U' ', font);
    std::string cur;
    float x = 0.0f;
    bool after_indent = false;
    std::size_t ind = piece.find_first_not_of(' ');
    if (ind == std::string_view::npos) ind = piece.size();
    std::string_view rest = piece;
    if (ind > 0) {
        std::string_view indent = piece.substr(0, ind);
        for (;;) {
            const std::size_t k = prop_prefix(indent, limit, font);
            // k is 0 when not even one space fits; leaving the loop then prevents it from running
            // forever on the same indent.
            if (k == 0 || k == indent.size()) break;
            out.emplace_back(indent.substr(0, k));
            indent.remove_prefix(k);
        }
        cur.assign(indent);
        x = measure(indent, font);
        if (ind == piece.size()) {
            out.push_back(std::move(cur));
            return;
        }
        after_indent = true;
        rest = piece.substr(ind);
    }
    split_at(rest, ' ', [&](std::string_view word) {
        float ww = measure(word, font);
        // The x > 0 test keeps a word that starts a line from pushing an empty line ahead of
        // itself. Right after an indent no separator is counted, because the indent already holds
        // the spaces.
        if (x > 0.0f && (after_indent ? 0.0f : sep) + x + ww > limit) {
            out.push_back(std::move(cur));
            cur.clear();
            x = 0.0f;
        } else if (x > 0.0f && !after_indent) {
            cur.push_back(' ');
            x += sep;
        }
        if (x + ww > limit) {
            const std::size_t k = prop_prefix(word, (w - x) + 0.001f, font);
            // When not even the first character fits, the word is not cut and goes over the limit
            // in one piece.
            if (k != 0) {
                cur.append(word.substr(0, k));
                out.push_back(std::move(cur));
                cur.clear();
                std::string_view r = word.substr(k);
                for (;;) {
                    const std::size_t k2 = prop_prefix(r, limit, font);
                    if (k2 == 0 || k2 == r.size()) break;
                    out.emplace_back(r.substr(0, k2));
                    r.remove_prefix(k2);
                }
                // The tail left after cutting opens a new line, and later words may still join it.
                x = 0.0f;
                word = r;
                ww = measure(r, font);
            }
        }
        cur.append(word);
        x += ww;
        after_indent = false;
    });
    out.push_back(std::move(cur));
}

// The same walk as wrap_piece_prop with whole-cell sums, which need no slack. With w = 4, "ab cd"
// would need 2 + 1 + 2 = 5 cells, so it becomes "ab" and "cd".
void wrap_piece_cells(std::string_view piece, float w, Lines& out) {
    // A line holds at least one cell, so a run of spaces can always be cut.
    const std::int64_t cap = std::max<std::int64_t>(1, gfx::num::sat_cast<std::int64_t>(w));
    std::string cur;
    std::int64_t x = 0;
    bool after_indent = false;
    std::size_t ind = piece.find_first_not_of(' ');
    if (ind == std::string_view::npos) ind = piece.size();
    std::string_view rest = piece;
    if (ind > 0) {
        std::string_view indent = piece.substr(0, ind);
        // A prefix short of the whole run means the run is wider than a line; each tail is walked
        // only as far as its first line.
        for (;;) {
            const std::size_t k = cell_prefix(indent, static_cast<std::uint64_t>(cap));
            if (k == 0 || k == indent.size()) break;
            out.emplace_back(indent.substr(0, k));
            indent.remove_prefix(k);
        }
        cur.assign(indent);
        x = static_cast<std::int64_t>(cells_of(indent));
        if (ind == piece.size()) {
            out.push_back(std::move(cur));
            return;
        }
        after_indent = true;
        rest = piece.substr(ind);
    }
    split_at(rest, ' ', [&](std::string_view word) {
        const auto ww = static_cast<std::int64_t>(cells_of(word));
        if (x > 0 && cap < x + (after_indent ? 0 : 1) + ww) {
            out.push_back(std::move(cur));
            cur.clear();
            x = 0;
        } else if (x > 0 && !after_indent) {
            cur.push_back(' ');
            x += 1;
        }
        std::string_view r = word;
        // cap - x is converted to unsigned below, so the loop must not run with x past cap. With
        // cap 3, "abcdefg" pushes "abc" and "def" and leaves "g" in cur with x = 1.
        while (x <= cap) {
            const std::size_t k = cell_prefix(r, static_cast<std::uint64_t>(cap - x));
            if (k == 0 || k == r.size()) break;
            cur.append(r.substr(0, k));
            out.push_back(std::move(cur));
            cur.clear();
            x = 0;
            r.remove_prefix(k);
        }
        cur.append(r);
        x += static_cast<std::int64_t>(cells_of(r));
        after_indent = false;
    });
    out.push_back(std::move(cur));
}

// The same breaks as the float walk below for cell metrics: every width and partial sum is a whole
// number below 2^24, so floats hold them exactly and a word's remaining width can be kept by
// subtraction instead of summed again after every break.
void wrap_chars_cells(std::span<const char32_t> chars, float limit, Spans& spans) {
    // Each span is a half-open range of character indices. For "ab cd" at limit 4.001 the second
    // word gives 1 + 2 + 2 = 5, so the spans are (0, 2) and (3, 5).
    const std::size_t count = chars.size();
    const std::uint64_t sep = cells(U' ');
    auto over = [limit](std::uint64_t v) { return static_cast<float>(v) > limit; };
    std::size_t line_start = 0, l = 0;
    std::uint64_t x = 0;
    while (l < count) {
        std::size_t e = l;
        std::uint64_t u = 0;
        for (; e < count && chars[e] != U' '; ++e) u += cells(chars[e]);
        if (x > 0 && over(sep + x + u)) {
            // l - 1 is the space before this word, so that space belongs to neither line.
            spans.emplace_back(static_cast<std::uint32_t>(line_start), static_cast<std::uint32_t>(l - 1));
            line_start = l;
            x = 0;
        }
        if (x > 0) x += sep;
        while (l < e && over(x + u)) {
            std::size_t i = 0;
            std::uint64_t run = 0;
            while (l + i < e) {
                const std::uint64_t cw = cells(chars[l + i]);
                if (over(x + run + cw)) break;
                run += cw;
                ++i;
            }
            // A character wider than a whole line cannot be placed by cutting, so the rest of the
            // word stays together and the loop ends.
            if (i == 0) break;
            spans.emplace_back(static_cast<std::uint32_t>(line_start), static_cast<std::uint32_t>(l + i));
            l += i;
            u -= run;
            line_start = l;
            x = 0;
        }
        x += u;
        // Steps over the space. After the last word l may be count + 1, which is why the closing
        // span uses count instead.
        l = e + 1;
    }
    spans.emplace_back(static_cast<std::uint32_t>(line_start), static_cast<std::uint32_t>(count));
}

SpansPtr compute_wrap_chars(std::span<const char32_t> chars, float width, FontId font) {
    auto spans = std::make_shared<Spans>();
    const std::size_t count = chars.size();
    // Empty input still gives one span, so a caller can count on at least one row.
    if (count == 0) {
        spans->emplace_back(0, 0);
        return spans;
    }
    const float limit = gfx::num::fmax_nan(width, 1.0f) + 0.001f;
    // Three cells a character at most: below 2^24 every sum is exact.
    if (cell_metrics(font) && count < (std::size_t{1} << 22)) {
        wrap_chars_cells(chars, limit, *spans);
        return spans;
    }
    const float sep = char_width(U' ', font);
    std::size_t line_start = 0;
    float x = 0.0f;
    std::size_t l = 0;
    auto emit = [&](std::size_t a, std::size_t b) {
        spans->emplace_back(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b));
    };
    // Whether x plus the width of chars [from, to) passes the limit. With no negative or NaN
    // advance in the word every partial sum is at most the whole, so the walk may stop at the first
    // that passes: a long word then costs one line's characters per line, not all that remain.
    bool sane = true;
    auto passes = [&](float x0, std::size_t from, std::size_t to) {
        // A negative advance could bring the sum back under the limit, so the early exit is not
        // valid and the whole range is added up.
        if (!sane) return x0 + chars_width(chars, from, to, font) > limit;
        float run = 0.0f;
        for (std::size_t k = from; k < to; ++k) {
            run += char_width(chars[k], font);
            if (x0 + run > limit) return true;
        }
        return x0 + run > limit;
    };
    while (l < count) {
        std::size_t e = l;
        while (e < count && chars[e] != U' ') ++e;
        float u = 0.0f;
        sane = true;
        for (std::size_t k = l; k < e; ++k) {
            const float cw = char_width(chars[k], font);
            // A NaN advance fails this comparison too and so turns off the early exit for this
            // word.
            sane = sane && cw >= 0.0f;
            u += cw;
        }
        if (x > 0.0f && sep + x + u > limit) {
            emit(line_start, l - 1);
            line_start = l;
            x = 0.0f;
        }
        if (x > 0.0f) x = x + sep;
        while (l < e && passes(x, l, e)) {
            std::size_t i = 0;
            float run = 0.0f;
            while (l + i < e) {
                const float cw = char_width(chars[l + i], font);
                // The negated form ends the line on a NaN sum as well.
                if (!(x + run + cw <= limit)) break;
                run += cw;
                ++i;
            }
            if (i == 0) break;
            emit(line_start, l + i);
            l += i;
            line_start = l;
            x = 0.0f;
        }
        // The rest is added up anew instead of taking run off u, because float subtraction could
        // leave a slightly different width.
        x = x + chars_width(chars, l, e, font);
        l = e + 1;
    }
    emit(line_start, count);
    return spans;
}

}  // namespace

Metrics default_metrics() noexcept { return Metrics{&gfx::font::text_width, &gfx::font::char_advance}; }

// A null member selects the default function for that metric. The two stores are separate, so a
// thread measuring at the same time may see one new function and one old.
void set_metrics(Metrics m) noexcept {
    const Metrics d = default_metrics();
    g_text_width.store(m.text_width ? m.text_width : d.text_width, std::memory_order_relaxed);
    g_char_advance.store(m.char_advance ? m.char_advance : d.char_advance, std::memory_order_relaxed);
}

void set_terminal_metrics() noexcept { g_terminal.store(true, std::memory_order_relaxed); }
bool terminal_metrics() noexcept { return g_terminal.load(std::memory_order_relaxed); }

float text_width(std::string_view text, FontId font) {
    // Cell widths are summed on each call; only the proportional path uses the width cache.
    if (cell_metrics(font)) return static_cast<float>(cells_of(text));
    return cached_width(text, font);
}

// Does not look at cell_metrics, so it gives the font's advance even for font 0 or in terminal
// mode; char_width makes that choice.
float cached_char_advance(char32_t c, FontId font) {
    Caches& cs = caches();
    return cs.advance.lookup([&] { return filtered(raw_char_digest(c, font)); }, {}, 0, false,
                             [&] { return g_char_advance.load(std::memory_order_relaxed)(c, font); });
}

float char_width(char32_t c, FontId font) {
    if (cell_metrics(font)) return static_cast<float>(cells(c));
    return cached_char_advance(c, font);
}

// Returns the byte length of the longest prefix that fits. The proportional path searches the
// cached running sums, so repeated queries on one text do not walk it again.
std::size_t fit_prefix(std::string_view text, float width, FontId font) {
    if (cell_metrics(font)) {
        const auto budget = gfx::num::sat_cast<std::uint64_t>(gfx::num::fmax_nan(width, 0.0f));
        return cell_prefix(text, budget);
    }
    const float limit = width + 0.001f;
    // Edges store byte offsets in 32 bits, so longer text takes the plain walk below.
    if (text.size() < (std::size_t{1} << 32)) {
        const EdgesPtr edges = char_edges(text, font);
        // The search relies on sums that do not decrease. Advances 5, 6 and 5 give sums 5, 11 and
        // 16; width 12 passes two of them, and the second edge holds the byte offset to return.
        const auto it = std::partition_point(edges->begin(), edges->end(),
                                             [limit](const auto& e) { return e.second <= limit; });
        const auto c = static_cast<std::size_t>(it - edges->begin());
        if (c == edges->size()) return text.size();
        if (c == 0) return 0;
        return edges->at(c - 1).first;
    }
    float sum = 0.0f;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t before = i;
        sum += cached_char_advance(next_char(text, i), font);
        if (sum > limit) return before;
    }
    return text.size();
}

// The flag is true when bold was asked for but the font comes back unchanged, either in terminal
// mode or because no bold face is registered for it.
Face bold_face(FontId font, bool bold) {
    if (!bold) return {font, false};
    if (terminal_metrics()) return {font, true};
    if (auto f = gfx::font::bold_face_of(font)) return {*f, false};
    return {font, true};
}

// Follows the same three steps as bold_face, with the italic registration.
Face italic_face(FontId font, bool italic) {
    if (!italic) return {font, false};
    if (terminal_metrics()) return {font, true};
    if (auto f = gfx::font::italic_face_of(font)) return {*f, false};
    return {font, true};
}

// Unlike bold_face this ignores terminal mode, and an empty result tells the caller that no face
// is registered.
std::optional<FontId> registered_bold_face(FontId font) { return gfx::font::bold_face_of(font); }
std::optional<FontId> registered_italic_face(FontId font) { return gfx::font::italic_face_of(font); }

// The key uses the width as given, before the lower bound of 1 is applied, so two widths that wrap
// alike can have separate entries.
LinesPtr wrap_text(std::string_view text, float width, FontId font) {
    Caches& cs = caches();
    return cs.text_wrap.lookup([&] { return filtered(raw_string_digest(text, width, font)); }, text,
                               tail_of(width, font), digests_unfiltered(), [&]() -> LinesPtr {
        auto lines = std::make_shared<Lines>();
        const float w = gfx::num::fmax_nan(width, 1.0f);
        const bool cells = cell_metrics(font);
        // Newlines always break, and each piece adds at least one line, so empty text gives one
        // empty line.
        split_at(text, '\n', [&](std::string_view piece) {
            if (cells) {
                wrap_piece_cells(piece, w, *lines);
            } else {
                wrap_piece_prop(piece, w, font, *lines);
            }
        });
        return lines;
    });
}

SpansPtr wrap_chars(std::span<const char32_t> chars, float width, FontId font) {
    Caches& cs = caches();
    // On an equal digest, the code points, width and font are compared as well before cached spans
    // are returned.
    return cs.char_wrap.lookup([&] { return filtered(raw_chars_digest(chars, width, font)); }, bytes_of(chars),
                               tail_of(width, font), digests_unfiltered(), [&] { return compute_wrap_chars(chars, width, font); });
}

SpansPtr wrap_chars_cached(std::span<const char32_t> chars, float width, FontId font) {
    return wrap_chars(chars, width, font);
}

// Gives, for each character, the byte offset just past it and the running width up to there.
EdgesPtr char_edges(std::string_view text, FontId font) {
    Caches& cs = caches();
    return cs.edges.lookup([&] { return filtered(raw_string_digest(text, 0.0f, font)); }, text, tail_of(0.0f, font),
                           digests_unfiltered(), [&]() -> EdgesPtr {
        auto edges = std::make_shared<Edges>();
        float sum = 0.0f;
        for (std::size_t i = 0; i < text.size();) {
            // next_char moves i on first, so the offset stored is the character's end: "aé" gives
            // offsets 1 and 3.
            const char32_t c = next_char(text, i);
            sum += char_width(c, font);
            edges->emplace_back(static_cast<std::uint32_t>(std::min<std::size_t>(i, 0xFFFFFFFFu)), sum);
        }
        return edges;
    });
}

Extent text_extent(std::string_view text, FontId font, float scale) {
    float widest = 0.0f;
    std::size_t lines = 0;
    split_at(text, '\n', [&](std::string_view line) {
        // Only the width is scaled; the height is a plain line count. In cells, "ab\ncde" at scale
        // 2 gives 6 and 2, and empty text gives 0 and 1.
        widest = gfx::num::fmax_nan(widest, measure(line, font));
        ++lines;
    });
    return {widest * scale, static_cast<float>(lines)};
}

// Returns one more stop than there are characters, starting at 0: cell widths 1, 2 and 1 give 0,
// 1, 3 and 4.
std::vector<float> caret_stops(std::span<const char32_t> chars, FontId font) {
    std::vector<float> stops;
    stops.reserve(chars.size() + 1);
    float x = 0.0f;
    stops.push_back(x);
    // Whole cells below 2^24 are exact as floats: the integer sum gives the same stops.
    if (cell_metrics(font) && chars.size() < (std::size_t{1} << 22)) {
        std::uint32_t sum = 0;
        for (char32_t c : chars) {
            sum += cells(c);
            stops.push_back(static_cast<float>(sum));
        }
        return stops;
    }
    for (char32_t c : chars) {
        x = x + char_width(c, font);
        stops.push_back(x);
    }
    return stops;
}

// Finds the character index whose boundary lies nearest to width, switching at the middle of each
// character. With start 0 and advances of 2, a width of 3.5 passes the middle at 3 but not the one
// at 5, so the result is 2.
std::size_t fit_chars_after_ellipsis(std::span<const char32_t> chars, std::size_t start, float width,
                                     FontId font) {
    std::size_t first = 0;
    if (start > 0) {
        const float e = text_width("\u2026", font);
        // A position inside the ellipsis maps to start; otherwise its width is taken off and the
        // walk begins one character after start.
        if (width < e) return start;
        width = width - e;
        first = start + 1;
    }
    if (first >= chars.size()) return chars.size();
    float x = char_width(chars[first], font);
    if (width < x / 2.0f) return first;
    for (std::size_t j = first + 1; j < chars.size(); ++j) {
        const float c = char_width(chars[j], font);
        if (width < x + c / 2.0f) return j;
        x = x + c;
    }
    return chars.size();
}

std::size_t wrapped_row_count(std::string_view text, float width, FontId font) {
    std::size_t rows = 0;
    // Four units of the width are held back before wrapping, and narrow widths are raised to 1.
    const float w = gfx::num::fmax_nan(width - 4.0f, 1.0f);
    split_at(text, '\n', [&](std::string_view line) {
        const std::vector<char32_t> cps = code_points(line);
        // cps is gone after each piece, which is fine because the wrap cache compares against its
        // own copy of the bytes.
        rows += std::max<std::size_t>(1, wrap_chars_cached(cps, w, font)->size());
    });
    return rows;
}

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    code_points_into(text, out);
    return out;
}

void code_points_into(std::string_view text, std::vector<char32_t>& out) {
    // One slot per byte is an upper bound, since every character consumes at least one byte; "aé"
    // reserves 3 and is cut to 2 at the end. Earlier contents of out are replaced.
    out.resize(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    char32_t* o = out.data();
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        // ASCII is widened eight bytes at a time, a byte a character, without the decoder.
        if (i + 8 <= n) {
            std::uint64_t w;
            // Copying avoids an unaligned read, and the mask tests the top bit of all eight bytes
            // whatever the byte order.
            std::memcpy(&w, p + i, 8);
            if ((w & 0x8080808080808080ULL) == 0) {
                for (int k = 0; k < 8; ++k) o[k] = p[i + static_cast<std::size_t>(k)];
                o += 8;
                i += 8;
                continue;
            }
        }
        if (p[i] < 0x80) {
            *o++ = p[i++];
            continue;
        }
        *o++ = next_char(text, i);
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
}

// Affects the calling thread only; other threads keep their entries.
void clear_thread_caches() noexcept {
    Caches& c = caches();
    c.width.clear();
    c.advance.clear();
    c.edges.clear();
    c.text_wrap.clear();
    c.char_wrap.clear();
}

namespace {
// f has to return the same type for every cache, because the result type is deduced from all the
// returns together.
template <class F>
auto with_cache(CacheKind kind, F&& f) {
    Caches& c = caches();
    switch (kind) {
        case CacheKind::width: return f(c.width);
        case CacheKind::advance: return f(c.advance);
        case CacheKind::edges: return f(c.edges);
        case CacheKind::text_wrap: return f(c.text_wrap);
        // Leaves the switch for the final return, so every path returns a value even if kind is
        // outside the listed ones.
        case CacheKind::char_wrap: break;
    }
    return f(c.char_wrap);
}
}  // namespace

std::size_t cache_size(CacheKind kind) noexcept {
    return with_cache(kind, [](const auto& m) { return m.size(); });
}

// The digest must be in the form the cache stores, so with a filter installed it has to be the
// filtered one. Asking does not refresh the entry.
bool cache_contains(CacheKind kind, std::uint64_t digest) noexcept {
    return with_cache(kind, [digest](const auto& m) { return m.contains(digest); });
}

// Returns the digest before filtering. The width and edges caches key with width 0.0, so a query
// for them must pass that value.
std::uint64_t string_key(std::string_view text, float width, FontId font) noexcept {
    return raw_string_digest(text, width, font);
}
std::uint64_t chars_key(std::span<const char32_t> chars, float width, FontId font) noexcept {
    return raw_chars_digest(chars, width, font);
}
std::uint64_t char_key(char32_t c, FontId font) noexcept { return raw_char_digest(c, font); }

// Null removes the filter. Entries stored earlier keep their old digests, so caches should be
// cleared around a change.
void set_digest_filter(std::uint64_t (*filter)(std::uint64_t)) noexcept {
    g_digest_filter.store(filter, std::memory_order_relaxed);
}

}  // namespace ui::layout::text
