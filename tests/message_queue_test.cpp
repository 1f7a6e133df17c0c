// A data channel's messages reach its handler one at a time and in order, and a job that throws
// neither stops the ones after it nor goes unseen.
#include "core/console.hpp"
#include "rtc/message_queue.hpp"
#include "support/wait_until.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace qb;
using namespace qb::rtc;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Counts what has left the queue, as the association's back-pressure does.
class CountingQueue final : public rtc::detail::MessageQueue {
public:
  CountingQueue() : MessageQueue(rt::make_serial()) {}
  std::atomic<std::size_t> handed_bytes{0};

private:
  void handled(std::size_t bytes) override { handed_bytes += bytes; }
};

class Lines {
public:
  void add(std::string line) {
    std::lock_guard lock(m_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(m_);
    return lines_;
  }

private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

rt::Async<void> take(Lines &seen, std::string text) {
  seen.add(std::move(text));
  co_return;
}
rt::Async<void> throw_at_once() {
  throw std::runtime_error("bad message");
  co_return;
}
rt::Async<void> throw_after_suspending() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("bad message");
}
rt::Async<void> throw_no_standard_exception() {
  throw 42;
  co_return;
}

struct Failure {
  const char *name;
  // The handler for the message that fails.
  std::function<rt::Async<void>()> failing;
  const char *line;
};
void PrintTo(const Failure &failure, std::ostream *out) { *out << failure.name; }

class DrainAfterAFailingJob : public ::testing::TestWithParam<Failure> {
protected:
  void SetUp() override {
    set_console_sink([this](std::string_view line) { console.add(std::string(line)); });
  }
  void TearDown() override { set_console_sink({}); }

  Lines console;
};

TEST_P(DrainAfterAFailingJob, TheNextMessagesAreHandledAndTheFailureIsReported) {
  auto queue = std::make_shared<CountingQueue>();
  Lines seen;
  auto failing = GetParam().failing;
  queue->set_handler([&seen, failing](DataMessage message) -> rt::Async<void> {
    auto text = std::get<std::string>(message);
    if (text == "boom")
      return failing();
    return take(seen, text);
  });
  queue->push(std::string("a"));
  queue->push(std::string("boom"));
  queue->push(std::string("c"));
  ASSERT_TRUE(test::wait_until([&] { return seen.get().size() == 2; }, 10s));
  // Pushed only after the drain has gone idle, so it needs a drain that was left startable.
  ASSERT_TRUE(test::wait_until([&] { return queue->handed_bytes == 6; }, 10s));
  queue->push(std::string("d"));
  ASSERT_TRUE(test::wait_until([&] { return seen.get().size() == 3; }, 10s));
  EXPECT_EQ(seen.get(), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(queue->handed_bytes, 7u);
  EXPECT_EQ(console.get(), std::vector<std::string>{GetParam().line});
}

INSTANTIATE_TEST_SUITE_P(
    Failures, DrainAfterAFailingJob,
    ::testing::Values(Failure{"HandlerThrowsBeforeGivingAJob",
                              []() -> rt::Async<void> { throw std::runtime_error("bad message"); },
                              "Data channel message handler failed: bad message"},
                      Failure{"JobThrowsAtOnce", &throw_at_once,
                              "Data channel message handler failed: bad message"},
                      Failure{"JobThrowsAfterSuspending", &throw_after_suspending,
                              "Data channel message handler failed: bad message"},
                      Failure{"JobThrowsSomethingElse", &throw_no_standard_exception,
                              "Data channel message handler failed: unknown exception"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MessageQueue, AGonePeerLetsTheHandlerGoOnceAFailedJobHasEnded) {
  set_console_sink([](std::string_view) {});
  auto queue = std::make_shared<CountingQueue>();
  auto held = std::make_shared<int>(0); // stands for what a handler holds
  std::weak_ptr<int> watch = held;
  queue->set_handler([held = std::move(held)](DataMessage) { return throw_after_suspending(); });
  queue->push(std::string("boom"));
  queue->peer_gone();
  EXPECT_TRUE(test::wait_until([&] { return watch.expired(); }, 10s));
  EXPECT_EQ(queue->handed_bytes, 4u);
  set_console_sink({});
}

// The host sets a channel's handler from a job on the run-time, and the viewer may have sent its
// first messages by then; pushing from the run-time is the same case. On a run-time thread the
// drain may start there and then, so it must not find the queue still locked by its starter.
TEST(MessageQueue, AHandlerSetOrAMessagePushedOnTheRunTimeGetsItsMessagesHanded) {
  auto queue = std::make_shared<CountingQueue>();
  Lines seen;
  queue->push(std::string("early"));
  auto on_runtime = [](std::function<void()> f) {
    rt::block_on([f]() -> rt::Async<void> {
      f();
      co_return;
    });
  };
  on_runtime([&] {
    queue->set_handler([&seen](DataMessage m) { return take(seen, std::get<std::string>(m)); });
  });
  ASSERT_TRUE(test::wait_until([&] { return seen.get().size() == 1; }, 10s));
  ASSERT_TRUE(test::wait_until([&] { return queue->handed_bytes == 5; }, 10s));
  on_runtime([&] { queue->push(std::string("late")); });
  ASSERT_TRUE(test::wait_until([&] { return seen.get().size() == 2; }, 10s));
  EXPECT_EQ(seen.get(), (std::vector<std::string>{"early", "late"}));
}

} // namespace
