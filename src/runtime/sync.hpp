#pragma once
// Asynchronous mutex and bounded multi-producer queue for tasks of the run-time.
#include "runtime/runtime.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qb::rt {

// A mutex with one permit whose lock suspends instead of blocking; waiters are served in order.
class AsyncMutex {
public:
  class Guard {
  public:
    Guard() = default;
    explicit Guard(AsyncMutex *m) : m_(m) {}
    Guard(Guard &&o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard &operator=(Guard &&o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_)
        std::exchange(m_, nullptr)->unlock();
    }

  private:
    AsyncMutex *m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex &) = delete;
  AsyncMutex &operator=(const AsyncMutex &) = delete;

  Async<Guard> lock() {
    co_await permit().async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return Guard(this);
  }
  std::optional<Guard> try_lock() {
    if (permit().try_send(boost::system::error_code{}))
      return Guard(this);
    return std::nullopt;
  }

private:
  using Permit = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Made on first use, so that creating state does not start the worker pool.
  Permit &permit() {
    std::call_once(made_, [this] { permit_.emplace(pool().get_executor(), 1); });
    return *permit_;
  }
  void unlock() {
    permit().try_receive([](boost::system::error_code) {});
  }
  std::once_flag made_;
  std::optional<Permit> permit_;
};

// A value guarded by an AsyncMutex; hold the guard only for short steps.
template <class T> class AsyncLocked {
public:
  class Access {
  public:
    Access(AsyncMutex::Guard g, T &v) : guard_(std::move(g)), value_(&v) {}
    T &operator*() { return *value_; }
    T *operator->() { return value_; }

  private:
    AsyncMutex::Guard guard_;
    T *value_;
  };

  AsyncLocked() = default;
  explicit AsyncLocked(T v) : value_(std::move(v)) {}
  Async<Access> lock() {
    auto g = co_await mutex_.lock();
    co_return Access(std::move(g), value_);
  }

private:
  AsyncMutex mutex_;
  T value_{};
};

namespace detail {
// Shared state of one queue. Waiters are stored completion handlers, woken on their own executors.
template <class T> struct QueueState {
  // Each waiter resumes by a post to its own executor, never inline.
  using SendHandler = std::function<void(boost::system::error_code, bool)>;
  using ReceiveHandler = std::function<void(boost::system::error_code, std::optional<T>)>;
  struct SendWaiter {
    T item;
    SendHandler handler;
    std::uint64_t id;
  };

  explicit QueueState(std::size_t cap) : capacity(cap) {}

  template <class V, class H>
  static std::function<void(boost::system::error_code, V)> resumer(H handler) {
    auto ex = asio::get_associated_executor(handler, pool().get_executor());
    auto h = std::make_shared<H>(std::move(handler));
    return [ex, h](boost::system::error_code ec, V v) mutable {
      asio::post(ex, [h, ec, v = std::move(v)]() mutable { std::move (*h)(ec, std::move(v)); });
    };
  }
  template <class H, class V> static void complete(H &handler, V &&v) {
    handler(boost::system::error_code{}, std::forward<V>(v));
  }

  // Moves waiting senders' items into free room; call with `m` held.
  void admit_waiting_senders(std::vector<SendHandler> &woken) {
    while (!send_waiters.empty() && items.size() < capacity) {
      items.push_back(std::move(send_waiters.front().item));
      woken.push_back(std::move(send_waiters.front().handler));
      send_waiters.pop_front();
    }
  }

  // Hands the next item (or the end) to a waiting receiver; call with `m` held.
  std::optional<std::pair<ReceiveHandler, std::optional<T>>> serve_receiver() {
    if (!receive_waiter)
      return std::nullopt;
    if (!items.empty()) {
      auto v = std::move(items.front());
      items.pop_front();
      return std::pair{std::move(*std::exchange(receive_waiter, std::nullopt)),
                       std::optional<T>(std::move(v))};
    }
    if (closed || senders == 0)
      return std::pair{std::move(*std::exchange(receive_waiter, std::nullopt)), std::optional<T>{}};
    return std::nullopt;
  }

  // Lets an abort of the waiting task take back its wait `id`: `withdraw(state, id)` runs with `m`
  // held and gives the handler when the wait was still queued. The slot is the task's own, so it
  // is only touched on the task's strand.
  template <class Handler, class Withdraw>
  static void on_abort(Handler &handler, const std::shared_ptr<QueueState> &state, std::uint64_t id,
                       Withdraw withdraw) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected())
      return;
    slot.assign([weak = std::weak_ptr<QueueState>(state), id, withdraw](asio::cancellation_type) {
      auto s = weak.lock();
      if (!s)
        return;
      std::unique_lock lock(s->m);
      auto taken = withdraw(*s, id);
      lock.unlock();
      if (taken)
        (*taken)(asio::error::operation_aborted, {});
    });
  }

  std::mutex m;
  const std::size_t capacity;
  std::deque<T> items;
  std::deque<SendWaiter> send_waiters;
  std::optional<ReceiveHandler> receive_waiter;
  std::uint64_t receive_waiter_id = 0;
  std::uint64_t next_waiter_id = 0;
  long senders = 0;
  bool closed = false;
};

} // namespace detail

