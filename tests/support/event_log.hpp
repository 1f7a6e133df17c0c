#pragma once
// An ordered record of what happened, written from any thread and read by the test while the code
// under test runs.
#include <mutex>
#include <string>
#include <vector>

namespace qb::test {

class EventLog {
public:
  void record(std::string event) {
    std::lock_guard lock(m_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(m_);
    return events_;
  }

private:
  mutable std::mutex m_;
  std::vector<std::string> events_;
};

} // namespace qb::test
