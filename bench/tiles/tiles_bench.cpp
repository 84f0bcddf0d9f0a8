// bench/tiles: the client's thumbnail cache (TileCache).
//   hit      `get` of a present key in a full cache of 4,096, against std::unordered_map find and a
//            copy of the bitmap (target: at most 1.5 times the reference);
//   miss     `get` of an absent key with a ThumbHash placeholder (hex text, decoded, made opaque,
//            stored), against the published decoder (npm thumbhash) under node decoding the same
//            hashes in the same run (target: at most 1.0 times);
//   evict    `insert` of a new key into a full cache of 4,096 (microseconds).
// Each figure is the best of several round-robin runs; the machine is shared, so run it a few
// times and read the ranges.

#include <cstdio>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include <bench/timing.hpp>

#include "pixorafe/state/cache/tile_cache.hpp"

namespace {

using pixorafe::state::cache::TileCache;
using Bitmap = gfx::bitmap::Bitmap;

constexpr std::size_t kEntries = 4096;

std::vector<std::string> keys(std::size_t n, std::string_view prefix) {
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(fmt::format("{}{:08}", prefix, i));
    return out;
}

Bitmap tile(std::uint8_t v) { return *Bitmap::from_rgba(4, 4, std::vector<std::uint8_t>(64, v), true); }

std::vector<std::string> vector_hashes() {
    std::ifstream in(TILES_BENCH_VECTORS);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
        if (auto sp = line.find(' '); sp != std::string::npos) out.push_back(line.substr(0, sp));
    return out;
}

// The node reference: microseconds per decode, or a negative number when node or the package is
// missing.
double node_decode_us(std::size_t count) {
    const std::string cmd = fmt::format("node '{}' '{}' '{}' {} 2>/dev/null", TILES_BENCH_SCRIPT,
                                        TILES_BENCH_THUMBHASH, TILES_BENCH_VECTORS, count);
    double us = -1;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        if (std::fscanf(p, "%lf", &us) != 1) us = -1;
        ::pclose(p);
    }
    return us;
}

}  // namespace

int main() {
    std::uint64_t sink = 0;

    // --- hit ---
    const auto present = keys(kEntries, "item-");
    TileCache cache = TileCache::with_capacity(kEntries);
    std::unordered_map<std::string, Bitmap> map;
    for (std::size_t i = 0; i < kEntries; ++i) {
        cache.insert_thumb(present[i], tile(static_cast<std::uint8_t>(i)));
        map.emplace(present[i], tile(static_cast<std::uint8_t>(i)));
    }
    constexpr std::size_t kHits = 1'000'000;
    // A stride through the keys, so neither side reads them in their stored order.
    auto key_at = [&](std::size_t i) -> const std::string& { return present[(i * 2654435761u) % kEntries]; };
    const auto [hit_ms, map_ms] = bench::pair_ms(
        7,
        [&] {
            for (std::size_t i = 0; i < kHits; ++i) sink += cache.get(key_at(i), "", std::nullopt).w;
        },
        [&] {
            for (std::size_t i = 0; i < kHits; ++i) {
                auto it = map.find(key_at(i));
                Bitmap copy = it->second;
                sink += copy.w;
            }
        });
    const double hit_ns = hit_ms * 1e6 / kHits, map_ns = map_ms * 1e6 / kHits;
    // As the timeline asks: each frame the 64 visible tiles in order, the view scrolling by a row
    // of 4 every frame.
    auto frame_key = [&](std::size_t i) -> const std::string& {
        const std::size_t frame = i / 64, slot = i % 64;
        return present[(frame * 4 + slot) % kEntries];
    };
    const auto [frame_ms, map3_ms] = bench::pair_ms(
        7,
        [&] {
            for (std::size_t i = 0; i < kHits; ++i) sink += cache.get(frame_key(i), "", "blob").w;
        },
        [&] {
            for (std::size_t i = 0; i < kHits; ++i) {
                auto it = map.find(frame_key(i));
                Bitmap copy = it->second;
                sink += copy.w;
            }
        });
    const double frame_ns = frame_ms * 1e6 / kHits, map3_ns = map3_ms * 1e6 / kHits;
    // The timeline's own call names the blob too, which adds the check that the key is loaded.
    const auto [hash_ms, map2_ms] = bench::pair_ms(
        7,
        [&] {
            for (std::size_t i = 0; i < kHits; ++i) sink += cache.get(key_at(i), "", "blob").w;
        },
        [&] {
            for (std::size_t i = 0; i < kHits; ++i) {
                auto it = map.find(key_at(i));
                Bitmap copy = it->second;
                sink += copy.w;
            }
        });
    const double hash_ns = hash_ms * 1e6 / kHits, map2_ns = map2_ms * 1e6 / kHits;

    // --- miss with a placeholder ---
    const auto hashes = vector_hashes();
    constexpr std::size_t kMisses = 20'000;
    const auto absent = keys(kMisses, "new-");
    double miss_us = 1e300;
    for (int run = 0; run < 7; ++run) {
        TileCache big = TileCache::with_capacity(kMisses * 2);  // no eviction inside the loop
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < kMisses; ++i) sink += big.get(absent[i], hashes[i % hashes.size()], std::nullopt).w;
        miss_us = std::min(miss_us, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
                                        kMisses);
    }
    const double node_us = hashes.empty() ? -1 : node_decode_us(kMisses);

    // --- evicting insert ---
    constexpr std::size_t kInserts = 200'000;
    const auto fresh = keys(kInserts, "evict-");
    const Bitmap one = tile(7);
    double evict_us = 1e300;
    for (int run = 0; run < 5; ++run) {
        TileCache full = TileCache::with_capacity(kEntries);
        for (const auto& k : present) full.insert(k, one);
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto& k : fresh) full.insert(k, one);
        evict_us = std::min(evict_us, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
                                          kInserts);
        sink += full.thumbs.size();
    }

    std::printf("hit (4,096 entries, keys in a scattered order): TileCache::get %.1f ns   unordered_map find + copy %.1f ns   ratio %.2f (target <= 1.5)\n",
                hit_ns, map_ns, hit_ns / map_ns);
    std::printf("  frames of 64 visible tiles, scrolling: TileCache::get %.1f ns   unordered_map find + copy %.1f ns   ratio %.2f\n",
                frame_ns, map3_ns, frame_ns / map3_ns);
    std::printf("  scattered, with a blob hash: TileCache::get %.1f ns   unordered_map find + copy %.1f ns   ratio %.2f\n",
                hash_ns, map2_ns, hash_ns / map2_ns);
    if (node_us < 0)
        std::printf("miss with placeholder: TileCache::get %.2f us   npm thumbhash under node: not available (npm ci in "
                    "pixorafe/src/ingest/tests/thumbhash-node)\n",
                    miss_us);
    else
        std::printf("miss with placeholder: TileCache::get %.2f us   npm thumbhash decode under node %.2f us   ratio %.2f "
                    "(target <= 1.0)\n",
                    miss_us, node_us, miss_us / node_us);
    std::printf("evicting insert (full at 4,096): %.3f us\n", evict_us);
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink));
    return 0;
}
