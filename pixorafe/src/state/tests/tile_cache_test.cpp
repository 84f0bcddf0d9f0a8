#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pixorafe/ingest/thumbhash.hpp"
#include "pixorafe/state/cache/tile_cache.hpp"

namespace {

using namespace pixorafe::state::cache;

const std::vector<std::uint8_t> STATIC_PIXEL = {0x30, 0x30, 0x34, 0xff};

std::string hex(const std::vector<std::uint8_t>& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

// The hex ThumbHash of a 16 × 16 picture; with alpha, half of it is transparent.
std::string placehash(bool alpha) {
    std::vector<std::uint8_t> px(16 * 16 * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = 180;
        px[i + 1] = 90;
        px[i + 2] = 40;
        px[i + 3] = alpha && (i / 4) % 16 < 8 ? 0 : 255;
    }
    return hex(*pixorafe::ingest::thumbhash::rgba_to_thumbhash(16, 16, px));
}

Bitmap loaded(std::uint8_t shade) {
    return *Bitmap::from_rgba(2, 2, std::vector<std::uint8_t>(16, shade), true);
}

bool is_static_tile(const Bitmap& b) {
    if (b.w != 8 || b.h != 8 || !b.opaque || b.pixels->size() != 256) return false;
    for (std::size_t i = 0; i < 256; i += 4)
        if (!std::equal(STATIC_PIXEL.begin(), STATIC_PIXEL.end(), b.pixels->begin() + i)) return false;
    return true;
}

TEST(TileCache, MissesAnswerATemporaryPicture) {
    struct Case {
        const char* name;
        std::string placeholder;
        bool static_tile;
    } cases[] = {
        {"odd length", "abc", true},
        {"not hex", "zz00", true},
        {"empty", "", true},
        {"too short for a hash", "0102", true},
        {"opaque placeholder", placehash(false), false},
        {"transparent placeholder is made opaque", placehash(true), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TileCache cache;
        Bitmap b = cache.get("k", c.placeholder, std::nullopt);
        EXPECT_EQ(is_static_tile(b), c.static_tile);
        EXPECT_TRUE(b.opaque);
        for (std::size_t i = 3; i < b.pixels->size(); i += 4) ASSERT_EQ((*b.pixels)[i], 0xff);
        // No hash: nothing queued, but the picture is cached.
        EXPECT_TRUE(cache.requests.empty());
        EXPECT_EQ(cache.get("k", c.placeholder, std::nullopt).id, b.id);
    }
    // The static tile is made anew each time.
    EXPECT_NE(static_tile().id, static_tile().id);
}

TEST(TileCache, CapacityHasAFloorOfEight) {
    for (auto [asked, got] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 8}, {2, 8}, {8, 8}, {9, 9}}) {
        EXPECT_EQ(TileCache::with_capacity(asked).capacity, got);
        EXPECT_EQ(TileCache::with_capacity(asked).clock, 0u);
    }
    EXPECT_EQ(TileCache().capacity, 4096u);
}

TEST(TileCache, AKeyIsRequestedOnceUntilEvicted) {
    TileCache cache = TileCache::with_capacity(8);
    for (int i = 0; i < 10; ++i) cache.get("a", "", "hash-a");
    ASSERT_EQ(cache.requests.size(), 1u);
    EXPECT_EQ(cache.requests[0], (TileRequest{"a", "hash-a", false}));
    EXPECT_EQ(cache.clock, 10u);

    // Nine keys into eight places: K1 (oldest) goes and may be requested again, evicting K2.
    TileCache c = TileCache::with_capacity(8);
    for (int i = 1; i <= 9; ++i) c.get(fmt::format("K{}", i), "", "h");
    EXPECT_EQ(c.thumbs.size(), 8u);
    EXPECT_FALSE(c.thumbs.contains("K1"));
    EXPECT_FALSE(c.requested_thumbs.contains("K1"));
    c.take_requests();
    c.get("K1", "", "h");
    ASSERT_EQ(c.requests.size(), 1u);
    EXPECT_EQ(c.requests[0].key, "K1");
    EXPECT_FALSE(c.thumbs.contains("K2"));
    EXPECT_TRUE(c.thumbs.contains("K1"));
    EXPECT_TRUE(c.take_requests().size() == 1 && c.requests.empty());
}

TEST(TileCache, LoadedThumbnailsReplaceTheTemporaryPicture) {
    TileCache cache = TileCache::with_capacity(8);
    cache.get("a", "", "h");
    const std::uint64_t clock = cache.clock;
    Bitmap real = loaded(1);
    cache.insert_thumb("a", real);
    EXPECT_EQ(cache.clock, clock) << "stores do not advance the clock";
    EXPECT_EQ(cache.get("a", "", "h").id, real.id);
    EXPECT_TRUE(cache.loaded_thumbs.contains("a"));
    // A second arrival replaces the first.
    Bitmap again = loaded(2);
    cache.insert_thumb("a", again);
    EXPECT_EQ(cache.get("a", "", "h").id, again.id);
    EXPECT_EQ(cache.requests.size(), 1u);
}

TEST(TileCache, AStoreIntoAFullCacheEvictsEvenForAKeyItHolds) {
    TileCache cache = TileCache::with_capacity(8);
    for (int i = 1; i <= 8; ++i) cache.get(fmt::format("K{}", i), "", "h");
    cache.take_requests();
    // K1 is the oldest entry and the one being stored: it leaves the sets, then comes back.
    cache.insert_thumb("K1", loaded(3));
    EXPECT_EQ(cache.thumbs.size(), 8u);
    EXPECT_TRUE(cache.thumbs.contains("K1"));
    EXPECT_FALSE(cache.loaded_thumbs.contains("K1"));
    EXPECT_FALSE(cache.requested_thumbs.contains("K1"));
    cache.get("K1", "", "h");
    ASSERT_EQ(cache.requests.size(), 1u);
    EXPECT_EQ(cache.requests[0].key, "K1");

    // A present key that is not the oldest still costs the oldest entry its place.
    TileCache full = TileCache::with_capacity(8);
    for (int i = 1; i <= 8; ++i) full.get(fmt::format("K{}", i), "", "h");
    full.insert_thumb("K5", loaded(4));
    EXPECT_EQ(full.thumbs.size(), 7u);
    EXPECT_FALSE(full.thumbs.contains("K1"));
}

TEST(TileCache, PreviewsAreRequestedOnceAndKeepSix) {
    TileCache cache;
    EXPECT_FALSE(cache.lookup("p", std::nullopt));
    EXPECT_TRUE(cache.requests.empty());
    EXPECT_FALSE(cache.lookup("p", "hp"));
    EXPECT_FALSE(cache.lookup("p", "hp"));
    ASSERT_EQ(cache.requests.size(), 1u);
    EXPECT_EQ(cache.requests[0], (TileRequest{"p", "hp", true}));
    EXPECT_EQ(cache.clock, 3u);

    for (int i = 1; i <= 6; ++i) {
        cache.lookup(fmt::format("P{}", i), "h");
        cache.insert_preview(fmt::format("P{}", i), loaded(static_cast<std::uint8_t>(i)));
        cache.lookup(fmt::format("P{}", i), "h");
    }
    cache.take_requests();
    // The seventh evicts P1, the least recently used; looking P1 up queues it again.
    cache.lookup("P7", "h");
    cache.insert_preview("P7", loaded(7));
    EXPECT_EQ(cache.previews.size(), 6u);
    EXPECT_FALSE(cache.previews.contains("P1"));
    cache.take_requests();
    EXPECT_FALSE(cache.lookup("P1", "h"));
    ASSERT_EQ(cache.requests.size(), 1u);
    EXPECT_EQ(cache.requests[0].key, "P1");
    EXPECT_TRUE(cache.lookup("P7", "h"));
}

TEST(TileCache, ClearForgetsEverythingButTheClock) {
    TileCache cache = TileCache::with_capacity(9);
    cache.get("a", "", "h");
    cache.lookup("b", "h");
    cache.insert_preview("b", loaded(1));
    cache.clear();
    EXPECT_TRUE(cache.thumbs.empty() && cache.previews.empty() && cache.requests.empty());
    EXPECT_TRUE(cache.requested_thumbs.empty() && cache.requested_previews.empty() && cache.loaded_thumbs.empty());
    EXPECT_EQ(cache.clock, 2u);
    EXPECT_EQ(cache.capacity, 9u);
}

TEST(Bitmap, FromRgbaChecksSizeAndBytes) {
    auto zero = Bitmap::from_rgba(0, 8, {}, true);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), "bitmap dims 0x8 outside 1..=16384");
    EXPECT_TRUE(Bitmap::from_rgba(16384, 1, std::vector<std::uint8_t>(65536), true));
    EXPECT_FALSE(Bitmap::from_rgba(16385, 1, std::vector<std::uint8_t>(65540), true));
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// Eviction follows the last use also after hits reorder the keys: with capacity 8, touching
// K1 and K3 after K1..K8 makes K2, then K4, then K5 the next to go.
TEST(TileCacheUseOrder, HitsMoveKeysToTheBackOfTheEvictionOrder) {
    TileCache c = TileCache::with_capacity(8);
    for (int i = 1; i <= 8; ++i) c.get(fmt::format("K{}", i), "", "h");
    c.get("K1", "", "h");
    c.get("K3", "", "h");
    const std::vector<std::pair<std::string, std::string>> steps = {{"N1", "K2"}, {"N2", "K4"}, {"N3", "K5"}};
    for (const auto& [added, gone] : steps) {
        c.get(added, "", "h");
        EXPECT_FALSE(c.thumbs.contains(gone)) << added;
        EXPECT_EQ(c.thumbs.size(), 8u);
        EXPECT_EQ(c.use_order().size(), 8u);
    }
    EXPECT_TRUE(c.thumbs.contains("K1") && c.thumbs.contains("K3"));
    // The use order and the last uses agree: never a larger last use before a smaller one.
    std::uint64_t last = 0;
    for (const auto& key : c.use_order()) {
        EXPECT_GE(c.thumbs.at(key).last_use, last);
        last = c.thumbs.at(key).last_use;
    }
}

