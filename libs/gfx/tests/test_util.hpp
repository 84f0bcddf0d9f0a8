/*
 * Helpers for checking gfx output in memory. One half walks a scene through the resolver and
 * records the primitives with their clips; the other supplies bitmaps and a plain pixel buffer to
 * draw into and read back.
 */
#pragma once
#include <cstdint>
#include <vector>

#include "gfx/bitmap/bitmap.hpp"
#include "gfx/image/draw.hpp"
#include "gfx/scene/resolve.hpp"

namespace gfx_test {

using namespace gfx::scene;
using gfx::scene::resolve::ClipState;
using gfx::scene::resolve::Primitive;

// Keeps every primitive with a copy of its clip.
struct RecordingSink {
    struct Entry {
        Primitive prim;
        ClipState clip;
    };
    std::vector<Entry> got;
    void operator()(Primitive&& p, const ClipState& c) { got.push_back({std::move(p), c}); }
};


inline RecordingSink resolve_all(const Scene& s, Bounds viewport = {0, 0, 100, 100}, float tol = 0.05f) {
    RecordingSink sink;
    gfx::scene::resolve::ResolveStacks st;
    gfx::scene::resolve::resolve_walk(s, viewport, tol, st, sink);
    return sink;
}

inline gfx::bitmap::Bitmap rgba(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> px, bool hint = false) {
    // Dereferences the result unchecked, so px must suit w and h.
    return *gfx::bitmap::Bitmap::from_rgba(w, h, std::move(px), hint);
}

// A frame of `w` x `h` pixels filled with one word.
struct Frame {
    std::int32_t w, h;
    std::vector<std::uint32_t> px;
    Frame(std::int32_t w_, std::int32_t h_, std::uint32_t fill = 0)
        : w(w_), h(h_), px(static_cast<std::size_t>(w_) * static_cast<std::size_t>(h_), fill) {}
    // One band covering rows 0 to h. It refers to px, so the Frame must outlive it.
    gfx::image::draw::BandTarget target() { return {px, w, 0, h}; }
    // Row-major and without a bounds check; callers keep x and y inside the frame.
    std::uint32_t at(std::int32_t x, std::int32_t y) const { return px[static_cast<std::size_t>(y) * w + x]; }
};

}  // namespace gfx_test
