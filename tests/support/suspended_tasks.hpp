#pragma once
// Lets a test know, without sleeping, that tasks have reached the wait they are about to enter.
#include "runtime/runtime.hpp"

#include <boost/asio/post.hpp>

#include <cstddef>
#include <future>
#include <mutex>
#include <vector>

namespace qb::test {

// Each task awaits `mark()` right before the wait (with no suspension in between); once `count()`
// shows them all, `settle()` returns only after every one of them has suspended.
class SuspendedTasks {
public:
  rt::Async<void> mark() {
    auto ex = co_await rt::asio::this_coro::executor;
    std::lock_guard lock(m_);
    executors_.push_back(ex);
  }

  std::size_t count() {
    std::lock_guard lock(m_);
    return executors_.size();
  }

  // A task's strand runs one job at a time, so a job posted to it runs once the task has
  // suspended; a second round lets whatever that suspension queued on the strand run as well.
  void settle() {
    std::vector<rt::Executor> all;
    {
      std::lock_guard lock(m_);
      all = executors_;
    }
    for (int round = 0; round < 2; ++round)
      for (auto &ex : all) {
        std::promise<void> ran;
        rt::asio::post(ex, [&ran] { ran.set_value(); });
        ran.get_future().wait();
      }
  }

private:
  std::mutex m_;
  std::vector<rt::Executor> executors_;
};

} // namespace qb::test
