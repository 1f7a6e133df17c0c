#pragma once
// The program's asynchronous run-time: a thin layer over Boost.Asio coroutines.
// One shared multi-threaded pool; tasks with abort and join; timed sleeps.
#include "runtime/unhandled_error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>

namespace qb::rt {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void> using Async = asio::awaitable<T>;

// The shared worker pool, created the first time anything asks for it.
asio::thread_pool &pool();
Executor executor();

// A serial executor on the pool: jobs posted to it run one at a time, in order.
Executor make_serial();

namespace detail {
struct TaskState;
// Ends the calling task when it has been aborted. For the end of a wait: an abort that reached the
// task while it was already being woken cancels nothing, yet must end it at this suspension.
Async<void> throw_if_aborted();
} // namespace detail

// Handle of a spawned task. Dropping it detaches the task.
class TaskHandle {
public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  // Requests cancellation; the task stops at its next suspension point.
  void abort() const;
  // Completes once the task has ended, normally or by abort.
  Async<void> join() const;
  // Blocks the calling thread until the task has ended (not for use on pool threads).
  void wait() const;
  bool finished() const;
  // True when the task ended because it was aborted.
  bool aborted() const;
  explicit operator bool() const { return state_ != nullptr; }

private:
  std::shared_ptr<detail::TaskState> state_;
};

// Starts `task` on its own strand of the pool. A task that ends by an exception other than its
// abort hands it to the unhandled-error hook, so no failure ends unseen.
TaskHandle spawn(Async<void> task);

// Keeps a coroutine lambda (and so its captures) alive for as long as its coroutine runs:
// a lambda's captures live in the closure, not in the coroutine frame.
template <class F> Async<void> keep_alive(F f) { co_await f(); }
template <class F>
requires std::is_invocable_r_v<Async<void>, F &> TaskHandle spawn(F f) {
  return spawn(keep_alive(std::move(f)));
}

// Suspends the calling task for `d`.
Async<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs an awaitable on the pool and blocks until it ends; for tests and start-up code.
template <class T> T block_on(Async<T> task) {
  std::promise<T> done;
  auto future = done.get_future();
  asio::co_spawn(asio::make_strand(pool()), std::move(task),
                 [&done](std::exception_ptr e, auto... value) {
                   if (e)
                     done.set_exception(e);
                   else
                     done.set_value(std::move(value)...);
                 });
  return future.get();
}

template <class F>
requires std::is_invocable_v<F &>
auto block_on(F f) {
  return block_on([](F fn) -> decltype(fn()) { co_return co_await fn(); }(std::move(f)));
}

inline void block_on(Async<void> task) {
  std::promise<void> done;
  auto future = done.get_future();
  asio::co_spawn(asio::make_strand(pool()), std::move(task), [&done](std::exception_ptr e) {
    if (e)
      done.set_exception(e);
    else
      done.set_value();
  });
  future.get();
}

} // namespace qb::rt
