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
    x = a.cursor_x;
    y = a.shelf_y;
    shelf = a.shelf_h;
    out.clear();
    for (const auto& it : items) {
        if (it.w > a.width || it.h > a.height) return false;
        if (std::uint64_t{x} + it.w > a.width) {
            y = y + shelf + 2;
            x = 0;
            shelf = 0;
        }
        if (std::uint64_t{y} + it.h > a.height) return false;
        out.push_back({x, y, it.w, it.h});
        x = x + it.w + 2;
        shelf = std::max(shelf, it.h);
    }
    return true;
}

std::uint32_t pow2_at_least(std::uint32_t v) {
    std::uint32_t p = 1;
    while (p < v && p < kMaxAtlas) p <<= 1;
    return p;
}

}  // namespace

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
        const std::pair key{p.width, p.height};
        auto slot = a.free_slots.find(key);
        if (slot == a.free_slots.end() && a.free_slots.size() <= kMaxFreeSizes)
            slot = a.free_slots.emplace(key, std::vector<std::pair<std::uint32_t, std::uint32_t>>{}).first;
        if (slot != a.free_slots.end() && slot->second.size() < kMaxFreeOrigins) slot->second.emplace_back(p.x, p.y);
        it = a.placements.erase(it);
    }
    std::vector<SizedId> fresh;
    std::unordered_set<std::uint64_t> queued;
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
    if (a.width == 0) {
        a.width = a.height = 1024;
        up.resized = true;
    }
    std::vector<AtlasPlacement> out;
    std::uint32_t x = 0, y = 0, shelf = 0;
    while (!shelf_pack(a, rest, out, x, y, shelf)) {
        if (a.width >= kMaxAtlas && a.height >= kMaxAtlas) {
            up.overflow = true;
            up.width = a.width;
            up.height = a.height;
            return up;
        }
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

PackedAtlas pack_fallback(std::span<const bitmap::Bitmap* const> bitmaps) {
    std::vector<const bitmap::Bitmap*> list;
    std::unordered_set<std::uint64_t> seen;
    for (const auto* b : bitmaps)
        if (seen.insert(b->id).second) list.push_back(b);
    PackedAtlas out;
    if (list.empty()) {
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
        std::stable_sort(items.begin(), items.end(), [](const Item& l, const Item& r) { return l.h > r.h; });
        placements.clear();
        std::uint32_t x = 0, y = 0, shelf = 0;
        bool ok = true;
        for (const auto& it : items) {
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
        for (std::uint32_t row = 0; row < r.height; ++row)
            std::memcpy(out.pixels.data() + (std::size_t{r.y + row} * out.width + r.x) * 4,
                        r.bytes.data() + std::size_t{row} * r.width * 4, std::size_t{r.width} * 4);
        scratch.clear();
    }
    out.map = atlas_map(list, placements, out.width, out.height);
    return out;
}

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
    a.shelf_y = packed.height;
    a.shelf_h = 0;
}

}  // namespace gfx::window::gpu::images
