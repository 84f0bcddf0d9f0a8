#pragma once
// Timing helpers shared by the benchmark programs.

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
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

// CPU seconds (user and system) so far of this process (RUSAGE_SELF, every thread) or of its
// children that have been waited for (RUSAGE_CHILDREN).
inline double cpu_seconds(int who = RUSAGE_SELF) {
    rusage ru{};
    ::getrusage(who, &ru);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

// CPU seconds (user and system) so far of another running process; 0 when it cannot be read.
inline double cpu_seconds_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(f)), {});
    // The fields after the command name, which may hold spaces and parentheses: the state is
    // the third field, utime and stime the 14th and 15th.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i < 14; ++i) rest >> field;
    long utime = 0, stime = 0;
    if (!(rest >> utime >> stime)) return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace bench
