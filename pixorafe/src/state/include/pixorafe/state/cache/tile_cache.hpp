#pragma once
// The screens' cache of thumbnail and preview bitmaps by a key the screens choose. A miss is
// answered at once with a temporary picture (the item's ThumbHash placeholder, else a plain dark
// tile) and queues one load request per key; the App hands the requests to the tile loaders and
// stores what they bring back. Used on the UI thread only.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gfx/bitmap/bitmap.hpp"

namespace pixorafe::state::cache {

using gfx::bitmap::Bitmap;

// One load request.
struct TileRequest {
    std::string key;   // where the result is stored
    std::string hash;  // content hash of the blob
    bool preview = false;  // class "preview" into the previews, else "thumb" into the thumbnails

    friend bool operator==(const TileRequest&, const TileRequest&) = default;
};

struct TileEntry {
    Bitmap bitmap;
    std::uint64_t last_use = 0;  // `clock` when stored or last handed out
    bool loaded = false;         // the key is in `loaded_thumbs`: a hit needs no set lookups
};

// A key whose load failed: asked again from `retry_at` on, then after twice the wait.
struct Backoff {
    std::chrono::steady_clock::time_point retry_at;
    std::chrono::milliseconds wait;
};

inline constexpr std::chrono::milliseconds FIRST_RETRY{2000};
inline constexpr std::chrono::milliseconds LAST_RETRY{300000};

inline constexpr std::uint64_t DEFAULT_CAPACITY = 4096;
inline constexpr std::uint64_t MIN_CAPACITY = 8;
inline constexpr std::size_t MAX_PREVIEWS = 6;

// Transparent lookups by string_view. Deliberately not noexcept: libstdc++ then keeps each key's
// hash in its node (as it does for std::hash<std::string>), so a lookup walks its bucket comparing
// stored hashes instead of hashing every key it passes again.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using KeySet = std::unordered_set<std::string, KeyHash, std::equal_to<>>;
using EntryMap = std::unordered_map<std::string, TileEntry, KeyHash, std::equal_to<>>;

// The thumbnails by last use, oldest first, as they stood when the list was taken. A hit only
// writes its entry's last use; the list is not touched. Every later use or store stamps an entry
// with at least the clock of that moment, never less than any stamp in the list, so the first
// listed entry whose last use still equals its stamp is the least recently used of all; entries
// used since are passed over, and an exhausted list is taken anew from the map.
// Keys, not places in the map, so that nothing dangles whatever changes the map.
struct EvictionOrder {
    std::vector<std::pair<std::uint64_t, std::string>> oldest_first;
    std::size_t next = 0;
};

// Where the loaded thumbnails last handed out lie in the map, by the address of the key text the
// caller passed. The screens ask for the same items' keys, held in the same strings, frame after
// frame: a hit then costs one comparison of the key instead of hashing it and walking a bucket.
// A noted place is trusted only while no thumbnail has left the map since (the epoch) and its
// key still equals the one asked for; the address only picks the slot. A move leaves the source
// trusting none of its places (they now belong to the destination's map).
struct HitMemo {
    static constexpr std::size_t kSlots = 512;
    struct Slot {
        const char* text = nullptr;
        EntryMap::value_type* entry = nullptr;
        std::uint64_t epoch = 0;
    };
    std::array<Slot, kSlots> slots{};
    std::uint64_t epoch = 1;

    HitMemo() = default;
    HitMemo(HitMemo&& o) noexcept : slots(o.slots), epoch(o.epoch) { o.forget(); }
    HitMemo& operator=(HitMemo&& o) noexcept {
        if (this != &o) {
            slots = o.slots;
            epoch = o.epoch;
            o.forget();
        }
        return *this;
    }
    HitMemo(const HitMemo&) = delete;
    HitMemo& operator=(const HitMemo&) = delete;

