#pragma once
// Timing helpers shared by the benchmark programs.

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

namespace bench {

// Best time in seconds of each function, run round-robin so that a busy machine slows all of
// them alike; the minimum is the least disturbed figure on a shared machine.
inline std::vector<double> best_of_each(int runs, const std::vector<std::function<void()>>& fns) {
    std::vector<double> best(fns.size(), 1e300);
    for (int i = 0; i < runs; ++i) {
        for (std::size_t k = 0; k < fns.size(); ++k) {
            const auto t0 = std::chrono::steady_clock::now();
            fns[k]();
            const auto t1 = std::chrono::steady_clock::now();
            best[k] = std::min(best[k], std::chrono::duration<double>(t1 - t0).count());
        }
    }
    return best;
}

// Ours and a reference taken in turns: the best of each in milliseconds.
inline std::pair<double, double> pair_ms(int runs, const std::function<void()>& ours,
                                         const std::function<void()>& reference) {
    const auto t = best_of_each(runs, {ours, reference});
    return {t[0] * 1e3, t[1] * 1e3};
}

// Median time in milliseconds of `runs` calls, after `warmup` calls that are not counted.
inline double median_ms(int runs, const std::function<void()>& f, int warmup = 0) {
    for (int i = 0; i < warmup; ++i) f();
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto a = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t.empty() ? 0.0 : t[t.size() / 2];
}

}  // namespace bench
