#include "httplib/blocking.hpp"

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

}  // namespace httplib
