// Start and reap /bin/true: the process runner against posix_spawn + waitpid, the reference,
// with 1 GiB of touched heap in this process (what the page tables a fork copies look like in
// the client during an import). Prints the best time of each and the ratio.

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "bench/timing.hpp"
#include "common/process.hpp"

extern char** environ;

int main() {
    std::vector<char> heap(std::size_t(1) << 30);
    std::memset(heap.data(), 1, heap.size());
    constexpr int kStarts = 50;
    auto ours = [] {
        for (int i = 0; i < kStarts; ++i) (void)common::process::Command("/bin/true").status();
    };
    auto reference = [] {
        for (int i = 0; i < kStarts; ++i) {
            pid_t pid = -1;
            char prog[] = "/bin/true";
            char* argv[] = {prog, nullptr};
            if (::posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) continue;
            int st = 0;
            (void)::waitpid(pid, &st, 0);
        }
    };
    const auto [o, r] = bench::pair_ms(7, ours, reference);
    fmt::print("start and reap /bin/true, {} times, 1 GiB heap: runner {:.2f} ms, posix_spawn {:.2f} ms, ratio {:.2f}\n",
               kStarts, o, r, o / r);
    return heap[12345] == 1 ? 0 : 1;
}
