#include "pixorafe/state/cache/tile_cache.hpp"

#include <algorithm>

#include "pixorafe/ingest/thumbhash.hpp"
#include "pixorafe/state/queries.hpp"

namespace pixorafe::state::cache {

namespace {

// Removes the thumbnail with the smallest last use; its key is handed back.
std::optional<std::string> evict_oldest(EntryMap& map, EvictionOrder& order) {
    for (;;) {
        while (order.next < order.oldest_first.size()) {
            auto& [stamp, key] = order.oldest_first[order.next++];
            auto it = map.find(key);
            // Gone, or used since the list was taken: not the oldest.
            if (it == map.end() || it->second.last_use != stamp) continue;
            map.erase(it);
            return std::move(key);
        }
        if (map.empty()) return std::nullopt;
        order.oldest_first.clear();
        order.next = 0;
        order.oldest_first.reserve(map.size());
        for (const auto& [key, entry] : map) order.oldest_first.emplace_back(entry.last_use, key);
        std::sort(order.oldest_first.begin(), order.oldest_first.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
    }
}

// The previews are at most six: a look over all of them finds the oldest.
std::optional<std::string> evict_oldest(EntryMap& map) {
    auto oldest = std::min_element(map.begin(), map.end(),
                                   [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; });
    if (oldest == map.end()) return std::nullopt;
    std::string key = oldest->first;
    map.erase(oldest);
    return key;
}

void store(EntryMap& map, std::string_view key, Bitmap bitmap, std::uint64_t clock) {
    if (auto it = map.find(key); it != map.end()) {
        it->second.bitmap = std::move(bitmap);
        it->second.last_use = clock;
        return;
    }
    map.emplace(std::string(key), TileEntry{std::move(bitmap), clock, false});
}

// Whether a key that failed before may be asked for now; a passed back-off stays for the next
// failure to double.
template <typename Map>
bool may_ask(const Map& backoff, std::string_view key, std::chrono::steady_clock::time_point now) {
    auto it = backoff.find(key);
    return it == backoff.end() || now >= it->second.retry_at;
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

Bitmap TileCache::get_missing(EntryMap::iterator it, std::string_view key, std::string_view placeholder,
                              std::optional<std::string_view> hash) {
    if (hash && !loaded_thumbs.contains(key) && !requested_thumbs.contains(key) && may_ask(thumb_backoff, key, now)) {
        requested_thumbs.emplace(key);
        requests.push_back({std::string(key), std::string(*hash), false});
    }
    if (it != thumbs.end()) {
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
    if (hash && !requested_previews.contains(key) && may_ask(preview_backoff, key, now)) {
        requested_previews.emplace(key);
        requests.push_back({std::string(key), std::string(*hash), true});
    }
    return std::nullopt;
}

void TileCache::insert(std::string_view key, Bitmap bitmap) {
    if (thumbs.size() >= capacity) {
        if (auto gone = evict_oldest(thumbs, thumb_order)) {
            hit_memo.forget();
            loaded_thumbs.erase(*gone);
            requested_thumbs.erase(*gone);
        }
    }
    store(thumbs, key, std::move(bitmap), clock);
}

void TileCache::insert_thumb(std::string_view key, Bitmap bitmap) {
    thumb_backoff.erase(std::string(key));
    loaded_thumbs.emplace(key);
    insert(key, std::move(bitmap));
    // Storing into a full cache may have evicted this very key's temporary picture, and the key
    // with it: then the entry stored is not counted as loaded.
    if (auto it = thumbs.find(key); it != thumbs.end()) it->second.loaded = loaded_thumbs.contains(key);
}

void TileCache::insert_preview(std::string_view key, Bitmap bitmap) {
    if (previews.size() >= MAX_PREVIEWS) {
        if (auto gone = evict_oldest(previews)) requested_previews.erase(*gone);
    }
    preview_backoff.erase(std::string(key));
    store(previews, key, std::move(bitmap), clock);
}

void TileCache::load_failed(std::string_view key, bool preview, std::chrono::steady_clock::time_point at) {
    auto& backoff = preview ? preview_backoff : thumb_backoff;
    // One record per failed key of a library of any size would grow without end while it is
    // scrolled offline: the cache keeps as many as it keeps pictures, giving up the one due
    // first (the tile failed longest ago, most likely out of view).
    if (backoff.size() >= capacity && !backoff.contains(key)) {
        auto due = std::min_element(backoff.begin(), backoff.end(), [](const auto& a, const auto& b) {
            return a.second.retry_at < b.second.retry_at;
        });
        if (due != backoff.end()) backoff.erase(due);
    }
    auto [it, fresh] = backoff.try_emplace(std::string(key), Backoff{at, FIRST_RETRY});
    if (!fresh) it->second.wait = std::min(it->second.wait * 2, LAST_RETRY);
    it->second.retry_at = at + it->second.wait;
    release(key, preview);
}

void TileCache::release(std::string_view key, bool preview) {
    if (preview) {
        if (auto it = requested_previews.find(key); it != requested_previews.end()) requested_previews.erase(it);
    } else if (auto it = requested_thumbs.find(key); it != requested_thumbs.end()) {
        requested_thumbs.erase(it);
    }
}

void TileCache::clear() {
    thumbs.clear();
    hit_memo.forget();
    loaded_thumbs.clear();
    requested_thumbs.clear();
    previews.clear();
    requested_previews.clear();
    requests.clear();
    thumb_order = {};
    thumb_backoff.clear();
    preview_backoff.clear();
}

std::vector<TileRequest> TileCache::take_requests() { return std::exchange(requests, {}); }

std::vector<std::string> TileCache::use_order() const {
    std::vector<std::pair<std::uint64_t, const std::string*>> by_use;
    by_use.reserve(thumbs.size());
    for (const auto& [key, entry] : thumbs) by_use.emplace_back(entry.last_use, &key);
    std::sort(by_use.begin(), by_use.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> keys;
    keys.reserve(by_use.size());
    for (const auto& [use, key] : by_use) keys.push_back(*key);
    return keys;
}

}  // namespace pixorafe::state::cache