    Slot& slot(const char* text) noexcept {
        // Fibonacci hashing: keys held at a fixed stride (a vector's items) spread evenly.
        return slots[(reinterpret_cast<std::uintptr_t>(text) * 0x9E3779B97F4A7C15ULL) >> 55];
    }
    // Every noted place stops being trusted (an entry left the map).
    void forget() noexcept { ++epoch; }
};
static_assert(HitMemo::kSlots == std::size_t{1} << (64 - 55));

// Whether the first and the last sizeof(W) bytes of a and b (n of them, sizeof(W) <= n <=
// 2 sizeof(W)) are equal: between them they cover all n, as two overlapping words.
template <class W>
inline bool same_ends(const char* a, const char* b, std::size_t n) noexcept {
    W a0, a1, b0, b1;
    std::memcpy(&a0, a, sizeof(W));
    std::memcpy(&b0, b, sizeof(W));
    std::memcpy(&a1, a + n - sizeof(W), sizeof(W));
    std::memcpy(&b1, b + n - sizeof(W), sizeof(W));
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Whether n bytes at a and b are equal. Item ids are short: 4 to 16 bytes are compared as two
// overlapping words each, without a call.
inline bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
    if (n >= 8 && n <= 16) return same_ends<std::uint64_t>(a, b, n);
    if (n >= 4 && n < 8) return same_ends<std::uint32_t>(a, b, n);
    return n == 0 || std::memcmp(a, b, n) == 0;
}

struct TileCache {
    std::vector<TileRequest> requests;  // queued since the App last took them, in order
    // Thumbnails, placeholders and static tiles. Entries leave it only through the members below,
    // which tell `hit_memo`.
    EntryMap thumbs;
    KeySet loaded_thumbs;               // real thumbnail arrived (and not evicted since)
    KeySet requested_thumbs;            // request queued (and entry not evicted since)
    EntryMap previews;                  // at most 6
    KeySet requested_previews;
    std::uint64_t clock = 0;  // use counter
    std::uint64_t capacity = DEFAULT_CAPACITY;
    // Where the thumbnails' eviction looks first.
    EvictionOrder thumb_order;
    // Keys whose last load failed, with the time from which they are asked again.
    std::unordered_map<std::string, Backoff, KeyHash, std::equal_to<>> thumb_backoff;
    std::unordered_map<std::string, Backoff, KeyHash, std::equal_to<>> preview_backoff;
    // The frame's time, set by the App before each frame; the back-offs count from it.
    std::chrono::steady_clock::time_point now{};
    HitMemo hit_memo;

    // An empty cache of 4096 thumbnails.
    TileCache() = default;
    // A cache holds up to thousands of pictures: it is moved, never copied.
    TileCache(TileCache&&) noexcept = default;
    TileCache& operator=(TileCache&&) noexcept = default;
    TileCache(const TileCache&) = delete;
    TileCache& operator=(const TileCache&) = delete;
    // An empty cache of `capacity` thumbnails, at least 8.
    static TileCache with_capacity(std::uint64_t capacity);

    // The timeline's thumbnail: the loaded one, else the temporary picture (cached too). With a
    // blob hash, a key neither loaded nor requested is queued once.
    Bitmap get(std::string_view key, std::string_view placeholder, std::optional<std::string_view> hash) {
        ++clock;
        // The frequent case, a loaded thumbnail asked for again through the same key text: a
        // comparison, a stamp, a copy of the handle.
        HitMemo::Slot& slot = hit_memo.slot(key.data());
        if (slot.text == key.data() && slot.epoch == hit_memo.epoch && slot.entry->first.size() == key.size() &&
            same_bytes(slot.entry->first.data(), key.data(), key.size()) && slot.entry->second.loaded) {
            slot.entry->second.last_use = clock;
            return slot.entry->second.bitmap;
        }
        auto it = thumbs.find(key);
        if (it != thumbs.end() && it->second.loaded) {
            it->second.last_use = clock;
            if (key.data()) slot = {key.data(), &*it, hit_memo.epoch};  // a null text is never noted
            return it->second.bitmap;
        }
        return get_missing(it, key, placeholder, hash);
    }
    // The viewer's preview, none until it is loaded; with a blob hash a new key is queued once.
    std::optional<Bitmap> lookup(std::string_view key, std::optional<std::string_view> hash);
    // Stores into the thumbnails, first evicting the least recently used entry when full (also
    // when the key is already there); an evicted key may be requested again.
    void insert(std::string_view key, Bitmap bitmap);
    // A loaded thumbnail.
    void insert_thumb(std::string_view key, Bitmap bitmap);
    // A loaded preview, evicting the least recently used of 6.
    void insert_preview(std::string_view key, Bitmap bitmap);
    // A load of the key failed at `at`: it is asked again once its back-off has passed (2 s,
    // doubling with each further failure up to 5 min); its temporary picture stays.
    void load_failed(std::string_view key, bool preview, std::chrono::steady_clock::time_point at);
    // A request that could not be handed to the loaders: the key may be asked again at once.
    void release(std::string_view key, bool preview);
    // Forgets every picture and request; the clock and capacity stay.
    void clear();
    // `get` past a loaded thumbnail: a temporary picture, or one not loaded yet (`it`).
    Bitmap get_missing(EntryMap::iterator it, std::string_view key, std::string_view placeholder,
                       std::optional<std::string_view> hash);
    // The queued requests, leaving none.
    std::vector<TileRequest> take_requests();
    // The thumbnail keys from least to most recently used (ties in any order).
    std::vector<std::string> use_order() const;
};

// 8 × 8 of red 0x30, green 0x30, blue 0x34, opaque; a new bitmap (and id) at every call.
Bitmap static_tile();
// The opaque picture of a hex-encoded ThumbHash; none when the text or the hash does not decode.
std::optional<Bitmap> placeholder_tile(std::string_view placehash);

}  // namespace pixorafe::state::cache
