#include "httplib/blocking.hpp"

#include <atomic>

namespace httplib {

namespace detail {

namespace {
thread_local BlockingHook* t_hook = nullptr;
}

BlockingHook* blocking_hook() { return t_hook; }
void set_blocking_hook(BlockingHook* hook) { t_hook = hook; }

}  // namespace detail

BlockingSection::BlockingSection() : hook_(detail::blocking_hook()) {
    // Nested sections count once: the inner one finds the hook already taken.
    if (hook_) {
        detail::set_blocking_hook(nullptr);
        hook_->enter();
    }
}

BlockingSection::~BlockingSection() {
    if (hook_) {
        hook_->leave();
        detail::set_blocking_hook(hook_);
    }
}

namespace {
std::atomic<int> g_waiting{0};
}

void PeerWait::begin() {
    if (tried_) return;
    tried_ = true;
    if (!detail::blocking_hook()) return;  // not on a worker: nothing to hand over
    if (g_waiting.fetch_add(1) >= kMaxWaiting) {
        g_waiting.fetch_sub(1);
        return;
    }
    section_.emplace();
}

PeerWait::~PeerWait() {
    if (!section_) return;
    section_.reset();
    g_waiting.fetch_sub(1);
}

}  // namespace httplib
