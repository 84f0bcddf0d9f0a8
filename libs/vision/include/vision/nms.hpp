#pragma once
// Non-maximum suppression over any detection with a `bbox` and a `score`.

#include <algorithm>
#include <numeric>
#include <vector>

#include "vision/types.hpp"

namespace vision::nms {

// Kept detections, highest score first; equal scores keep the earlier input first. A candidate
// is dropped when its IoU with a kept one is above the threshold. No grouping by label.
template <class D>
std::vector<D> non_max_suppression(const std::vector<D>& detections, float threshold) {
    std::vector<std::size_t> order(detections.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return total_less(detections[b].score, detections[a].score);
    });
    std::vector<D> kept;
    for (std::size_t i : order) {
        const D& c = detections[i];
        bool drop = false;
        for (const D& k : kept) {
            if (BBox::iou(c.bbox, k.bbox) > threshold) {
                drop = true;
                break;
            }
        }
        if (!drop) kept.push_back(c);
    }
    return kept;
}

}  // namespace vision::nms

namespace vision {
using nms::non_max_suppression;
}
