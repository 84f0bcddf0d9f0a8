/*
 * Picks which picture to start next: the largest one not yet started in a window from head_, or a
 * strictly larger one from further on while the quota far_ allows. With 4 workers the window is 8
 * and the quota 4; with one worker only the picture at head_ qualifies.
 */
#include "pixorafe/ingest/schedule.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

namespace pixorafe::ingest {

PictureSchedule::PictureSchedule(std::vector<std::uint64_t> sizes, unsigned workers)
    : sizes_(std::move(sizes)),
      by_size_(sizes_.size()),
      started_(sizes_.size(), false),
      depth_(workers > 1 ? 2 * std::size_t{workers} : 1),
      far_(workers > 1 ? std::size_t{workers} : 0) {
    std::iota(by_size_.begin(), by_size_.end(), std::size_t{0});
    std::stable_sort(by_size_.begin(), by_size_.end(), [&](std::size_t a, std::size_t b) { return sizes_[a] > sizes_[b]; });
}

std::optional<std::size_t> PictureSchedule::next() {
    const std::size_t count = sizes_.size();
    const std::size_t window_end = std::min(count, head_ + depth_);
    while (!beyond_.empty() && *beyond_.begin() < window_end) beyond_.erase(beyond_.begin());
    std::optional<std::size_t> best;
    for (std::size_t i = head_; i < window_end; ++i)
        if (!started_[i] && (!best || sizes_[i] > sizes_[*best])) best = i;
    while (largest_ < count && started_[by_size_[largest_]]) ++largest_;
    if (largest_ < count && beyond_.size() < far_) {
        const std::size_t i = by_size_[largest_];
        if (!best || sizes_[i] > sizes_[*best]) best = i;
    }
    // An empty result can also mean that the window is used up and the quota full, with later
    // pictures still not started.
    if (!best) return std::nullopt;
    if (*best >= window_end) beyond_.insert(*best);
    started_[*best] = true;
    return best;
}

}  // namespace pixorafe::ingest
