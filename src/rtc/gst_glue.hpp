#pragma once
// Glue between webrtcbin's promises and signals and the run-time; internal to the WebRTC layer.
// webrtcbin calls every signal and promise callback on its own thread; blocking there stalls
// negotiation and every data channel, so callbacks only copy what they were given and post the
// work to the run-time.
#ifndef QB_RTC_INTERNAL
#error "gst_glue.hpp is internal to src/rtc"
#endif
#include "runtime/runtime.hpp"

#include <gst/gst.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qb::rtc::detail {

namespace asio = boost::asio;

// Initialises GStreamer once.
inline void ensure_gst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Calls fn(GstElement *) for every element of the bin and of the bins inside it. A bin that changes
// on the way is walked again from its start, so fn may see an element twice.
template <class Fn> void for_each_element(GstBin *bin, Fn fn) {
  GstIterator *it = gst_bin_iterate_recurse(bin);
  GValue item = G_VALUE_INIT;
  for (bool more = true; more;) {
    switch (gst_iterator_next(it, &item)) {
    case GST_ITERATOR_OK:
      fn(GST_ELEMENT(g_value_get_object(&item)));
      g_value_reset(&item);
      break;
    case GST_ITERATOR_RESYNC:
      gst_iterator_resync(it);
      break;
    default: // done, or an error
      more = false;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

inline std::string take_error(GError *error, const char *fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error)
    g_error_free(error);
  return text;
}

struct StructureFree {
  void operator()(GstStructure *s) const { gst_structure_free(s); }
};
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;

// What a webrtcbin promise answered.
struct Reply {
  std::optional<std::string> error;
  StructurePtr structure;
};

// Made on the run-time, completed on webrtcbin's thread and freed on whichever drops the promise
// last. GstPromise hands it over under GLib's own locks, which ThreadSanitizer cannot see; this
// lock orders the hand-over where it can.
struct PendingPromise {
  std::mutex m;
  rt::Executor executor;
  asio::any_completion_handler<void(Reply)> handler;
  bool completed = false;

  // Initialised, not assigned: Boost 1.81's move assignment of any_completion_handler wraps the
  // handler in itself without end.
  PendingPromise(rt::Executor ex, asio::any_completion_handler<void(Reply)> h)
      : executor(std::move(ex)), handler(std::move(h)) {
    std::lock_guard publish(m); // what complete() takes, so it sees the fields set here
  }

  void complete(Reply reply) {
    std::lock_guard lock(m);
    if (std::exchange(completed, true))
      return;
    asio::post(executor, [h = std::move(handler), r = std::move(reply)]() mutable {
      std::move(h)(std::move(r));
    });
  }
};

inline void on_promise_changed(GstPromise *promise, gpointer data) {
  auto *pending = static_cast<PendingPromise *>(data);
  Reply reply;
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    reply.error = "WebRTC operation was interrupted";
  } else if (const GstStructure *s = gst_promise_get_reply(promise)) {
    if (gst_structure_has_field(s, "error")) {
      GError *error = nullptr;
      gst_structure_get(s, "error", G_TYPE_ERROR, &error, nullptr);
      reply.error = take_error(error, "WebRTC operation failed");
    } else {
      reply.structure.reset(gst_structure_copy(s));
    }
  }
  pending->complete(std::move(reply));
}

inline void free_pending_promise(gpointer data) {
  auto *pending = static_cast<PendingPromise *>(data);
  pending->complete(Reply{"WebRTC operation was dropped", nullptr});
  delete pending;
}

// Emits an action that takes a promise and resumes the caller on its own executor with the reply.
template <class Emit> rt::Async<Reply> await_promise(Emit emit) {
  rt::Executor ex = co_await asio::this_coro::executor;
  auto initiate = [ex, &emit](auto handler) {
    auto *pending = new PendingPromise(ex, std::move(handler));
    GstPromise *promise =
        gst_promise_new_with_change_func(&on_promise_changed, pending, &free_pending_promise);
    emit(promise);
    gst_promise_unref(promise);
  };
  Reply reply = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Reply)>(
      initiate, asio::use_awaitable);
  co_return reply;
}

// Connects a signal whose user data is a heap-held weak reference, freed with the connection.
template <class T, class Fn>
gulong connect_weak(gpointer instance, const char *signal, Fn callback, std::weak_ptr<T> target) {
  return g_signal_connect_data(
      instance, signal, G_CALLBACK(callback), new std::weak_ptr<T>(std::move(target)),
      [](gpointer data, GClosure *) { delete static_cast<std::weak_ptr<T> *>(data); },
      GConnectFlags(0));
}

template <class T> std::shared_ptr<T> lock_weak(gpointer data) {
  return static_cast<std::weak_ptr<T> *>(data)->lock();
}

// Runs a handler's job while the coroutine frame owns a copy of the handler (and so its captures).
template <class Handler, class Arg> rt::Async<void> run_job(Handler handler, Arg arg) {
  auto job = handler(std::move(arg));
  co_await std::move(job);
}

} // namespace qb::rtc::detail
