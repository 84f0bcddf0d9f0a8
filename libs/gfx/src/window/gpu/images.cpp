/*
 * Keeps the scene's bitmaps in one RGBA atlas texture and maps each bitmap id to its texture
 * coordinates. sync_atlas compares ids and generations with the last signature, lets place update
 * the allocator, and then uploads only new or changed bitmaps, or all of them into a new texture
 * when the atlas grew. When even the largest atlas cannot hold them, pack_fallback builds a
 * scaled-down atlas on the CPU and reset_to_packed makes the allocator agree with it. The
 * allocator, texture, signature and map in AtlasState describe the same atlas and have to change
 * together.
 */
#include "window/gpu/images.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

namespace gfx::window::gpu::images {

namespace {

// Tentative shelf packing from the saved cursor; nothing is recorded on failure.
bool shelf_pack(const ImageAtlas& a, std::span<const SizedId> items, std::vector<AtlasPlacement>& out,
                std::uint32_t& x, std::uint32_t& y, std::uint32_t& shelf) {
    // Works on copies of the cursor, which the caller stores back only after success, so a failed
    // try can be repeated at a larger size.
    x = a.cursor_x;
    y = a.shelf_y;
    shelf = a.shelf_h;
    out.clear();
    for (const auto& it : items) {
        if (it.w > a.width || it.h > a.height) return false;
        // The sum is made in 64 bits so that it cannot wrap. In an atlas 1024 wide with x at 1000,
        // an image 30 wide would end at 1030, so it opens a new shelf two pixels below the current
        // one.
        if (std::uint64_t{x} + it.w > a.width) {
            y = y + shelf + 2;
            x = 0;
            shelf = 0;
        }
        if (std::uint64_t{y} + it.h > a.height) return false;
        out.push_back({x, y, it.w, it.h});
        // The two-pixel gap separates neighbours, while an image may still end exactly at the
        // atlas edge.
        x = x + it.w + 2;
        shelf = std::max(shelf, it.h);
    }
    return true;
}

// Gives 2048 for 1500 and 1 for 0. Doubling stops once kMaxAtlas is reached, so a larger input
// gets a result below itself.
std::uint32_t pow2_at_least(std::uint32_t v) {
    std::uint32_t p = 1;
    while (p < v && p < kMaxAtlas) p <<= 1;
    return p;
}

}  // namespace

// First releases the images missing from the list, then serves new ones from released slots of the
// same size, and shelf-packs the rest, doubling the atlas until they fit. Images that stay keep
// their position, even when the atlas grows. On overflow the remaining images have no placement,
// and the caller has to replace the layout.
AtlasUpdate place(ImageAtlas& a, std::span<const SizedId> list) {
    AtlasUpdate up;
    std::unordered_set<std::uint64_t> present;
    for (const auto& it : list) present.insert(it.id);
    for (auto it = a.placements.begin(); it != a.placements.end();) {
        if (present.contains(it->first)) {
            ++it;
            continue;
        }
        const auto& p = it->second;
        // Released space is filed under its exact size, so a 64 x 32 hole serves only another 64 x
        // 32 image. When the table or a size's list is full, the hole is dropped and stays unused
        // until the layout is reset.
        const std::pair key{p.width, p.height};
        auto slot = a.free_slots.find(key);
        if (slot == a.free_slots.end() && a.free_slots.size() <= kMaxFreeSizes)
            slot = a.free_slots.emplace(key, std::vector<std::pair<std::uint32_t, std::uint32_t>>{}).first;
        if (slot != a.free_slots.end() && slot->second.size() < kMaxFreeOrigins) slot->second.emplace_back(p.x, p.y);
        it = a.placements.erase(it);
    }
    std::vector<SizedId> fresh;
    std::unordered_set<std::uint64_t> queued;
    // An id listed twice is queued once, with the size of its first entry.
    for (const auto& it : list)
        if (!a.placements.contains(it.id) && queued.insert(it.id).second) fresh.push_back(it);
    std::vector<SizedId> rest;
    for (const auto& it : fresh) {
        auto slot = a.free_slots.find({it.w, it.h});
        if (slot != a.free_slots.end() && !slot->second.empty()) {
            const auto [x, y] = slot->second.back();
            slot->second.pop_back();
            const AtlasPlacement p{x, y, it.w, it.h};
            a.placements[it.id] = p;
            up.placed.emplace_back(it.id, p);
        } else {
            rest.push_back(it);
        }
    }
    if (rest.empty()) return up;
    // A width of 0 marks an allocator that has not been used yet. Reporting a resize makes the
    // caller create the texture.
    if (a.width == 0) {
        a.width = a.height = 1024;
        up.resized = true;
    }
    std::vector<AtlasPlacement> out;
    std::uint32_t x = 0, y = 0, shelf = 0;
    while (!shelf_pack(a, rest, out, x, y, shelf)) {
        // Growth ends only when both sides are at the limit, since a packed fallback may have left
        // them unequal.
        if (a.width >= kMaxAtlas && a.height >= kMaxAtlas) {
            up.overflow = true;
            up.width = a.width;
            up.height = a.height;
            return up;
        }
        // The cursor is kept, so the new images continue after the old ones in the larger area.
        a.width = std::min(a.width * 2, kMaxAtlas);
        a.height = std::min(a.height * 2, kMaxAtlas);
        a.free_slots.clear();  // their space is not reused after a resize
        up.resized = true;
    }
    for (std::size_t i = 0; i < rest.size(); ++i) {
        a.placements[rest[i].id] = out[i];
        up.placed.emplace_back(rest[i].id, out[i]);
    }
    a.cursor_x = x;
    a.shelf_y = y;
    a.shelf_h = shelf;
    up.width = a.width;
    up.height = a.height;
    return up;
}

// Insets each rectangle by half a texel, so that linear filtering at the edges does not blend in
// the gap or a neighbour. An image at x = 0 and 64 wide in an atlas of 1024 runs from 0.5/1024 to
// 63.5/1024. Bitmaps without a placement get no entry.
AtlasMap atlas_map(std::span<const bitmap::Bitmap* const> bitmaps,
                   const std::unordered_map<std::uint64_t, AtlasPlacement>& placements, std::uint32_t width,
                   std::uint32_t height) {
    AtlasMap m;
    const float W = static_cast<float>(width), H = static_cast<float>(height);
    for (const auto* b : bitmaps) {
        auto it = placements.find(b->id);
        if (it == placements.end()) continue;
        const auto& p = it->second;
        m[b->id] = {(static_cast<float>(p.x) + 0.5f) / W, (static_cast<float>(p.y) + 0.5f) / H,
                    (static_cast<float>(p.x + p.width) - 0.5f) / W, (static_cast<float>(p.y + p.height) - 0.5f) / H};
    }
    return m;
}

// Packs all bitmaps at one common scale, halving it until they fit, so their relative sizes are
// kept. Each round starts again from the original sizes, and no side falls below one pixel.
PackedAtlas pack_fallback(std::span<const bitmap::Bitmap* const> bitmaps) {
    std::vector<const bitmap::Bitmap*> list;
    std::unordered_set<std::uint64_t> seen;
    for (const auto* b : bitmaps)
        if (seen.insert(b->id).second) list.push_back(b);
    PackedAtlas out;
    if (list.empty()) {
        // Four zero bytes are a single RGBA pixel, which gives an empty list some pixel data too.
        out.pixels.assign(4, 0);
        return out;
    }
    std::unordered_map<std::uint64_t, AtlasPlacement> placements;
    float s = 1.0f;
    for (;;) {
        struct Item {
            const bitmap::Bitmap* b;
            std::uint32_t w, h;
        };
        std::vector<Item> items;
        for (const auto* b : list)
            items.push_back({b, std::max(static_cast<std::uint32_t>(static_cast<float>(b->w) * s), 1u),
                             std::max(static_cast<std::uint32_t>(static_cast<float>(b->h) * s), 1u)});
        // The tallest go first, so the first image on a shelf sets its height and little space is
        // lost under the later ones. The stable sort keeps equal heights in list order, which
        // makes the layout repeatable.
        std::stable_sort(items.begin(), items.end(), [](const Item& l, const Item& r) { return l.h > r.h; });
        placements.clear();
        std::uint32_t x = 0, y = 0, shelf = 0;
        bool ok = true;
        for (const auto& it : items) {
            // An image 5000 wide fails at full scale and passes as 2500 in the next round. After
            // this check an image always fits the width of an empty shelf.
            if (it.w >= 4093 || it.h >= 4093) {
                ok = false;
                break;
            }
            if (x + it.w >= 4095) {
                y = y + shelf + 2;
                x = 0;
                shelf = 0;
            }
            if (y + it.h >= 4095) {
                ok = false;
                break;
            }
            placements[it.b->id] = {x, y, it.w, it.h};
            x = x + it.w + 2;
            shelf = std::max(shelf, it.h);
        }
        if (ok) break;
        s /= 2.0f;
    }
    std::uint32_t right = 0, bottom = 0;
    for (const auto& [id, p] : placements) {
        right = std::max(right, p.x + p.width);
        bottom = std::max(bottom, p.y + p.height);
    }
    out.width = pow2_at_least(right);
    out.height = pow2_at_least(bottom);
    out.pixels.assign(std::size_t{out.width} * out.height * 4, 0);
    std::vector<std::vector<std::uint8_t>> scratch;
    for (const auto* b : list) {
        const auto& p = placements.at(b->id);
        const std::pair<AtlasPlacement, const bitmap::Bitmap*> item{p, b};
        auto regions = renderer::texture::placement_regions(std::span(&item, 1), scratch);
        if (!regions) continue;  // NV12 never reaches the atlas; a bad byte count draws nothing
        const auto& r = regions->front();
        // Copied row by row because a row of the atlas is longer than a row of the image; the
        // untouched texels stay transparent.
        for (std::uint32_t row = 0; row < r.height; ++row)
            std::memcpy(out.pixels.data() + (std::size_t{r.y + row} * out.width + r.x) * 4,
                        r.bytes.data() + std::size_t{row} * r.width * 4, std::size_t{r.width} * 4);
        // Cleared only after the copy, since the region's bytes may be held in it.
        scratch.clear();
    }
    out.map = atlas_map(list, placements, out.width, out.height);
    return out;
}

// Recovers whole-pixel placements from the map by undoing the half-texel inset. With W = 1024,
// left = 66.5/1024 and right = 129.5/1024 give x = 66 and width = 129.5 + 0.5 - 66 = 64. The sides
// from pack_fallback are powers of two, so the floats come back exact and truncation loses
// nothing.
void reset_to_packed(ImageAtlas& a, const PackedAtlas& packed) {
    a.placements.clear();
    a.free_slots.clear();
    const float W = static_cast<float>(packed.width), H = static_cast<float>(packed.height);
    auto trunc = [](float v) { return v <= 0.0f ? 0u : static_cast<std::uint32_t>(v); };
    for (const auto& [id, r] : packed.map) {
        const float x = r.left * W - 0.5f, y = r.top * H - 0.5f;
        const std::uint32_t px = trunc(x), py = trunc(y);
        a.placements[id] = {px, py, trunc(r.right * W + 0.5f - static_cast<float>(px)),
                            trunc(r.bottom * H + 0.5f - static_cast<float>(py))};
    }
    a.width = packed.width;
    a.height = packed.height;
    a.cursor_x = 0;
    // The cursor sits at the bottom edge, so no further image fits as it stands: the next one
    // makes place grow the atlas or report overflow.
    a.shelf_y = packed.height;
    a.shelf_h = 0;
}

namespace {

namespace tx = renderer::texture;

// Swaps in a new atlas texture. The old one is destroyed only once no upload still
// writes it (the previous frame's fence already covers the draws that read it).
std::expected<void, std::string> replace_texture(AtlasState& st, const renderer::GpuDevice& dev,
                                                 tx::Uploads& uploads, tx::GpuTexture fresh, const BindTexture& bind) {
    // Takes charge of fresh: if the wait fails it is destroyed here, and the old texture stays in
    // use.
    if (auto w = tx::wait_uploads(dev, uploads); !w) {
        tx::destroy_texture(dev, fresh);
        return w;
    }
    if (st.texture.image) tx::destroy_texture(dev, st.texture);
    st.texture = fresh;
    if (bind) bind(st.texture);
    return {};
}

// The from argument is the layout the texture is in now. UNDEFINED lets Vulkan discard the old
// contents, so it suits only a texture whose contents are not needed.
std::expected<void, std::string> upload(const renderer::GpuDevice& dev, tx::Uploads& uploads, const tx::GpuTexture& t,
                                        const std::vector<std::pair<AtlasPlacement, const bitmap::Bitmap*>>& items,
                                        VkImageLayout from) {
    if (items.empty()) return {};
    std::vector<std::vector<std::uint8_t>> scratch;
    auto regions = tx::placement_regions(items, scratch);
    if (!regions) return std::unexpected(regions.error());
    return tx::upload_regions(uploads, dev, t, *regions, from);
}

}  // namespace

std::expected<void, std::string> sync_atlas(AtlasState& st, const renderer::GpuDevice& dev, tx::Uploads& uploads,
                                            std::span<const bitmap::Bitmap* const> bitmaps, const BindTexture& bind) {
    // With no bitmaps the placements are released, but the texture and the atlas size are kept for
    // later frames.
    if (bitmaps.empty()) {
        if (st.signature.empty()) return {};
        st.signature.clear();
        st.map.clear();
        place(st.allocator, {});
        return {};
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sig;
    for (const auto* b : bitmaps) sig.emplace_back(b->id, b->generation);
    // Sorted, so that drawing the same bitmaps in another order does not count as a change.
    std::sort(sig.begin(), sig.end());
    if (sig == st.signature) return {};

    std::vector<SizedId> list;
    for (const auto* b : bitmaps) list.push_back({b->id, b->w, b->h});
    const auto up = place(st.allocator, list);

    if (up.overflow) {
        auto packed = pack_fallback(bitmaps);
        auto t = tx::create_texture_with_data(dev, packed.width, packed.height, packed.pixels, VK_FORMAT_R8G8B8A8_UNORM,
                                              VK_FILTER_LINEAR);
        if (!t) return std::unexpected(t.error());
        if (auto r = replace_texture(st, dev, uploads, *t, bind); !r) return r;
        st.signature = std::move(sig);
        // Copied rather than moved, because reset_to_packed still reads the map on the next line.
        st.map = packed.map;
        reset_to_packed(st.allocator, packed);
        return {};
    }

    std::vector<std::pair<AtlasPlacement, const bitmap::Bitmap*>> items;
    std::unordered_set<std::uint64_t> queued;
    // Also after a failed frame left no texture: build it whole.
    if (up.resized || !st.texture.image) {
        auto t = tx::create_texture(dev, st.allocator.width, st.allocator.height, VK_FORMAT_R8G8B8A8_UNORM,
                                    VK_FILTER_LINEAR);
        if (!t) return std::unexpected(t.error());
        if (auto r = replace_texture(st, dev, uploads, *t, bind); !r) return r;
        // The new texture has no contents yet, so every placed bitmap is uploaded, including those
        // whose placement did not change.
        for (const auto* b : bitmaps) {
            auto it = st.allocator.placements.find(b->id);
            if (it != st.allocator.placements.end() && queued.insert(b->id).second) items.emplace_back(it->second, b);
        }
        if (auto r = upload(dev, uploads, st.texture, items, VK_IMAGE_LAYOUT_UNDEFINED); !r) return r;
    } else {
        std::unordered_set<std::uint64_t> fresh;
        for (const auto& [id, p] : up.placed) fresh.insert(id);
        std::unordered_map<std::uint64_t, std::uint64_t> before;
        for (const auto& [id, gen] : st.signature) before[id] = gen;
        for (const auto* b : bitmaps) {
            auto it = st.allocator.placements.find(b->id);
            if (it == st.allocator.placements.end() || queued.contains(b->id)) continue;
            auto old = before.find(b->id);
            // A bitmap that kept its place but has a new generation, such as id 7 going from 1 to
            // 2, is uploaded again over the same rectangle.
            const bool changed = !fresh.contains(b->id) && old != before.end() && old->second != b->generation;
            if (fresh.contains(b->id) || changed) {
                queued.insert(b->id);
                items.emplace_back(it->second, b);
            }
        }
        // Starting from the sampled layout keeps the rest of the texture, so only the listed
        // rectangles are rewritten.
        if (auto r = upload(dev, uploads, st.texture, items, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL); !r) return r;
    }
    st.signature = std::move(sig);
    st.map = atlas_map(bitmaps, st.allocator.placements, st.allocator.width, st.allocator.height);
    return {};
}

}  // namespace gfx::window::gpu::images