// After many hits a loaded thumbnail still counts as loaded and eviction still takes the least
// recently used key; a key whose loaded picture was evicted is asked for again.
TEST(TileCacheUseOrder, ManyHitsKeepTheOrderAndTheLoadedKeys) {
    TileCache c = TileCache::with_capacity(8);
    for (int i = 1; i <= 8; ++i) c.insert_thumb(fmt::format("K{}", i), static_tile());
    for (int round = 0; round < 1000; ++round)
        for (int i = 8; i >= 1; --i) c.get(fmt::format("K{}", i), "", "h");  // K1 is always the newest
    EXPECT_TRUE(c.take_requests().empty()) << "loaded keys are never asked for";
    const auto order = c.use_order();
    ASSERT_EQ(order.size(), 8u);
    EXPECT_EQ(order.front(), "K8");
    EXPECT_EQ(order.back(), "K1");
    c.get("N1", "", "h");
    EXPECT_FALSE(c.thumbs.contains("K8"));
    EXPECT_FALSE(c.loaded_thumbs.contains("K8"));
    c.get("K8", "", "h");
    ASSERT_EQ(c.take_requests().size(), 2u) << "N1, then K8 again";
}

// Over a long mixed run of hits, misses and stores, each eviction takes an entry with the
// smallest last use of the moment: the eviction order, taken now and then, never goes stale.
TEST(TileCacheUseOrder, EveryEvictionTakesTheLeastRecentlyUsed) {
    for (std::uint64_t capacity : {8u, 64u}) {
        SCOPED_TRACE(capacity);
        TileCache c = TileCache::with_capacity(capacity);
        std::uint64_t seed = 42;
        auto next = [&](std::uint64_t n) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            return (seed >> 33) % n;
        };
        for (int step = 0; step < 20000; ++step) {
            const std::string key = fmt::format("K{}", next(capacity * 2));
            // The keys that may go if this step evicts: those with the smallest last use.
            std::uint64_t oldest = UINT64_MAX;
            for (const auto& [k, e] : c.thumbs) oldest = std::min(oldest, e.last_use);
            std::vector<std::pair<std::string, std::uint64_t>> before;
            for (const auto& [k, e] : c.thumbs) before.emplace_back(k, e.last_use);
            switch (next(4)) {
                case 0: c.insert_thumb(key, loaded(1)); break;
                case 1: c.insert(key, loaded(2)); break;
                default: c.get(key, "", next(2) ? std::optional<std::string_view>("h") : std::nullopt); break;
            }
            ASSERT_LE(c.thumbs.size(), capacity);
            int gone = 0;
            for (const auto& [k, last_use] : before) {
                if (c.thumbs.contains(k)) continue;
                ++gone;
                ASSERT_EQ(last_use, oldest) << k << " at step " << step;
                ASSERT_FALSE(c.loaded_thumbs.contains(k) || c.requested_thumbs.contains(k)) << k;
            }
            ASSERT_LE(gone, 1);
        }
        c.take_requests();
    }
}

