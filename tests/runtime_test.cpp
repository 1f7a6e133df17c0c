/*
 * Tests the task runtime: spawned coroutine tasks with abort, join and wait; the bounded queue's
 * capacity, order, closing and aborted waits; the async mutex; and the hook that receives errors
 * no one awaited. Tests that need a task parked at a given await use SuspendedTasks: each task
 * marks itself, the test waits until the count reaches the number expected, then settles before
 * acting, so the action lands while the task already waits. The UnhandledErrors fixture installs a
 * recording hook in SetUp and restores the default in TearDown, so each hook test sees only its
 * own reports.
 */
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include "support/suspended_tasks.hpp"
#include "support/wait_until.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace qb::rt;
using namespace std::chrono_literals;
using qb::test::wait_until;

namespace {

// Captures the hook's calls for one test and restores the default afterwards.
class UnhandledErrors : public ::testing::Test {
protected:
  void SetUp() override {
    // The hook can be called from a worker thread, so each append happens under m_, and seen()
    // copies under the same lock.
    set_unhandled_error_hook([this](std::exception_ptr e) {
      std::lock_guard lock(m_);
      seen_.push_back(what_of(e));
    });
  }
  // An empty function restores the default hook; without this the hook would keep pointing at this
  // fixture after it is destroyed.
  void TearDown() override { set_unhandled_error_hook({}); }
  // Returns a copy so the caller can compare it while tasks may still be reporting.
  std::vector<std::string> seen() {
    std::lock_guard lock(m_);
    return seen_;
  }

private:
  std::mutex m_;
  std::vector<std::string> seen_;
};

} // namespace

// The loop never ends by itself, so only the abort can end it; join must then return, and the
// handle must report both finished and aborted.
TEST(Runtime, AbortStopsTaskAtNextSuspensionAndJoinReturns) {
  std::atomic<int> steps{0};
  auto task = spawn([&]() -> Async<void> {
    for (;;) {
      ++steps;
      co_await sleep_for(10ms);
    }
  });
  // Waiting for three steps means the task has already been through its sleep several times, so
  // the abort meets a task that is really looping.
  ASSERT_TRUE(wait_until([&] { return steps >= 3; }, 10s));
  task.abort();
  // join is awaitable, so it is driven from a coroutine that block_on runs to completion on the
  // test thread.
  block_on([&]() -> Async<void> { co_await task.join(); });
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(task.aborted());
}

TEST(Runtime, AbortWhileRunningTakesEffectAtNextSuspension) {
  std::atomic<bool> started{false}, go{false}, after{false};
  auto task = spawn([&]() -> Async<void> {
    started = true;
    // The spin keeps the task running on its worker without a suspension, so the abort below
    // arrives mid-run; the request must be held and honoured at the first later suspension, the
    // sleep, so after is never set.
    while (!go)
      std::this_thread::yield(); // busy: no suspension point yet
    co_await sleep_for(1ms);
    after = true;
  });
  while (!started)
    std::this_thread::yield();
  task.abort(); // the request is queued before the task can reach its sleep
  go = true;
  // wait blocks the test thread itself, unlike join, which has to be awaited.
  task.wait();
  EXPECT_FALSE(after);
  EXPECT_TRUE(task.aborted());
}

// Four joiners wait on one task at once; each must be resumed once it ends, and a later join of
// the ended task must not hang.
TEST(Runtime, JoinOfFinishedTaskAndManyJoiners) {
  auto task = spawn([]() -> Async<void> { co_await sleep_for(5ms); });
  std::atomic<int> joined{0};
  std::vector<TaskHandle> joiners;
  for (int i = 0; i < 4; ++i)
    joiners.push_back(spawn([&, task]() -> Async<void> {
      co_await task.join();
      ++joined;
    }));
  for (auto &j : joiners)
    j.wait();
  EXPECT_EQ(joined, 4);
  EXPECT_FALSE(task.aborted());
  block_on([&]() -> Async<void> { co_await task.join(); }); // already ended: returns at once
}

