#pragma once
// The order in which an import hands its pictures to the workers. Pictures are finished (written) in
// candidate order, but started largest first, so that the long ones do not run last and alone. A picture
// starts only when it lies among the next `2 x workers` candidates to finish (the window), or when it is
// the largest not yet started and fewer than `workers` started ones lie beyond the window: the results
// held in memory stay bounded by the worker count, and since all but `workers` of them lie just ahead,
// finished results waiting for their turn can never leave the workers idle while the window has work.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace pixorafe::ingest {

class PictureSchedule {
public:
    // `sizes` in candidate order; with fewer than 2 workers, one candidate at a time in order.
    PictureSchedule(std::vector<std::uint64_t> sizes, unsigned workers);

    // The candidate to start now (the first of equal sizes), marked started; nothing when none may start
    // before the next one to finish is finished.
    std::optional<std::size_t> next();
    // The next candidate to finish; finished() moves past it.
    std::size_t head() const { return head_; }
    void finished() { ++head_; }
    bool done() const { return head_ >= sizes_.size(); }

private:
    std::vector<std::uint64_t> sizes_;
    std::vector<std::size_t> by_size_;
    std::vector<bool> started_;
    std::size_t depth_, far_;
    std::size_t head_ = 0;
    std::size_t largest_ = 0;     // position in by_size_ of the largest candidate perhaps not started
    std::set<std::size_t> beyond_; // started candidates past the window
};

}  // namespace pixorafe::ingest
