#pragma once
#include <chrono>
#include <thread>

namespace qb::test {

// Polls `f` every 50 ms until it holds or `limit` has passed; the last answer decides.
template <class F> bool wait_until(F f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

} // namespace qb::test
