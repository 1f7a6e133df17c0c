#pragma once
// Jobs that nothing awaits still have their failures seen; internal to the WebRTC layer.
#ifndef QB_RTC_INTERNAL
#error "detached_job.hpp is internal to src/rtc"
#endif
#include "runtime/runtime.hpp"

#include <exception>

namespace qb::rtc::detail {

// The completion of a job started with co_spawn that nothing awaits: an exception that ended it
// goes to the unhandled-error hook, as one that ends a spawned task does.
struct ReportToHook {
  void operator()(std::exception_ptr e) const {
    if (e)
      rt::spawn([e]() -> rt::Async<void> {
        std::rethrow_exception(e);
        co_return;
      });
  }
};
inline constexpr ReportToHook report_to_hook{};

} // namespace qb::rtc::detail