// Hits asked through one and the same key text (as the screens do, frame after frame) answer
// exactly what a lookup by the key's value would, whatever happened to the text or the entry.
TEST(TileCache, HitsThroughTheSameKeyTextFollowTheEntries) {
    struct Case {
        const char* name;
        // Runs after "key-a" and "key-b" were loaded (a1, b1) and "key-a" asked for through
        // `text`; returns the picture the next get through `text` must hand out, or none for
        // anything but the loaded a1, with a new request for "key-a".
        std::function<std::optional<Bitmap>(TileCache&, std::string& text, const Bitmap& b1)> step;
    };
    const Case cases[] = {
        {"the text now holds another key",
         [](TileCache&, std::string& text, const Bitmap& b1) -> std::optional<Bitmap> {
             text.replace(0, text.size(), "key-b");
             return b1;
         }},
        {"the entry was evicted",
         [](TileCache& c, std::string&, const Bitmap&) -> std::optional<Bitmap> {
             for (int i = 0; i < 8; ++i) c.get(fmt::format("filler-{}", i), "", std::nullopt);
             return std::nullopt;
         }},
        {"the cache was cleared", [](TileCache& c, std::string&, const Bitmap&) -> std::optional<Bitmap> {
             c.clear();
             return std::nullopt;
         }},
        {"the entry was stored again, not loaded, into a full cache",
         [](TileCache& c, std::string&, const Bitmap&) -> std::optional<Bitmap> {
             c.get("key-b", "", "hb");
             for (int i = 0; i < 6; ++i) c.get(fmt::format("filler-{}", i), "", std::nullopt);
             c.insert_thumb("key-a", loaded(7));  // evicts the oldest, "key-a" itself
             return std::nullopt;
         }},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        TileCache cache = TileCache::with_capacity(8);
        const Bitmap a1 = loaded(1), b1 = loaded(2);
        cache.insert_thumb("key-a", a1);
        cache.insert_thumb("key-b", b1);
        cache.get("key-b", "", "hb");  // key-a is now the oldest
        std::string text = "key-a";
        text.reserve(64);  // the same storage whatever it holds
        ASSERT_EQ(cache.get(text, "", "ha").id, a1.id);
        ASSERT_EQ(cache.get(text, "", "ha").id, a1.id);
        const char* storage = text.data();
        const auto want = cs.step(cache, text, b1);
        ASSERT_EQ(text.data(), storage);
        cache.take_requests();
        const Bitmap got = cache.get(text, "", "ha");
        if (want) {
            EXPECT_EQ(got.id, want->id);
            EXPECT_TRUE(cache.requests.empty());
        } else {
            EXPECT_NE(got.id, a1.id);
            ASSERT_EQ(cache.requests.size(), 1u);
            EXPECT_EQ(cache.requests[0].key, "key-a");
        }
    }

    // A moved-from cache hands out nothing of what moved away.
    TileCache a = TileCache::with_capacity(8);
    const Bitmap real = loaded(5);
    a.insert_thumb("key-a", real);
    const std::string text = "key-a";
    ASSERT_EQ(a.get(text, "", "h").id, real.id);
    TileCache b = std::move(a);
    EXPECT_EQ(b.get(text, "", "h").id, real.id);
    EXPECT_TRUE(is_static_tile(a.get(text, "", "h")));
    EXPECT_EQ(b.get(text, "", "h").id, real.id);
    TileCache c;
    c = std::move(b);
    EXPECT_EQ(c.get(text, "", "h").id, real.id);
}

