#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace qb::rt {

asio::thread_pool &pool() {
  // Never destroyed: tasks may still run while the process exits.
  static auto *p = new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  return *p;
}

Executor executor() { return pool().get_executor(); }

Executor make_serial() { return asio::make_strand(pool()); }

namespace {

std::mutex hook_mutex;
UnhandledErrorHook unhandled_error_hook; // guarded by hook_mutex; empty: the default

// The exception an abort throws at the task's suspension point, and nothing else: a task that
// failed on its own while the abort was on its way still reports its failure.
bool is_abort(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error &err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

} // namespace

void report_unhandled(std::exception_ptr e) {
  UnhandledErrorHook hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = unhandled_error_hook;
  }
  try {
    if (hook)
      hook(e);
    else
      std::fputs(("Unhandled error in a task: " + what_of(e) + "\n").c_str(), stderr);
  } catch (...) {
    // Letting it out would end the worker thread and with it the pool.
  }
}

void set_unhandled_error_hook(UnhandledErrorHook hook) {
  std::lock_guard lock(hook_mutex);
  unhandled_error_hook = std::move(hook);
}

std::string what_of(std::exception_ptr e) {
  if (!e)
    return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception &err) {
    return err.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace detail {
struct TaskState {
  explicit TaskState(Executor ex) : strand(std::move(ex)), done_channel(pool().get_executor(), 0) {}
  Executor strand;
  asio::cancellation_signal cancel; // touched only on `strand`
  // Closed when the task ends: wakes every joiner at once.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done_channel;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> was_aborted{false};
  std::atomic<bool> abort_requested{false};
};

Async<void> throw_if_aborted() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}
} // namespace detail

void TaskHandle::abort() const {
  if (!state_)
    return;
  {
    // `done` is written by the task's completion on another thread.
    std::lock_guard lock(state_->m);
    if (state_->done)
      return;
  }
  state_->abort_requested = true;
  asio::post(state_->strand, [s = state_] { s->cancel.emit(asio::cancellation_type::all); });
}

Async<void> TaskHandle::join() const {
  if (!state_)
    co_return;
  auto s = state_;
  co_await s->done_channel.async_receive(asio::as_tuple(asio::use_awaitable));
}

void TaskHandle::wait() const {
  if (!state_)
    return;
  std::unique_lock lock(state_->m);
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool TaskHandle::finished() const {
  if (!state_)
    return true;
  std::lock_guard lock(state_->m);
  return state_->done;
}

bool TaskHandle::aborted() const { return state_ && state_->was_aborted; }

TaskHandle spawn(Async<void> task) {
  auto s = std::make_shared<detail::TaskState>(asio::make_strand(pool()));
  asio::co_spawn(s->strand, std::move(task),
                 asio::bind_cancellation_slot(s->cancel.slot(), [s](std::exception_ptr e) {
                   if (e) {
                     // An operation_aborted that no abort asked for is a failure of the task
                     // (a socket closed under it, say), not an abort.
                     if (s->abort_requested && is_abort(e))
                       s->was_aborted = true;
                     else
                       report_unhandled(e);
                   }
                   {
                     std::lock_guard lock(s->m);
                     s->done = true;
                   }
                   s->cv.notify_all();
                   s->done_channel.close();
                 }));
  return TaskHandle(s);
}

Async<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
  co_await detail::throw_if_aborted();
}

} // namespace qb::rt
