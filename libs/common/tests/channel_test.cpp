/*
 * Checks the channel's order, capacity, closing and merging, with real threads where a call may
 * have to block. Each test builds its own channels and compares the results of sends and receives
 * with what the queue should hold. Threads capture those channels by reference, so they are joined
 * before the test returns.
 */
#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using common::Channel;
using common::SendResult;

TEST(Channel, UnboundedKeepsOrderAndDrainsAfterClose) {
    Channel<int> ch;
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(ch.send(i), SendResult::Sent);
    ch.close();
    EXPECT_EQ(ch.send(5), SendResult::Closed);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(ch.recv(), i);
    EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Channel, BoundedDropsOnTrySendAndBlocksOnSend) {
    Channel<int> ch(2);
    EXPECT_EQ(ch.try_send(1), SendResult::Sent);
    EXPECT_EQ(ch.try_send(2), SendResult::Sent);
    EXPECT_EQ(ch.try_send(3), SendResult::Full);

    // The send may start before or after the receive below; either way 1 leaves first and 4 queues
    // behind 2.
    std::thread producer([&] { EXPECT_EQ(ch.send(4), SendResult::Sent); });
    EXPECT_EQ(ch.recv(), 1);  // makes room for the blocked send
    producer.join();
    EXPECT_EQ(ch.recv(), 2);
    EXPECT_EQ(ch.recv(), 4);
    EXPECT_EQ(ch.try_recv(), std::nullopt);
}

TEST(Channel, CloseWakesBlockedSenderAndReceiver) {
    Channel<int> full(1);
    ASSERT_EQ(full.send(1), SendResult::Sent);
    // The single slot stays taken, so this send can end only through the close, whether that comes
    // before or after it blocks.
    std::thread sender([&] { EXPECT_EQ(full.send(2), SendResult::Closed); });
    Channel<int> empty;
    std::thread receiver([&] { EXPECT_EQ(empty.recv(), std::nullopt); });
    full.close();
    empty.close();
    sender.join();
    receiver.join();
}

TEST(Channel, ManyProducersLoseNothing) {
    Channel<int> ch(16);
    std::vector<std::thread> producers;
    // Producer p sends p * 1000 to p * 1000 + 499, so the four ranges don't overlap.
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < 500; ++i) ch.send(p * 1000 + i);
        });
    long long sum = 0;
    // The 2000 values pass through 16 slots, so receiving comes before joining: the other order
    // would leave producers blocked forever.
    for (int i = 0; i < 2000; ++i) sum += *ch.recv();
    for (auto& t : producers) t.join();
    long long expected = 0;
    for (int p = 0; p < 4; ++p)
        for (int i = 0; i < 500; ++i) expected += p * 1000 + i;
    EXPECT_EQ(sum, expected);
}

TEST(Channel, SendOrTakeInMergesIntoTheBackOnlyWhenItAgrees) {
    // Values are runs of digits; the back takes a digit in while it holds fewer than three.
    Channel<std::vector<int>> ch;
    auto send = [&](int d) {
        return ch.send_or_take_in(
            [&](std::vector<int>& back) {
                if (back.size() >= 3) return false;
                back.push_back(d);
                return true;
            },
            [&] { return std::vector<int>{d}; });
    };
    // 1 to 3 and 4 to 6 fill two runs; 7 finds the back full and starts a third.
    for (int d = 1; d <= 7; ++d) ASSERT_EQ(send(d), SendResult::Sent);
    ASSERT_EQ(ch.send(std::vector<int>{}), SendResult::Sent);  // an empty run at the back takes in the next
    ASSERT_EQ(send(8), SendResult::Sent);
    EXPECT_EQ(ch.size(), 4u);
    EXPECT_EQ(ch.try_recv(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ch.try_recv(), (std::vector<int>{4, 5, 6}));
    EXPECT_EQ(ch.try_recv(), (std::vector<int>{7}));
    EXPECT_EQ(ch.try_recv(), (std::vector<int>{8}));
    ch.close();
    bool called = false;
    // Either callback would set the flag, so this shows that a closed channel runs neither of
    // them.
    EXPECT_EQ(ch.send_or_take_in([&](std::vector<int>&) { return called = true; },
                                 [&] {
                                     called = true;
                                     return std::vector<int>{};
                                 }),
              SendResult::Closed);
    EXPECT_FALSE(called);
}

TEST(Channel, SendOrTakeInWakesAReceiverWaitingOnAnEmptyChannel) {
    Channel<int> ch;
    std::thread receiver([&] { EXPECT_EQ(ch.recv(), 5); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it wait; the test holds either way
    // The merge callback refuses, so 5 can come only from the second callback.
    EXPECT_EQ(ch.send_or_take_in([](int&) { return false; }, [] { return 5; }), SendResult::Sent);
    receiver.join();
}