TEST(Queue, HoldsExactlyCapacityThenWaitsAndKeepsOrder) {
  auto [tx, rx] = make_queue<std::string>(32);
  int accepted = 0;
  // try_send returns false once the queue is full, so accepted counts the places exactly: 32 items
  // named 0 to 31.
  while (tx.try_send(std::to_string(accepted)))
    ++accepted;
  EXPECT_EQ(accepted, 32);
  std::atomic<bool> sent33{false};
  qb::test::SuspendedTasks waiting;
  // The lambda is mutable so the captured sender copy can be used non-const.
  auto producer = spawn([&, tx = tx]() mutable -> Async<void> {
    co_await waiting.mark();
    co_await tx.send("32");
    sent33 = true;
  });
  ASSERT_TRUE(wait_until([&] { return waiting.count() == 1; }, 10s));
  // After settle the producer is parked in send, so sent33 still being false shows the full queue
  // holds it back, not that it has not run yet.
  waiting.settle();
  EXPECT_FALSE(sent33);
  std::vector<std::string> got;
  // The first receive frees a place, which lets the parked send of "32" finish; the items arrive 0
  // to 32 in order, the waited one last.
  block_on([&]() -> Async<void> {
    for (int i = 0; i < 33; ++i)
      got.push_back(*co_await rx.receive());
  });
  producer.wait();
  EXPECT_TRUE(sent33);
  for (int i = 0; i < 33; ++i)
    EXPECT_EQ(got[i], std::to_string(i));
}

TEST(Queue, ReceiverGetsEverythingQueuedAfterLastSenderGoes) {
  auto [tx, rx] = make_queue<int>(8);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(tx.try_send(i));
  { auto gone = std::move(tx); }
  std::vector<int> got;
  block_on([&]() -> Async<void> {
    while (auto v = co_await rx.receive())
      got.push_back(*v);
  });
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Queue, TryReceiveTakesWhatIsQueuedAndLetsAWaitingSenderIn) {
  auto [tx, rx] = make_queue<int>(2);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  // send(3) cannot fit in the full capacity-2 queue, so the producer waits until the try_receive
  // below frees a place.
  auto producer = spawn([tx = tx]() mutable -> Async<void> { co_await tx.send(3); });
  EXPECT_EQ(rx.try_receive(), 1);
  producer.wait(); // the freed place took the waiting item
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive(), 3);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

// Three producers park on a full capacity-1 queue; closing the receiver must wake all three with a
// failed send, and a later try_send must fail too.
TEST(Queue, ClosingReceiverWakesWaitingProducers) {
  auto [tx, rx] = make_queue<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  std::atomic<int> failures{0};
  qb::test::SuspendedTasks waiting;
  std::vector<TaskHandle> producers;
  for (int i = 0; i < 3; ++i)
    producers.push_back(spawn([&, tx = tx]() mutable -> Async<void> {
      co_await waiting.mark();
      if (!co_await tx.send(2))
        ++failures;
    }));
  ASSERT_TRUE(wait_until([&] { return waiting.count() == 3; }, 10s));
  waiting.settle(); // all three now wait in send
  EXPECT_EQ(failures, 0);
  // Closing from the receiving side is what wakes the producers; nothing is received to make room.
  rx.close();
  for (auto &p : producers)
    p.wait();
  EXPECT_EQ(failures, 3);
  EXPECT_FALSE(tx.try_send(3));
}

// An abort ends a task that waits in the queue with nothing else to wake it, and the wait it left
// takes nothing from the queue and puts nothing in.
TEST(Queue, AnAbortEndsAWaitInSendOrReceive) {
  // queued is chosen so the task must wait: 0 leaves receive with nothing to take, 1 fills the
  // single place so send has no room.
  struct Case {
    const char *name;
    std::size_t queued; // before the task waits; the capacity is 1
  };
  for (auto c : {Case{"receive from an empty queue", 0}, Case{"send into a full queue", 1}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_queue<int>(1);
    for (std::size_t i = 0; i < c.queued; ++i)
      ASSERT_TRUE(tx.try_send(1));
    std::atomic<bool> woken{false};
    qb::test::SuspendedTasks waiting;
    // Nothing ever sends or receives for this task, so only the abort can end its wait; woken
    // staying false shows the wait did not complete.
    auto task = spawn([&, tx = tx]() mutable -> Async<void> {
      co_await waiting.mark();
      if (c.queued == 0)
        co_await rx.receive();
      else
        co_await tx.send(2);
      woken = true;
    });
    ASSERT_TRUE(wait_until([&] { return waiting.count() == 1; }, 10s));
    waiting.settle();
    task.abort();
    EXPECT_TRUE(wait_until([&] { return task.finished(); }, 10s));
    EXPECT_TRUE(task.aborted());
    EXPECT_FALSE(woken);
    // The queue serves the next waiter as if the aborted one had never been there.
    EXPECT_EQ(rx.try_receive(), c.queued == 0 ? std::nullopt : std::optional<int>(1));
    // In the full case try_receive has just taken the 1 put in before, and the aborted send of 2
    // left nothing behind, so the freed place takes 3 and 3 is the next value received.
    ASSERT_TRUE(tx.try_send(3));
    EXPECT_EQ(block_on([&]() -> Async<std::optional<int>> { co_return co_await rx.receive(); }), 3);
  }
}

// Eight tasks each take the lock twenty times and sleep while holding it; since the guard lives
// across the sleep, a second holder would raise max_inside above 1, and 8 x 20 gives the 160
// total.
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
  for (auto &t : tasks)
    t.wait();
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, 160);
  // Once all tasks are done the lock is free, so try_lock succeeds, and while g lives a second
  // try_lock fails.
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE(m.try_lock());
}

