/*
 * Exercises the channel's sending and receiving ends across threads: delivery and order, blocking,
 * polling and timed receives, sends that wait at capacity, and closing. Tests build a pair, copy
 * its handles into threads, then overwrite their own handles with default ones, so the channel
 * closes when the last copy on either side is gone; rx.close() closes it directly. After a close,
 * sends fail at once, while values already queued can still be received before receives report the
 * end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"

using namespace base;
using namespace std::chrono_literals;

namespace {
// Capacity 0 selects the unbounded channel here, so one loop can run the same checks over both
// kinds; it does not mean a channel without a buffer.
std::pair<Sender<int>, Receiver<int>> make(std::size_t capacity) {
  return capacity == 0 ? unbounded_channel<int>() : channel<int>(capacity);
}
}  // namespace

// Every value arrives exactly once, and each consumer sees each producer's
// values in the order they were sent; the channel closes when the last
// producer lets go of its sender.
TEST(Channel, ManyProducersManyConsumersDeliverEachValueOnce) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
  for (std::size_t capacity : {0u, 1u, 8u}) {
    auto [tx, rx] = make(capacity);
    std::vector<std::thread> threads;
    std::mutex m;
    std::vector<int> all;
    bool in_order = true;
    for (int c = 0; c < kConsumers; ++c) {
      // Each consumer owns a copy of the receiver, because the test resets its own while these
      // threads still run.
      threads.emplace_back([&, rx = rx]() mutable {
        std::vector<int> got;
        while (auto v = rx.recv()) got.push_back(*v);
        std::map<int, int> last;
        bool ordered = true;
        for (int v : got) {
          int producer = v / kPerProducer;
          // Values 4000 to 5999 belong to producer 2, so getting 4005 after 4007 breaks the order.
          // Gaps are fine, since other consumers take the values in between.
          if (last.count(producer) && last[producer] >= v) ordered = false;
          last[producer] = v;
        }
        std::lock_guard lk(m);
        in_order = in_order && ordered;
        all.insert(all.end(), got.begin(), got.end());
      });
    }
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([p, tx = tx]() mutable {
        for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.send(p * kPerProducer + i).ok());
      });
    }
    tx = Sender<int>();  // the producers' copies now decide when it closes
    rx = Receiver<int>();
    // These joins can end only because tx was reset: a sender kept here would hold the channel
    // open and leave the consumers waiting in recv().
    for (auto& t : threads) t.join();
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), std::size_t(kProducers * kPerProducer)) << "capacity " << capacity;
    // With the size already known to be 8000, finding i at each sorted position rules out both
    // lost and repeated values.
    for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(all[i], i) << "capacity " << capacity;
    EXPECT_TRUE(in_order) << "capacity " << capacity;
  }
}

TEST(Channel, ReceiversDrainAfterCloseAndSendersFail) {
  for (std::size_t capacity : {0u, 3u}) {
    auto [tx, rx] = make(capacity);
    // Nobody receives yet, so the bounded case needs room for all three values; with a capacity of
    // 2 the third send would wait forever.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(i).ok());
    rx.close();
    EXPECT_TRUE(tx.closed());
    Status late = tx.send(9);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().text, "channel closed");
    EXPECT_EQ(*rx.recv(), 0);
    EXPECT_EQ(*rx.try_recv(), 1);
    EXPECT_EQ(*rx.recv_for(1s), 2);
    // The three receives above took 0, 1 and 2, one by each way of receiving. Only now, closed and
    // drained, does the channel report its end.
    EXPECT_FALSE(rx.recv().has_value());
    EXPECT_EQ(rx.try_recv().status, RecvStatus::closed);
    EXPECT_EQ(rx.recv_for(1s).status, RecvStatus::closed);
  }
}

TEST(Channel, NonBlockingAndTimedReceive) {
  auto [tx, rx] = unbounded_channel<std::string>();
  // An open channel with nothing queued answers empty or timed_out, which a caller can tell from
  // closed.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::empty);
  EXPECT_EQ(rx.recv_for(5ms).status, RecvStatus::timed_out);
  ASSERT_TRUE(tx.send("a").ok());
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "a");
  // A value sent while the receiver waits ends the wait.
  std::thread later([tx = tx]() mutable {
    std::this_thread::sleep_for(5ms);
    (void)tx.send("b");
  });
  // Adding the largest duration to the current time would overflow, so this checks that such a
  // wait still lasts until the value arrives.
  auto waited = rx.recv_for(std::chrono::steady_clock::duration::max());
  later.join();
  ASSERT_EQ(waited.status, RecvStatus::ok);
  EXPECT_EQ(*waited, "b");
}

TEST(Channel, BoundedSendWaitsForRoomAndCloseReleasesIt) {
  auto [tx, rx] = channel<int>(2);
  ASSERT_TRUE(tx.send(1).ok());
  ASSERT_TRUE(tx.send(2).ok());
  std::atomic<bool> sent{false};
  std::thread third([&, tx = tx]() mutable {
    ASSERT_TRUE(tx.send(3).ok());
    sent = true;
  });
  // Values 1 and 2 fill the channel, so send(3) has to wait; the pause gives its thread time to
  // get there.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(*rx.recv(), 1);
  third.join();
  EXPECT_TRUE(sent.load());
  // Taking 1 freed a slot and 3 moved into it, so the channel holds 2 and 3 and is full again for
  // the next sender.
  EXPECT_EQ(rx.size(), 2u);

  // A sender blocked on a full channel fails once the channel closes.
  Status blocked;
  std::thread fourth([&, tx = tx]() mutable { blocked = tx.send(4); });
  std::this_thread::sleep_for(10ms);
  rx.close();
  // The thread writes blocked without a lock, so it may be read only after this join.
  fourth.join();
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().text, "channel closed");
  EXPECT_EQ(*rx.recv(), 2);
  EXPECT_EQ(*rx.recv(), 3);
  EXPECT_FALSE(rx.recv().has_value());
}

TEST(Channel, ClosesWhenAllSendersOrAllReceiversAreGone) {
  {
    auto [tx, rx] = unbounded_channel<std::unique_ptr<int>>();
    Sender<std::unique_ptr<int>> copy = tx;
    ASSERT_TRUE(copy.send(std::make_unique<int>(5)).ok());
    tx = Sender<std::unique_ptr<int>>();
    EXPECT_FALSE(rx.closed());
    copy = Sender<std::unique_ptr<int>>();
    EXPECT_TRUE(rx.closed());
    // The first dereference opens the receive result, the second the unique_ptr inside it.
    EXPECT_EQ(**rx.recv(), 5);
    EXPECT_FALSE(rx.recv().has_value());
  }
  {
    auto [tx, rx] = channel<int>(1);
    Receiver<int> copy = rx;
    rx = Receiver<int>();
    EXPECT_TRUE(tx.send(1).ok());
    copy = Receiver<int>();
    // The single slot still holds 1, so a send that looked for room before noticing the close
    // would wait here forever.
    EXPECT_EQ(tx.send(2).error().text, "channel closed");
  }
  // A blocked receiver wakes when the last sender goes away.
  auto [tx, rx] = unbounded_channel<int>();
  std::thread waiter([rx = rx]() mutable { EXPECT_FALSE(rx.recv().has_value()); });
  std::this_thread::sleep_for(5ms);
  tx = Sender<int>();
  waiter.join();
}
