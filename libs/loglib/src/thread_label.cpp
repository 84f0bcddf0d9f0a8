// Thread identity and label.
//
// Kernel thread ids are reused once a thread ends, so the identity is a
// process-wide counter handed out on a thread's first use. The thread that runs
// static initialisation (the main thread) takes 1 here, before main starts.
//
// A thread counts as named when its kernel name differs from the one it
// inherited from the process (the main thread's name at start-up); the main
// thread is "main", as it is in every label. The label is formed on a thread's
// first event and kept: threads are named at their start.

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <string>

#include "loglib/log.hpp"

namespace loglib {

namespace {

std::atomic<std::uint64_t> g_next_thread_id{1};
thread_local std::uint64_t t_thread_id = 0;

char g_process_comm[17] = {};

struct ThreadCache {
    bool valid = false;
    std::string label;
};
// Marked when the cache is destroyed at thread exit; a later event of that
// thread forms its label afresh.
thread_local bool t_cache_gone = false;
struct ThreadCacheHolder {
    ThreadCache cache;
    ~ThreadCacheHolder() { t_cache_gone = true; }
};
thread_local ThreadCacheHolder t_cache;

void read_comm(char (&out)[17]) {
    std::memset(out, 0, sizeof out);
    ::prctl(PR_GET_NAME, out, 0, 0, 0);
}

struct StartUp {
    StartUp() {
        current_thread_id();
        read_comm(g_process_comm);
    }
};
const StartUp g_start_up;

}  // namespace

std::uint64_t current_thread_id() {
    if (t_thread_id == 0) t_thread_id = g_next_thread_id.fetch_add(1, std::memory_order_relaxed);
    return t_thread_id;
}

std::string thread_label() {
    ThreadCache scratch;
    ThreadCache& cache = t_cache_gone ? scratch : t_cache.cache;
    if (!cache.valid) {
        // Read once per thread: asking the kernel for the name costs a system
        // call, which would be the most expensive step of every event.
        char comm[17];
        read_comm(comm);
        cache.valid = true;
        char digits[24];
        auto r = std::to_chars(digits, digits + sizeof digits, current_thread_id());
        std::string_view id(digits, static_cast<std::size_t>(r.ptr - digits));
        std::string name;
        // The main thread: the process id names it, whatever the program is called.
        if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) {
            name = "main";
        } else if (std::strcmp(comm, g_process_comm) != 0) {
            name = comm;
        } else {
            name = id;
        }
        cache.label = name;
        cache.label.push_back('#');
        cache.label.append(id);
    }
    return cache.label;
}

}  // namespace loglib
