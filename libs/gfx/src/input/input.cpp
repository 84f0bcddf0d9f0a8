/*
 * Holds window requests in a mutex-guarded queue that drops repeats, and supplies small helpers
 * for text offsets and debug strings. Requests enter through push, which relies on WindowRequest
 * equality to spot repeats, and leave in order through take. The queue's const methods still
 * change its contents, so a const reference is enough to post or drain.
 */
#include "gfx/input/input.hpp"

#include <algorithm>

#include "font/chars.hpp"
#include <fmt/format.h>

namespace gfx::input {

bool WindowRequest::operator==(const WindowRequest& o) const noexcept {
    if (kind != o.kind) return false;
    switch (kind) {
        case RequestKind::Cursor:
        case RequestKind::TextInput:
        case RequestKind::KeepAwake:
        case RequestKind::Animating:
            return flag == o.flag;
        case RequestKind::WakeAt:
            return seconds == o.seconds;
        // The remaining kinds compare by kind alone, so the queue holds at most one of each.
        default:
            return true;
    }
}

Waker make_waker(std::function<void()> fn) { return std::make_shared<const std::function<void()>>(std::move(fn)); }

RequestQueue::RequestQueue(const RequestQueue& o) {
    std::lock_guard lock(o.mu_);
    items_ = o.items_;
}

RequestQueue& RequestQueue::operator=(const RequestQueue& o) {
    if (this == &o) return *this;
    // Copying first releases the other queue's lock before this one is taken, so two queues
    // assigned to each other on different threads cannot deadlock.
    std::vector<WindowRequest> copy = o.snapshot();
    std::lock_guard lock(mu_);
    items_ = std::move(copy);
    return *this;
}

void RequestQueue::push(WindowRequest r) const {
    std::lock_guard lock(mu_);
    // A full queue drops the new request silently and keeps the older ones.
    if (items_.size() >= kCapacity) return;
    if (std::find(items_.begin(), items_.end(), r) != items_.end()) return;
    items_.push_back(r);
}

std::vector<WindowRequest> RequestQueue::snapshot() const {
    std::lock_guard lock(mu_);
    return items_;
}

std::vector<WindowRequest> RequestQueue::take() const {
    std::lock_guard lock(mu_);
    std::vector<WindowRequest> out;
    out.swap(items_);
    return out;
}

std::size_t RequestQueue::size() const {
    std::lock_guard lock(mu_);
    return items_.size();
}

void RequestQueue::clear() const {
    std::lock_guard lock(mu_);
    items_.clear();
}

std::uint64_t char_index_for_utf16(std::string_view text, std::uint64_t utf16_offset) {
    std::uint64_t units = 0, chars = 0;
    bool done = false;
    font::detail::for_each_char(text, [&](char32_t c) {
        if (done) return;
        if (units >= utf16_offset) {
            done = true;
            return;
        }
        // An offset inside a surrogate pair rounds up past it: for U+1F600 then "a", offset 1
        // gives 1. Offsets past the end give the character count.
        units += c > 0xFFFF ? 2 : 1;
        ++chars;
    });
    return chars;
}

namespace {
// Shortest text of a float that always reads as one: "1.0", "0.1", "-3.5", "NaN", "inf".
std::string debug_float(float f) {
    if (f != f) return "NaN";
    std::string s = fmt::format("{}", f);
    // The "n" catches "inf", the "e" exponents.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}
}  // namespace

std::string debug_vec2(Vec2 v) { return "Vec2 { x: " + debug_float(v.x) + ", y: " + debug_float(v.y) + " }"; }

}  // namespace gfx::input