// The producing end of a bounded first-in-first-out queue; copies share the queue. When the last
// sender goes, the receiver still gets every queued item and then the end.
// A task aborted while it waits in send or receive stops there; a send taken back queues nothing.
template <class T> class Sender {
public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) { acquire(); }
  Sender(const Sender &o) : s_(o.s_) { acquire(); }
  Sender(Sender &&o) noexcept : s_(std::move(o.s_)) {}
  Sender &operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits while the queue is full; false when the receiving end has closed.
  // Not a coroutine of its own: the awaitable comes straight from the initiation.
  Async<bool> send(T value) {
    return asio::async_initiate<const asio::use_awaitable_t<> &,
                                void(boost::system::error_code, bool)>(
        SendInit{s_, std::move(value)}, asio::use_awaitable);
  }

  // Never waits; false when full or closed.
  bool try_send(T value) {
    if (!s_)
      return false;
    std::unique_lock lock(s_->m);
    if (s_->closed || s_->items.size() >= s_->capacity || !s_->send_waiters.empty())
      return false;
    s_->items.push_back(std::move(value));
    auto served = s_->serve_receiver();
    lock.unlock();
    if (served)
      detail::QueueState<T>::complete(served->first, std::move(served->second));
    return true;
  }

  bool is_closed() const {
    if (!s_)
      return true;
    std::lock_guard lock(s_->m);
    return s_->closed;
  }

private:
  using State = detail::QueueState<T>;
  struct SendInit {
    std::shared_ptr<State> s;
    T value;
    template <class Handler> void operator()(Handler handler) {
      if (!s)
        return State::template resumer<bool>(std::move(handler))({}, false);
      std::unique_lock lock(s->m);
      if (s->closed) {
        lock.unlock();
        return State::template resumer<bool>(std::move(handler))({}, false);
      }
      if (s->items.size() < s->capacity && s->send_waiters.empty()) {
        s->items.push_back(std::move(value));
        auto served = s->serve_receiver();
        lock.unlock();
        if (served)
          State::complete(served->first, std::move(served->second));
        return State::template resumer<bool>(std::move(handler))({}, true);
      }
      auto id = ++s->next_waiter_id;
      State::on_abort(
          handler, s, id,
          [](State &st, std::uint64_t id) -> std::optional<typename State::SendHandler> {
            auto it = std::find_if(st.send_waiters.begin(), st.send_waiters.end(),
                                   [&](auto &w) { return w.id == id; });
            if (it == st.send_waiters.end())
              return std::nullopt;
            auto h = std::move(it->handler);
            st.send_waiters.erase(it);
            return h;
          });
      s->send_waiters.push_back(
          {std::move(value), State::template resumer<bool>(std::move(handler)), id});
    }
  };

  void acquire() {
    if (!s_)
      return;
    std::lock_guard lock(s_->m);
    ++s_->senders;
  }
  void release() {
    if (!s_)
      return;
    auto s = std::move(s_);
    std::unique_lock lock(s->m);
    --s->senders;
    auto served = s->serve_receiver();
    lock.unlock();
    if (served)
      State::complete(served->first, std::move(served->second));
  }
  std::shared_ptr<State> s_;
};

// The one receiving end.
template <class T> class Receiver {
public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver &&) noexcept = default;
  Receiver &operator=(Receiver &&) noexcept = default;
  ~Receiver() { close(); }

  // The next item, or nullopt once every sender has gone (and the queue is drained) or it was
  // closed.
  Async<std::optional<T>> receive() {
    // Made before the co_await: GCC 12 destroys a temporary of a co_await expression twice, and
    // this one holds the queue.
    auto wait = asio::async_initiate<const asio::use_awaitable_t<> &,
                                     void(boost::system::error_code, std::optional<T>)>(
        ReceiveInit{s_}, asio::use_awaitable);
    auto item = co_await std::move(wait);
    co_await detail::throw_if_aborted();
    co_return item;
  }

  // The next item if one is already queued; never waits.
  std::optional<T> try_receive() {
    if (!s_)
      return std::nullopt;
    std::unique_lock lock(s_->m);
    if (s_->items.empty())
      return std::nullopt;
    std::optional<T> v(std::move(s_->items.front()));
    s_->items.pop_front();
    std::vector<typename State::SendHandler> woken;
    s_->admit_waiting_senders(woken);
    lock.unlock();
    for (auto &h : woken)
      State::complete(h, true);
    return v;
  }

  // Refuses further items, drops queued ones and wakes every waiting sender with a failure.
  void close() {
    if (!s_)
      return;
    std::unique_lock lock(s_->m);
    if (s_->closed)
      return;
    s_->closed = true;
    s_->items.clear();
    auto waiters = std::move(s_->send_waiters);
    s_->send_waiters.clear();
    auto served = s_->serve_receiver();
    lock.unlock();
    for (auto &w : waiters)
      State::complete(w.handler, false);
    if (served)
      State::complete(served->first, std::move(served->second));
  }

private:
  using State = detail::QueueState<T>;
  struct ReceiveInit {
    std::shared_ptr<State> s;
    template <class Handler> void operator()(Handler handler) {
      if (!s)
        return State::template resumer<std::optional<T>>(std::move(handler))({}, std::nullopt);
      std::unique_lock lock(s->m);
      auto id = ++s->next_waiter_id;
      State::on_abort(
          handler, s, id,
          [](State &st, std::uint64_t id) -> std::optional<typename State::ReceiveHandler> {
            if (!st.receive_waiter || st.receive_waiter_id != id)
              return std::nullopt;
            return std::exchange(st.receive_waiter, std::nullopt);
          });
      s->receive_waiter.emplace(State::template resumer<std::optional<T>>(std::move(handler)));
      s->receive_waiter_id = id;
      auto served = s->serve_receiver();
      std::vector<typename State::SendHandler> woken;
      s->admit_waiting_senders(woken);
      lock.unlock();
      if (served)
        State::complete(served->first, std::move(served->second));
      for (auto &h : woken)
        State::complete(h, true);
    }
  };

  std::shared_ptr<State> s_;
};

template <class T> std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
  auto s = std::make_shared<detail::QueueState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

} // namespace qb::rt
