/*
 * A guard whose constructor starts a thread that waits out the limit; the destructor sets the flag
 * under the mutex, wakes the thread and joins it, so a test that ends in time returns normally.
 */
#pragma once
// Ends a hung test: aborts the process when the guard is still alive after `limit`.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace qb::test {

class Watchdog {
public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(m_);
          // The predicate is checked before waiting and after each wakeup, so an early notify or a
          // spurious wakeup cannot cause an abort; false means the full limit passed with done_
          // still unset.
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "test watchdog: no end after %llds, aborting\n",
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last so it starts only after the mutex, condition variable and flag it uses have been
  // built.
  std::thread thread_;
};

} // namespace qb::test
