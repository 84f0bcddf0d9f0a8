#pragma once
// The clip-mask cache of a sink and its lookup, shared by every presenter's sink.

#include <memory>
#include <utility>
#include <vector>

#include "gfx/raster/raster.hpp"
#include "gfx/scene/resolve.hpp"

namespace gfx::cells {

using raster::SpanMask;
using SharedMask = std::shared_ptr<const SpanMask>;

// One per sink and walk: masks keyed by the innermost clip path (held, so its
// address is never reused while the entry lives).
struct ClipMaskCache {
    std::vector<std::pair<scene::resolve::ClipPathRef, SharedMask>> entries;
    std::size_t builds = 0;  // masks built so far
};

// The mask of every path of the clip, scaled by (sx, sy) and scanned within
// rect; null when the clip has no paths.
SharedMask clip_mask(ClipMaskCache& cache, const scene::resolve::ClipState& clip, float sx, float sy, scene::Bounds rect);

}  // namespace gfx::cells
