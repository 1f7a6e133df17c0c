#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

using namespace qb::rt;
using namespace std::chrono_literals;

TEST(Runtime, AbortStopsTaskAtNextSuspensionAndJoinReturns) {
  std::atomic<int> steps{0};
  auto task = spawn([&]() -> Async<void> {
    for (;;) {
      ++steps;
      co_await sleep_for(10ms);
    }
  });
  while (steps < 3) std::this_thread::sleep_for(1ms);
  task.abort();
  block_on([&]() -> Async<void> { co_await task.join(); });
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(task.aborted());
  int seen = steps;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(steps, seen);
}

TEST(Runtime, AbortWhileRunningTakesEffectAtNextSuspension) {
  std::atomic<bool> started{false}, go{false}, after{false};
  auto task = spawn([&]() -> Async<void> {
    started = true;
    while (!go) std::this_thread::yield(); // busy: no suspension point yet
    co_await sleep_for(1ms);
    after = true;
  });
  while (!started) std::this_thread::yield();
  task.abort();
  std::this_thread::sleep_for(10ms);
  go = true;
  task.wait();
  EXPECT_FALSE(after);
  EXPECT_TRUE(task.aborted());
}

TEST(Runtime, JoinOfFinishedTaskAndManyJoiners) {
  auto task = spawn([]() -> Async<void> { co_await sleep_for(5ms); });
  std::atomic<int> joined{0};
  std::vector<TaskHandle> joiners;
  for (int i = 0; i < 4; ++i)
    joiners.push_back(spawn([&, task]() -> Async<void> {
      co_await task.join();
      ++joined;
    }));
  for (auto& j : joiners) j.wait();
  EXPECT_EQ(joined, 4);
  EXPECT_FALSE(task.aborted());
  block_on([&]() -> Async<void> { co_await task.join(); }); // already ended: returns at once
}

TEST(Queue, HoldsExactlyCapacityThenWaitsAndKeepsOrder) {
  auto [tx, rx] = make_queue<std::string>(32);
  int accepted = 0;
  while (tx.try_send(std::to_string(accepted))) ++accepted;
  EXPECT_EQ(accepted, 32);
  std::atomic<bool> sent33{false};
  auto producer = spawn([&, tx = tx]() mutable -> Async<void> {
    co_await tx.send("32");
    sent33 = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent33);
  std::vector<std::string> got;
  block_on([&]() -> Async<void> {
    for (int i = 0; i < 33; ++i) got.push_back(*co_await rx.receive());
  });
  producer.wait();
  EXPECT_TRUE(sent33);
  for (int i = 0; i < 33; ++i) EXPECT_EQ(got[i], std::to_string(i));
}

TEST(Queue, ReceiverGetsEverythingQueuedAfterLastSenderGoes) {
  auto [tx, rx] = make_queue<int>(8);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.try_send(i));
  { auto gone = std::move(tx); }
  std::vector<int> got;
  block_on([&]() -> Async<void> {
    while (auto v = co_await rx.receive()) got.push_back(*v);
  });
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Queue, TryReceiveTakesWhatIsQueuedAndLetsAWaitingSenderIn) {
  auto [tx, rx] = make_queue<int>(2);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  auto producer = spawn([tx = tx]() mutable -> Async<void> { co_await tx.send(3); });
  EXPECT_EQ(rx.try_receive(), 1);
  producer.wait(); // the freed place took the waiting item
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive(), 3);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(Queue, ClosingReceiverWakesWaitingProducers) {
  auto [tx, rx] = make_queue<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  std::atomic<int> failures{0};
  std::vector<TaskHandle> producers;
  for (int i = 0; i < 3; ++i)
    producers.push_back(spawn([&, tx = tx]() mutable -> Async<void> {
      if (!co_await tx.send(2)) ++failures;
    }));
  std::this_thread::sleep_for(20ms);
  rx.close();
  for (auto& p : producers) p.wait();
  EXPECT_EQ(failures, 3);
  EXPECT_FALSE(tx.try_send(3));
}

TEST(AsyncMutex, SerialisesHoldersWithoutBlockingThreads) {
  AsyncMutex m;
  int inside = 0, max_inside = 0, total = 0;
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 8; ++i)
    tasks.push_back(spawn([&]() -> Async<void> {
      for (int k = 0; k < 20; ++k) {
        auto g = co_await m.lock();
        max_inside = std::max(max_inside, ++inside);
        co_await sleep_for(100us);
        ++total;
        --inside;
      }
    }));
  for (auto& t : tasks) t.wait();
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, 160);
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE(m.try_lock());
}
