#pragma once
// Where the exceptions go that end a spawned task; kept apart from runtime.hpp so that start-up can
// set the hook without pulling in Asio.
#include <exception>
#include <functional>
#include <string>

namespace qb::rt {

// Receives every exception that ends a spawned task other than by its abort, on the worker thread
// that ran the task, before the task counts as finished. The default writes a line to standard
// error; an empty function restores it. An exception thrown by the hook itself is dropped.
using UnhandledErrorHook = std::function<void(std::exception_ptr)>;
void set_unhandled_error_hook(UnhandledErrorHook hook);

// Hands `e` to the hook (or the default line), as the end of a spawned task would.
void report_unhandled(std::exception_ptr e);

// The completion of a coroutine that nobody awaits, in place of asio::detached, which drops what it
// threw: `co_spawn(ex, coroutine(), rt::report_errors)` hands that exception to the hook.
struct ReportErrors {
  template <class... Values> void operator()(std::exception_ptr e, Values &&...) const {
    if (e)
      report_unhandled(e);
  }
};
inline constexpr ReportErrors report_errors{};

// The exception's what() text, or "unknown exception" for one that is not a std::exception.
std::string what_of(std::exception_ptr e);

} // namespace qb::rt
