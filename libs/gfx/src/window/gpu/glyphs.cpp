/*
 * Collects the glyphs a scene's text needs and keeps one single-channel atlas texture for them,
 * cell-font glyphs on top and proportional glyphs below. A frame's text becomes a request list,
 * plan_glyph_atlas compares it with the current record and picks the new lists, and
 * update_glyph_atlas rasterises those and replaces texture and record together. The planner
 * measures candidate lists by replaying the packing rules, so the two height functions have to
 * stay in step with the atlas builders. A rebuild redoes the whole atlas, which is why the plan
 * first looks for reasons to do nothing.
 */
#include "window/gpu/glyphs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include "font/chars.hpp"
#include "gfx/numeric.hpp"

namespace gfx::window::gpu {

using font::prop::GlyphKey;
using font::prop::PropKey;

namespace {

// Process-wide, so the height-limit message is printed once however many atlases reach the limit.
std::atomic<bool> g_limit_warned{false};

// Borrows the GlyphKey hash with its last field fixed at 0. It feeds in the same five fields that
// KeyEq compares, so equal keys hash alike.
struct KeyHash {
    std::size_t operator()(const PropKey& k) const noexcept {
        return font::prop::GlyphKeyHash{}(GlyphKey{k.character, k.bold, k.italic, k.font, k.scale, 0});
    }
};
struct KeyEq {
    bool operator()(const PropKey& a, const PropKey& b) const noexcept {
        return a.character == b.character && a.bold == b.bold && a.italic == b.italic && a.font == b.font &&
               a.scale == b.scale;
    }
};
using KeySet = std::unordered_set<PropKey, KeyHash, KeyEq>;

bool printable_ascii(char32_t c) { return c >= 0x20 && c <= 0x7E; }

// Mono atlas height after each prefix of chars: heights[i] for the first i characters.
std::vector<std::uint64_t> mono_heights(const std::vector<char32_t>& chars, std::uint32_t q) {
    std::vector<std::uint64_t> out;
    out.reserve(chars.size() + 1);
    // One cell is taken from the start, so an empty list still measures one row of 16 * q pixels.
    std::uint32_t next = 1;
    std::unordered_set<char32_t> seen;
    auto height = [&] { return std::uint64_t{16} * q * std::max<std::uint32_t>(1, (next + 31) / 32); };
    out.push_back(height());
    for (char32_t c : chars) {
        if (seen.insert(c).second) {
            const std::uint32_t k = font::cell_width(c);
            // A glyph may not straddle two rows: with next at 31, a two-cell glyph would need 33
            // columns, so it starts at 32 and next becomes 34. That makes two rows, or 128 pixels
            // at q = 4.
            if ((next % 32) + k > 32) next = (next / 32 + 1) * 32;
            next += k;
        }
        // Pushed for repeated characters too, so that the index stays equal to the number of list
        // entries taken.
        out.push_back(height());
    }
    return out;
}

// Proportional block height after each prefix of keys, packed as build_prop_atlas packs them.
std::vector<std::uint64_t> prop_heights(const std::vector<PropKey>& keys, std::uint32_t q, std::uint32_t a) {
    std::vector<std::uint64_t> out;
    out.reserve(keys.size() + 1);
    std::uint64_t x = 0, y = 0, hs = 0;
    bool any = false;
    out.push_back(0);
    for (const PropKey& k : keys) {
        // Keys store the scale in eighths, so 12 is turned back into 1.5 before eighths() is
        // applied again.
        const std::uint16_t e = font::prop::eighths(static_cast<float>(k.scale) * 0.125f);
        for (std::uint32_t p = 0; p < 4; ++p) {
            const auto g = font::prop::glyph(k.character, k.font, q, k.bold != 0, k.italic != 0, p, e);
            if (g.width == 0 || g.height == 0) continue;
            // One pixel stays free after each glyph: in a row 256 wide with x at 250, a glyph 10
            // wide would end at 261 and so opens a new shelf.
            if (x + g.width + 1 > a) {
                x = 0;
                y = y + hs + 1;
                hs = 0;
            }
            if (g.width + 1 > a) continue;
            hs = std::max<std::uint64_t>(hs, g.height);
            any = true;
            x = x + g.width + 1;
        }
        // Stays 0 until some glyph has pixels, so keys that rasterise to nothing add no height.
        out.push_back(any ? y + hs + 1 : 0);
    }
    return out;
}

}  // namespace

// The one mapping of a text scale to eighths, shared with the quad tessellator's lookups: a key
// requested under one value and looked up under another would never be found (NaN included).
std::uint16_t scale_key(float s) noexcept { return font::prop::eighths(s); }

// Walks the Text commands in scene order. Font 0 goes to the character list, where style and scale
// play no part; other fonts go to the key list, where the same character counts again for each
// style, font and scale.
GlyphRequests glyph_requests(const scene::Scene& scene) {
    GlyphRequests out;
    std::unordered_set<char32_t> seen_chars;
    KeySet seen_keys;
    for (const auto& c : scene.commands) {
        const auto* t = c.get<scene::cmd::Text>();
        if (!t) continue;
        const std::uint16_t key = t->font == 0 ? 0 : scale_key(t->scale);
        font::detail::for_each_char(t->text, [&](char32_t ch) {
            if (ch == U' ') return;
            if (t->font == 0) {
                if (seen_chars.insert(ch).second) out.chars.push_back(ch);
                return;
            }
            const PropKey k{ch, static_cast<std::uint8_t>(t->bold), static_cast<std::uint8_t>(t->italic), t->font, key};
            if (seen_keys.insert(k).second) out.keys.push_back(k);
        });
    }
    return out;
}

std::uint64_t atlas_height(const std::vector<char32_t>& chars, const std::vector<PropKey>& keys, std::uint32_t q) {
    return mono_heights(chars, q).back() + prop_heights(keys, q, 64 * q).back();
}

// Order counts: the same glyphs first met in another order compare unequal, which at worst costs
// one more rebuild while a cut is active.
bool operator==(const GlyphRequests& a, const GlyphRequests& b) noexcept {
    return a.chars == b.chars && std::equal(a.keys.begin(), a.keys.end(), b.keys.begin(), b.keys.end(), KeyEq{});
}

// Works in stages: return unchanged if nothing is missing, else append the new entries to the
// current lists, fall back to this frame's requests when a count cap is passed, and trim to the
// height limit last.
AtlasPlan plan_glyph_atlas(const GlyphAtlas& current, std::uint32_t q, const GlyphRequests& requests,
                           std::uint32_t max_height, const AtlasCut& cut) {
    AtlasPlan plan;
    std::vector<char32_t> new_chars;
    for (char32_t c : requests.chars)
        if (!current.slots.slots.contains(c)) new_chars.push_back(c);
    // Keys are known by the list, not by the map: a glyph that rasterises to nothing has no
    // map entry and would otherwise rebuild the atlas on every frame that shows it.
    KeySet known(current.keys.begin(), current.keys.end());
    std::vector<PropKey> new_keys;
    for (const PropKey& k : requests.keys)
        if (!known.contains(k)) new_keys.push_back(k);
    if (q == current.q && new_chars.empty() && new_keys.empty()) return plan;
    // Without this, requests that were left out would look new on every frame and rebuild the same
    // atlas each time.
    if (cut.active && q == current.q && q == cut.q && requests == cut.requests) return plan;
    plan.changed = true;

    // Printable ASCII comes first, so a cut at the cap or at the height limit drops the frame's
    // other characters before it.
    auto fresh_chars = [&] {
        std::vector<char32_t> out = font::printable_ascii();
        for (char32_t c : requests.chars)
            if (!printable_ascii(c)) out.push_back(c);
        if (out.size() > kMaxAtlasChars) out.resize(kMaxAtlasChars);
        return out;
    };
    auto fresh_keys = [&] {
        std::vector<PropKey> out = requests.keys;
        if (out.size() > kMaxAtlasKeys) out.resize(kMaxAtlasKeys);
        return out;
    };

    // Appending keeps glyphs of earlier frames, so text that comes and goes needs no rebuild. Past
    // the cap that history is dropped and the list starts over from the current frame.
    if (current.chars.size() + new_chars.size() > kMaxAtlasChars) {
        plan.chars = fresh_chars();
    } else {
        plan.chars = current.chars;
        plan.chars.insert(plan.chars.end(), new_chars.begin(), new_chars.end());
    }
    plan.keys = current.keys;
    plan.keys.insert(plan.keys.end(), new_keys.begin(), new_keys.end());
    if (plan.keys.size() > kMaxAtlasKeys) plan.keys = fresh_keys();

    // Whether the chosen lists leave out some of the frame's requests.
    auto note_cuts = [&] {
        const std::unordered_set<char32_t> chars(plan.chars.begin(), plan.chars.end());
        const KeySet keys(plan.keys.begin(), plan.keys.end());
        plan.cut = std::any_of(requests.chars.begin(), requests.chars.end(),
                               [&](char32_t c) { return !chars.contains(c); }) ||
                   std::any_of(requests.keys.begin(), requests.keys.end(),
                               [&](const PropKey& k) { return !keys.contains(k); });
        return plan;
    };
    // A max_height of 0 means no height limit.
    if (max_height == 0) return note_cuts();
    if (atlas_height(plan.chars, plan.keys, q) <= max_height) return note_cuts();
    // Too tall for one texture: start over from this frame's needs, then keep what fits.
    plan.chars = fresh_chars();
    plan.keys = fresh_keys();
    const auto mh = mono_heights(plan.chars, q);
    const auto ph = prop_heights(plan.keys, q, 64 * q);
    if (mh.back() + ph.back() <= max_height) return note_cuts();
    plan.limited = true;
    // Entry nc + 1 is the height with one more character, so the loop stops at the longest prefix
    // that fits. Characters are served first and keys get only the height that remains.
    std::size_t nc = 0;
    while (nc < plan.chars.size() && mh[nc + 1] <= max_height) ++nc;
    plan.chars.resize(nc);
    // The min keeps the unsigned subtraction from wrapping when even the single row of an empty
    // list is taller than max_height; room is then 0.
    const std::uint64_t room = max_height - std::min<std::uint64_t>(mh[nc], max_height);
    std::size_t nk = 0;
    while (nk < plan.keys.size() && ph[nk + 1] <= room) ++nk;
    plan.keys.resize(nk);
    return note_cuts();
}

// The proportional block is built at the mono atlas's width, so appending its bytes simply adds
// rows below. The slots are assigned before chars is moved into the record.
BuiltAtlas build_glyph_atlas(std::vector<char32_t> chars, std::vector<PropKey> keys, std::uint32_t q) {
    BuiltAtlas b;
    font::MonoAtlas mono = font::build_mono_atlas(chars, q);
    font::prop::PropAtlas prop = font::prop::build_prop_atlas(keys, q, mono.width, mono.height);
    b.pixels = std::move(mono.pixels);
    b.pixels.insert(b.pixels.end(), prop.pixels.begin(), prop.pixels.end());
    b.record.slots = font::assign_mono_slots(chars);
    b.record.chars = std::move(chars);
    b.record.keys = std::move(keys);
    b.record.prop = std::move(prop.map);
    b.record.cells_per_row = mono.cells_per_row;
    b.record.rows = mono.rows;
    b.record.width = mono.width;
    b.record.height = mono.height + prop.height;
    b.record.q = q;
    return b;
}

// Plans, rasterises and uploads before it touches the state, so an error return leaves the old
// texture and record in use together. When the plan reports no change, bind is not called.
std::expected<void, std::string> update_glyph_atlas(
    GlyphAtlasState& state, const renderer::GpuDevice& dev, std::uint32_t q, const GlyphRequests& requests,
    const std::function<void(const renderer::texture::GpuTexture&)>& bind) {
    AtlasPlan plan = plan_glyph_atlas(state.record, q, requests, dev.max_image_dimension, state.cut);
    if (!plan.changed) return {};
    // The exchange is reached only for a limited plan, so other rebuilds do not use up the one
    // message.
    if (plan.limited && !g_limit_warned.exchange(true))
        std::fputs(fmt::format("gfx: glyph atlas limit {} px reached \u2014 some text is not drawn\n",
                               dev.max_image_dimension)
                       .c_str(),
                   stderr);
    const bool debug = std::getenv("GFX_DEBUG_STARTUP") != nullptr;
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    const std::size_t nchars = plan.chars.size(), nkeys = plan.keys.size();
    font::MonoAtlas mono = font::build_mono_atlas(plan.chars, q);
    const auto t1 = clock::now();
    font::prop::PropAtlas prop = font::prop::build_prop_atlas(plan.keys, q, mono.width, mono.height);
    const auto t2 = clock::now();
    std::vector<std::uint8_t> bytes = std::move(mono.pixels);
    bytes.insert(bytes.end(), prop.pixels.begin(), prop.pixels.end());
    const std::uint32_t height = mono.height + prop.height;
    auto tex = renderer::texture::create_texture_with_data(dev, mono.width, height, bytes, VK_FORMAT_R8_UNORM,
                                                           VK_FILTER_LINEAR);
    if (!tex) return std::unexpected(tex.error());
    if (debug) {
        auto ms = [](clock::duration d) {
            return static_cast<float>(std::chrono::duration<double, std::milli>(d).count());
        };
        // The upload figure also covers joining the two pixel blocks, because t2 is taken before
        // that.
        std::fputs(fmt::format("gfx-startup: atlas: mono {:.1f}ms ({} glyphs), prop {:.1f}ms ({} keys), upload "
                               "{:.1f}ms\n",
                               ms(t1 - t0), nchars, ms(t2 - t1), nkeys, ms(clock::now() - t2))
                       .c_str(),
                   stderr);
    }
    // The new texture exists by now. Vulkan requires that submitted commands reading the old image
    // have finished before it is destroyed.
    renderer::texture::destroy_texture(dev, state.texture);
    state.texture = *tex;
    GlyphAtlas& r = state.record;
    r.slots = font::assign_mono_slots(plan.chars);
    r.chars = std::move(plan.chars);
    r.keys = std::move(plan.keys);
    r.prop = std::move(prop.map);
    r.cells_per_row = mono.cells_per_row;
    r.rows = mono.rows;
    r.width = mono.width;
    r.height = height;
    r.q = q;
    // Remembers the requests only if some were left out; a complete rebuild clears the memory, so
    // the next plan is not held back by it.
    state.cut = plan.cut ? AtlasCut{true, q, requests} : AtlasCut{};
    ++state.rebuilds;
    if (bind) bind(state.texture);
    return {};
}

}  // namespace gfx::window::gpu
