#include "pixorafe/state/cache/tile_cache.hpp"

#include <algorithm>

#include "pixorafe/ingest/thumbhash.hpp"
#include "pixorafe/state/queries.hpp"

namespace pixorafe::state::cache {

namespace {

// Removes the entry with the smallest last use; its key is handed back.
template <typename Map>
std::optional<std::string> evict_oldest(Map& map) {
    auto oldest = map.end();
    for (auto it = map.begin(); it != map.end(); ++it)
        if (oldest == map.end() || it->second.last_use < oldest->second.last_use) oldest = it;
    if (oldest == map.end()) return std::nullopt;
    std::string key = oldest->first;
    map.erase(oldest);
    return key;
}

template <typename Map>
void store(Map& map, std::string_view key, Bitmap bitmap, std::uint64_t clock) {
    auto it = map.find(key);
    if (it != map.end()) it->second = {std::move(bitmap), clock};
    else map.emplace(std::string(key), TileEntry{std::move(bitmap), clock});
}

}  // namespace

TileCache TileCache::with_capacity(std::uint64_t capacity) {
    TileCache c;
    c.capacity = std::max(capacity, MIN_CAPACITY);
    return c;
}

Bitmap static_tile() {
    std::vector<std::uint8_t> px(8 * 8 * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = 0x30;
        px[i + 1] = 0x30;
        px[i + 2] = 0x34;
        px[i + 3] = 0xff;
    }
    // Fixed size and byte count: this cannot fail.
    return *Bitmap::from_rgba(8, 8, std::move(px), true);
}

std::optional<Bitmap> placeholder_tile(std::string_view placehash) {
    auto bytes = decode_hex(placehash);
    if (!bytes) return std::nullopt;
    auto picture = ingest::thumbhash::thumbhash_to_rgba(*bytes);
    if (!picture) return std::nullopt;
    for (std::size_t i = 3; i < picture->rgba.size(); i += 4) picture->rgba[i] = 0xff;
    auto bitmap = Bitmap::from_rgba(picture->width, picture->height, std::move(picture->rgba), true);
    if (!bitmap) return std::nullopt;
    return std::move(*bitmap);
}

Bitmap TileCache::get(std::string_view key, std::string_view placeholder, std::optional<std::string_view> hash) {
    ++clock;
    if (hash && !loaded_thumbs.contains(key) && !requested_thumbs.contains(key)) {
        requested_thumbs.emplace(key);
        requests.push_back({std::string(key), std::string(*hash), false});
    }
    if (auto it = thumbs.find(key); it != thumbs.end()) {
        it->second.last_use = clock;
        return it->second.bitmap;
    }
    auto tile = placeholder_tile(placeholder);
    Bitmap bitmap = tile ? std::move(*tile) : static_tile();
    insert(key, bitmap);
    return bitmap;
}

std::optional<Bitmap> TileCache::lookup(std::string_view key, std::optional<std::string_view> hash) {
    ++clock;
    if (auto it = previews.find(key); it != previews.end()) {
        it->second.last_use = clock;
        return it->second.bitmap;
    }
    if (hash && !requested_previews.contains(key)) {
        requested_previews.emplace(key);
        requests.push_back({std::string(key), std::string(*hash), true});
    }
    return std::nullopt;
}

void TileCache::insert(std::string_view key, Bitmap bitmap) {
    if (thumbs.size() >= capacity) {
        if (auto gone = evict_oldest(thumbs)) {
            loaded_thumbs.erase(*gone);
            requested_thumbs.erase(*gone);
        }
    }
    store(thumbs, key, std::move(bitmap), clock);
}

void TileCache::insert_thumb(std::string_view key, Bitmap bitmap) {
    loaded_thumbs.emplace(key);
    insert(key, std::move(bitmap));
}

void TileCache::insert_preview(std::string_view key, Bitmap bitmap) {
    if (previews.size() >= MAX_PREVIEWS) {
        if (auto gone = evict_oldest(previews)) requested_previews.erase(*gone);
    }
    store(previews, key, std::move(bitmap), clock);
}

void TileCache::clear() {
    thumbs.clear();
    loaded_thumbs.clear();
    requested_thumbs.clear();
    previews.clear();
    requested_previews.clear();
    requests.clear();
}

std::vector<TileRequest> TileCache::take_requests() { return std::exchange(requests, {}); }

}  // namespace pixorafe::state::cache
