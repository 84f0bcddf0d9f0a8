// The per-thread advance cache: the whole of the text "shaping" (no kerning, no substitution).
#include <random>
#include <unordered_map>

#include "gfx/font/font.hpp"

namespace gfx::font::shape {

namespace {

constexpr std::size_t kMaxEntries = 16'384;

// The random words are drawn once, on first use, under thread-safe static initialisation, so the
// maps of different threads share one seed.
std::uint64_t process_seed() {
    static const std::uint64_t seed = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }();
    return seed;
}

struct KeyHash {
    std::uint64_t seed = process_seed();
    std::size_t operator()(std::uint64_t k) const noexcept {
        std::uint64_t x = k ^ seed;
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        x ^= x >> 33;
        return static_cast<std::size_t>(x);
    }
};

std::unordered_map<std::uint64_t, float, KeyHash>& cache() {
    thread_local std::unordered_map<std::uint64_t, float, KeyHash> c;
    return c;
}

}  // namespace

float advance(std::uint16_t id, char32_t c) {
    auto& m = cache();
    // The id sits above bit 32 and the character below it, so distinct pairs never share a key: id
    // 2 with U+0041 gives 0x200000041.
    const std::uint64_t key = (static_cast<std::uint64_t>(id) << 32) | c;
    if (auto it = m.find(key); it != m.end()) return it->second;
    const float a = prop_advance(c, id);
    // Nothing is evicted: once 16,384 pairs are held, a new pair's advance is computed on each
    // call and returned without being stored.
    if (m.size() < kMaxEntries) m.emplace(key, a);
    return a;
}

std::size_t cache_size_this_thread() noexcept { return cache().size(); }

}  // namespace gfx::font::shape