// A moved cache keeps working (the App is moved into the runtime).
TEST(TileCacheUseOrder, AMovedCacheEvictsAsBefore) {
    TileCache a = TileCache::with_capacity(8);
    for (int i = 1; i <= 8; ++i) a.get(fmt::format("K{}", i), "", std::nullopt);
    TileCache b = std::move(a);
    b.get("K9", "", std::nullopt);
    EXPECT_FALSE(b.thumbs.contains("K1"));
    EXPECT_EQ(b.thumbs.size(), 8u);
}

// A failed load is asked again after 2 s, then 4 s, doubling to 5 min; a loaded picture ends
// the back-off. Previews alike.
TEST(TileCacheBackoff, AFailedLoadIsAskedAgainAfterADoublingWait) {
    for (bool preview : {false, true}) {
        SCOPED_TRACE(preview ? "preview" : "thumb");
        TileCache c;
        const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
        auto ask = [&](std::chrono::milliseconds at) {
            c.now = t0 + at;
            if (preview) c.lookup("k", "h");
            else c.get("k", "", "h");
            return c.take_requests().size();
        };
        EXPECT_EQ(ask(0ms), 1u);
        EXPECT_EQ(ask(0ms), 0u);  // asked once
        c.load_failed("k", preview, t0);
        EXPECT_EQ(ask(1999ms), 0u);
        EXPECT_EQ(ask(2000ms), 1u);
        c.load_failed("k", preview, t0 + 2000ms);
        EXPECT_EQ(ask(5999ms), 0u);
        EXPECT_EQ(ask(6000ms), 1u);
        for (int i = 0; i < 12; ++i) c.load_failed("k", preview, t0);
        auto& backoff = preview ? c.preview_backoff : c.thumb_backoff;
        EXPECT_EQ(backoff.at("k").wait, LAST_RETRY);
        if (preview) c.insert_preview("k", loaded(1));
        else c.insert_thumb("k", loaded(1));
        EXPECT_FALSE(backoff.contains("k"));
    }
}

