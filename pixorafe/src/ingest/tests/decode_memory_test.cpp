// The decode memory gate with real threads: who is admitted at once, who waits, and in what order.
// Waiting is observed through the gate's count of waiters, never through the clock.
#include "pixorafe/ingest/decode_memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace {

using pixorafe::ingest::DecodeMemory;

// A reservation made on a thread of its own, which notes when it is admitted.
struct Reserver {
    std::atomic<bool> admitted{false};
    std::optional<DecodeMemory::Hold> hold;
    std::thread thread;

    Reserver(DecodeMemory& gate, std::uint64_t bytes) {
        thread = std::thread([this, &gate, bytes] {
            hold.emplace(gate.reserve(bytes));
            admitted = true;
        });
    }
    ~Reserver() {
        if (thread.joinable()) thread.join();
    }
};

// Until `n` reservations wait, or `r` got in (which the caller then reports as wrong).
void wait_for_waiters(const DecodeMemory& gate, std::size_t n, const Reserver& r) {
    while (gate.waiting() < n && !r.admitted) std::this_thread::yield();
}

TEST(DecodeMemory, WhoIsAdmittedBesideWhatIsHeld) {
    struct Case {
        const char* name;
        std::uint64_t first, second;
        bool at_once;
        std::uint64_t held_by_second;  // once admitted: more than the budget stands for all of it
    };
    const Case cases[] = {
        {"fits beside", 40, 60, true, 60},
        {"one byte too many waits", 60, 41, false, 41},
        {"larger than the budget, nothing held", 0, 500, true, 100},
        {"larger than the budget waits for what is held", 10, 500, false, 100},
        {"anything waits beside one larger than the budget", 500, 1, false, 1},
    };
    for (const auto& c : cases) {
        DecodeMemory gate(100);
        std::optional<DecodeMemory::Hold> first;
        if (c.first) first.emplace(gate.reserve(c.first));
        Reserver second(gate, c.second);
        if (c.at_once) {
            second.thread.join();
        } else {
            wait_for_waiters(gate, 1, second);
            EXPECT_FALSE(second.admitted) << c.name;
            first->release();
            second.thread.join();
        }
        EXPECT_TRUE(second.admitted) << c.name;
        EXPECT_EQ(second.hold->bytes(), c.held_by_second) << c.name;
        EXPECT_EQ(second.hold->held_then(), c.held_by_second + (c.at_once ? c.first : 0)) << c.name;
        EXPECT_LE(gate.held(), gate.budget()) << c.name;
        second.hold.reset();
        first.reset();
        EXPECT_EQ(gate.held(), 0u) << c.name;
    }
}

// A small reservation that would fit does not pass a large one waiting before it, so a stream of
// small pictures cannot keep a large one out for ever.
TEST(DecodeMemory, ReservationsAreAdmittedInTurn) {
    DecodeMemory gate(100);
    auto first = gate.reserve(60);
    Reserver large(gate, 60);
    wait_for_waiters(gate, 1, large);
    Reserver small(gate, 10);
    wait_for_waiters(gate, 2, small);
    EXPECT_FALSE(large.admitted);
    EXPECT_FALSE(small.admitted);
    first.release();
    large.thread.join();
    small.thread.join();
    EXPECT_EQ(gate.held(), 70u);
}

TEST(DecodeMemory, HoldsMoveAndReleaseOnce) {
    DecodeMemory gate(100);
    auto a = gate.reserve(30);
    DecodeMemory::Hold b = std::move(a);
    EXPECT_EQ(gate.held(), 30u);
    a.release();  // moved from: holds nothing
    EXPECT_EQ(gate.held(), 30u);
    b = gate.reserve(20);  // the old hold is given back first
    EXPECT_EQ(gate.held(), 20u);
    b.release();
    b.release();
    EXPECT_EQ(gate.held(), 0u);
}

}  // namespace
