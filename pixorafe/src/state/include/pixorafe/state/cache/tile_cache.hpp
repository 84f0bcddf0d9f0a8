#pragma once
// The screens' cache of thumbnail and preview bitmaps by a key the screens choose. A miss is
// answered at once with a temporary picture (the item's ThumbHash placeholder, else a plain dark
// tile) and queues one load request per key; the App hands the requests to the tile loaders and
// stores what they bring back. Used on the UI thread only.

#include <cstdint>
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
};

inline constexpr std::uint64_t DEFAULT_CAPACITY = 4096;
inline constexpr std::uint64_t MIN_CAPACITY = 8;
inline constexpr std::size_t MAX_PREVIEWS = 6;

// Transparent lookups by string_view.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using KeySet = std::unordered_set<std::string, KeyHash, std::equal_to<>>;
using EntryMap = std::unordered_map<std::string, TileEntry, KeyHash, std::equal_to<>>;

struct TileCache {
    std::vector<TileRequest> requests;  // queued since the App last took them, in order
    EntryMap thumbs;                    // thumbnails, placeholders and static tiles
    KeySet loaded_thumbs;               // real thumbnail arrived (and not evicted since)
    KeySet requested_thumbs;            // request queued (and entry not evicted since)
    EntryMap previews;                  // at most 6
    KeySet requested_previews;
    std::uint64_t clock = 0;  // use counter
    std::uint64_t capacity = DEFAULT_CAPACITY;

    // An empty cache of 4096 thumbnails.
    TileCache() = default;
    // An empty cache of `capacity` thumbnails, at least 8.
    static TileCache with_capacity(std::uint64_t capacity);

    // The timeline's thumbnail: the loaded one, else the temporary picture (cached too). With a
    // blob hash, a key neither loaded nor requested is queued once.
    Bitmap get(std::string_view key, std::string_view placeholder, std::optional<std::string_view> hash);
    // The viewer's preview, none until it is loaded; with a blob hash a new key is queued once.
    std::optional<Bitmap> lookup(std::string_view key, std::optional<std::string_view> hash);
    // Stores into the thumbnails, first evicting the least recently used entry when full (also
    // when the key is already there); an evicted key may be requested again.
    void insert(std::string_view key, Bitmap bitmap);
    // A loaded thumbnail.
    void insert_thumb(std::string_view key, Bitmap bitmap);
    // A loaded preview, evicting the least recently used of 6.
    void insert_preview(std::string_view key, Bitmap bitmap);
    // Forgets every picture and request; the clock and capacity stay.
    void clear();
    // The queued requests, leaving none.
    std::vector<TileRequest> take_requests();
};

// 8 × 8 of red 0x30, green 0x30, blue 0x34, opaque; a new bitmap (and id) at every call.
Bitmap static_tile();
// The opaque picture of a hex-encoded ThumbHash; none when the text or the hash does not decode.
std::optional<Bitmap> placeholder_tile(std::string_view placehash);

}  // namespace pixorafe::state::cache