// Each task fails after a sleep, so the throw happens inside the runtime rather than in spawn.
// Since the hook runs before the task counts as finished, wait returning is enough for seen() to
// already hold the new message; the list grows by one per case. A thrown int is reported as
// unknown exception, and a failure is not an abort.
TEST_F(UnhandledErrors, ReachTheHookBeforeTheTaskCountsAsFinished) {
  struct Case {
    std::function<void()> fail;
    std::string what;
  };
  std::vector<Case> cases = {
      {[] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {[] { throw std::out_of_range("index 7"); }, "index 7"},
      {[] { throw 42; }, "unknown exception"},
  };
  std::vector<std::string> expected;
  for (auto &c : cases) {
    // Capturing c by reference holds because wait below ends the task before the loop moves on.
    auto task = spawn([&]() -> Async<void> {
      co_await sleep_for(1ms);
      c.fail();
    });
    task.wait();
    expected.push_back(c.what);
    EXPECT_EQ(seen(), expected);
    EXPECT_FALSE(task.aborted());
  }
}

// An hour's sleep can only end by the abort; neither the aborted task nor the one that ends
// normally may reach the hook.
TEST_F(UnhandledErrors, AnAbortOrANormalEndIsNoError) {
  auto aborted = spawn([]() -> Async<void> { co_await sleep_for(1h); });
  auto normal = spawn([]() -> Async<void> { co_await sleep_for(1ms); });
  aborted.abort();
  aborted.wait();
  normal.wait();
  EXPECT_TRUE(aborted.aborted());
  EXPECT_TRUE(seen().empty());
}

// Only the exception an abort throws, after an abort was asked for, counts as the abort; whatever
// else ends a task is reported, an operation_aborted of its own included.
TEST_F(UnhandledErrors, AnAbortCountsOnlyWhenAskedForAndOnlyForItself) {
  // The text of a real operation_aborted error, which a task that throws one itself must have
  // reported.
  const std::string cancelled =
      boost::system::system_error(boost::asio::error::operation_aborted).what();
  struct Case {
    const char *what;
    bool abort;
    std::function<Async<void>()> body;
    bool aborted;
    std::vector<std::string> reported;
  };
  // An abort taken in a sleep is the abort; an operation_aborted thrown with no abort asked is
  // reported; a task that catches the abort and then throws reports its own error and is not
  // aborted; one that catches it and returns is neither aborted nor reported; a plain failure is
  // reported.
  const Case cases[] = {
      {"aborted in a sleep", true, []() -> Async<void> { co_await sleep_for(1h); }, true, {}},
      {"its own operation_aborted, no abort asked",
       false,
       []() -> Async<void> {
         co_await sleep_for(1ms);
         throw boost::system::system_error(boost::asio::error::operation_aborted);
       },
       false,
       {cancelled}},
      {"fails while being aborted",
       true,
       []() -> Async<void> {
         // The abort surfaces as a system_error from the sleep, so catching it swallows the abort
         // and what follows decides how the task ends.
         try {
           co_await sleep_for(1h);
         } catch (const boost::system::system_error &) {
         }
         throw std::runtime_error("clean-up failed");
       },
       false,
       {"clean-up failed"}},
      {"takes the abort and ends normally",
       true,
       []() -> Async<void> {
         try {
           co_await sleep_for(1h);
         } catch (const boost::system::system_error &) {
         }
       },
       false,
       {}},
      {"fails with no abort",
       false,
       []() -> Async<void> {
         co_await sleep_for(1ms);
         throw std::runtime_error("disk on fire");
       },
       false,
       {"disk on fire"}},
  };
  std::vector<std::string> expected;
  for (const auto &c : cases) {
    auto task = spawn([&c]() -> Async<void> { co_await c.body(); });
    // The abort is asked right after spawn, long before the body's hour-long sleep could end.
    if (c.abort)
      task.abort();
    task.wait();
    EXPECT_EQ(task.aborted(), c.aborted) << c.what;
    expected.insert(expected.end(), c.reported.begin(), c.reported.end());
    EXPECT_EQ(seen(), expected) << c.what;
  }
}

// A coroutine that nobody awaits hands what it threw to the hook; a normal end is no error.
TEST_F(UnhandledErrors, ReportErrorsInPlaceOfDetached) {
  std::atomic<int> ended{0};
  // report_errors takes the place of a detached completion token: an exception from a coroutine no
  // one awaits goes to the hook, a normal return reports nothing.
  boost::asio::co_spawn(
      executor(),
      [&]() -> Async<void> {
        ++ended;
        co_return;
      },
      report_errors);
  boost::asio::co_spawn(
      executor(),
      [&]() -> Async<int> {
        ++ended;
        throw std::runtime_error("lost in the background");
        // Never reached; together with the one above it, the co_return is what makes each lambda a
        // coroutine.
        co_return 1;
      },
      report_errors);
  // Both conditions are needed: ended can reach 2 before the second coroutine's exception has
  // reached the hook.
  ASSERT_TRUE(wait_until([&] { return ended == 2 && !seen().empty(); }, 10s));
  EXPECT_EQ(seen(), std::vector<std::string>{"lost in the background"});
}

TEST(UnhandledErrorHook, AThrowingHookLeavesThePoolRunning) {
  std::atomic<int> calls{0};
  set_unhandled_error_hook([&](std::exception_ptr) {
    ++calls;
    throw std::logic_error("hook failed too");
  });
  // More failing tasks than worker threads: a worker lost to the hook would show as a hang.
  std::vector<TaskHandle> tasks;
  // Four times the core count, with a floor of 4 cores, so at least 16 tasks; every hook call
  // throws, and if that exception took a worker down, enough failures would leave no worker and
  // wait would hang.
  for (unsigned i = 0; i < 4 * std::max(4u, std::thread::hardware_concurrency()); ++i)
    tasks.push_back(spawn([]() -> Async<void> {
      co_await sleep_for(1ms);
      throw std::runtime_error("task failed");
    }));
  for (auto &t : tasks)
    t.wait();
  // Restored here, before the checks, because this test has no fixture to restore it.
  set_unhandled_error_hook({});
  EXPECT_EQ(calls, static_cast<int>(tasks.size()));
  // A last sleep on the pool shows it still runs work after every hook call threw.
  block_on([]() -> Async<void> { co_await sleep_for(1ms); });
}

// With no hook installed, the default writes one line to standard error: a fixed prefix, the
// exception's message and a newline.
TEST(UnhandledErrorHook, DefaultWritesTheErrorToStandardError) {
  testing::internal::CaptureStderr();
  spawn([]() -> Async<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("nobody listens");
  }).wait();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unhandled error in a task: nobody listens\n");
}

// Aborts racing with the tasks' own ends, from several threads; ThreadSanitizer checks the state.
TEST(Runtime, AbortRacingWithTheEndOfTheTask) {
  // Sleeps of 0 to 49 microseconds make the task's end fall before, during or after the three
  // aborts in different rounds; in every order wait must return and the task be finished.
  for (int round = 0; round < 200; ++round) {
    auto task = spawn(
        [d = std::chrono::microseconds(round % 50)]() -> Async<void> { co_await sleep_for(d); });
    std::vector<std::thread> aborters;
    for (int i = 0; i < 3; ++i)
      aborters.emplace_back([task] { task.abort(); });
    for (auto &a : aborters)
      a.join();
    task.wait();
    EXPECT_TRUE(task.finished());
  }
}