// Scrolling a large library while its thumbnails cannot be fetched (offline, blobs not here yet)
// fails a load for every tile that comes into view: the record of those failures stays within
// the cache's own bound, and the tiles failed last still wait out their back-off.
TEST(TileCacheBackoff, FailuresOfALargeLibraryKeepABoundedRecord) {
    for (bool preview : {false, true}) {
        SCOPED_TRACE(preview ? "preview" : "thumb");
        TileCache c = TileCache::with_capacity(8);
        const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
        c.now = t0;
        auto ask = [&](const std::string& key) {
            if (preview) c.lookup(key, "h");
            else c.get(key, "", "h");
            return c.take_requests().size();
        };
        for (int i = 0; i < 5000; ++i) {
            const std::string key = fmt::format("item-{}", i);
            ASSERT_EQ(ask(key), 1u);
            c.load_failed(key, preview, t0 + std::chrono::milliseconds(i));
        }
        const auto& backoff = preview ? c.preview_backoff : c.thumb_backoff;
        EXPECT_LE(backoff.size(), c.capacity);
        c.now = t0 + 5000ms;
        for (int i = 4995; i < 5000; ++i) EXPECT_EQ(ask(fmt::format("item-{}", i)), 0u) << i;
    }
}

// A request the loaders could not take releases its key: the next frame asks again.
TEST(TileCacheBackoff, AReleasedRequestIsAskedAgain) {
    TileCache c;
    c.get("k", "", "h");
    c.lookup("p", "h");
    EXPECT_EQ(c.take_requests().size(), 2u);
    c.release("k", false);
    c.release("p", true);
    c.get("k", "", "h");
    c.lookup("p", "h");
    EXPECT_EQ(c.take_requests().size(), 2u);
}

}  // namespace
