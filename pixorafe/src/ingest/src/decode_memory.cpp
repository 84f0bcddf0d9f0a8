#include "pixorafe/ingest/decode_memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace pixorafe::ingest {

DecodeMemory::DecodeMemory(std::uint64_t budget) : budget_(std::max<std::uint64_t>(budget, 1)) {}

DecodeMemory& DecodeMemory::process() {
    static DecodeMemory* gate = new DecodeMemory(default_budget());  // never destroyed: workers may outlive main
    return *gate;
}

std::uint64_t DecodeMemory::default_budget() {
    constexpr std::uint64_t kFloor = 1ull << 30;
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return kFloor;
    return std::max(std::uint64_t(pages) / 4 * std::uint64_t(page), kFloor);
}

DecodeMemory::Hold DecodeMemory::reserve(std::uint64_t bytes) {
    Hold h;
    h.bytes_ = std::min(bytes, budget_);
    {
        std::unique_lock lock(mu_);
        // In turn of arrival: small pictures coming and going must not keep a large one waiting for ever.
        const std::uint64_t ticket = next_ticket_++;
        freed_.wait(lock, [&] { return ticket == serving_ && (held_ == 0 || held_ + h.bytes_ <= budget_); });
        ++serving_;
        held_ += h.bytes_;
        h.held_then_ = held_;
    }
    h.gate_ = this;
    freed_.notify_all();  // the next in turn may fit as well
    return h;
}

std::uint64_t DecodeMemory::held() const {
    std::lock_guard lock(mu_);
    return held_;
}

std::size_t DecodeMemory::waiting() const {
    std::lock_guard lock(mu_);
    return std::size_t(next_ticket_ - serving_);
}

void DecodeMemory::give_back(std::uint64_t bytes) {
    {
        std::lock_guard lock(mu_);
        held_ -= bytes;
    }
    // Waiters of different sizes: any of them may fit now.
    freed_.notify_all();
}

DecodeMemory::Hold::Hold(Hold&& o) noexcept
    : gate_(std::exchange(o.gate_, nullptr)), bytes_(std::exchange(o.bytes_, 0)), held_then_(o.held_then_) {}

DecodeMemory::Hold& DecodeMemory::Hold::operator=(Hold&& o) noexcept {
    if (this != &o) {
        release();
        gate_ = std::exchange(o.gate_, nullptr);
        bytes_ = std::exchange(o.bytes_, 0);
        held_then_ = o.held_then_;
    }
    return *this;
}

void DecodeMemory::Hold::release() {
    if (gate_) std::exchange(gate_, nullptr)->give_back(std::exchange(bytes_, 0));
}

}  // namespace pixorafe::ingest
