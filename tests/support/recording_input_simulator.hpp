/*
 * Records each injected key, button or mouse move as an InjectedEvent in an InjectionLog held
 * through a shared_ptr, so the log outlives the simulator and the test reads it afterwards. Every
 * simulate call builds its event with the matching factory and hands it to record, which appends
 * under the log's mutex and then returns either success or a scripted failure. The destructor
 * bumps the log's drop count under the same mutex, and the display size is whatever optional the
 * constructor was given.
 */
#pragma once
// An input simulator that records what it is asked to inject.
#include "platform/input_simulator.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace qb::test {

struct InjectedEvent {
  enum class Kind { Key, Button, Move } kind;
  Key key{};
  MouseButton button = MouseButton::Left;
  Direction direction = Direction::Press;
  std::int32_t x = 0, y = 0;
  friend bool operator==(const InjectedEvent &, const InjectedEvent &) = default;

  // Unused fields get fixed defaults, so the defaulted operator== compares only what each kind
  // carries; a move always carries Direction::Press.
  static InjectedEvent key_event(Key k, Direction d) { return {Kind::Key, k, {}, d, 0, 0}; }
  static InjectedEvent button_event(MouseButton b, Direction d) {
    return {Kind::Button, {}, b, d, 0, 0};
  }
  static InjectedEvent move(std::int32_t x, std::int32_t y) {
    return {Kind::Move, {}, {}, Direction::Press, x, y};
  }
};

inline std::ostream &operator<<(std::ostream &os, const InjectedEvent &e) {
  const char *dir = e.direction == Direction::Press ? "press" : "release";
  switch (e.kind) {
  case InjectedEvent::Kind::Key:
    if (e.key.is_named)
      return os << "key named#" << static_cast<int>(e.key.named) << " " << dir;
    // Characters print as hex, e.g. 'A' gives "key U+41 press"; std::dec puts the stream back to
    // decimal for later output.
    return os << "key U+" << std::hex << static_cast<std::uint32_t>(e.key.character) << std::dec
              << " " << dir;
  case InjectedEvent::Kind::Button:
    return os << "button " << static_cast<int>(e.button) << " " << dir;
  case InjectedEvent::Kind::Move:
    return os << "move " << e.x << "," << e.y;
  }
  return os;
}

struct InjectionLog {
  std::mutex m;
  std::vector<InjectedEvent> events;
  int simulators_dropped = 0;
  int dropped() {
    std::lock_guard lock(m);
    return simulators_dropped;
  }
  // Swaps in an empty vector under the lock, so each recorded event is handed out once.
  std::vector<InjectedEvent> take() {
    std::lock_guard lock(m);
    return std::exchange(events, {});
  }
};

class RecordingInputSimulator final : public InputSimulator {
public:
  RecordingInputSimulator(std::shared_ptr<InjectionLog> log,
                          std::optional<std::pair<std::int32_t, std::int32_t>> display_size,
                          bool fail_injection = false)
      : log_(std::move(log)), size_(display_size), fail_(fail_injection) {}
  ~RecordingInputSimulator() override {
    std::lock_guard lock(log_->m);
    ++log_->simulators_dropped;
  }

  Result<> simulate_key(Key key, Direction direction) override {
    return record(InjectedEvent::key_event(key, direction));
  }
  Result<> simulate_mouse_button(MouseButton button, Direction direction) override {
    return record(InjectedEvent::button_event(button, direction));
  }
  Result<> simulate_mouse_move(std::int32_t x, std::int32_t y) override {
    return record(InjectedEvent::move(x, y));
  }
  Result<std::pair<std::int32_t, std::int32_t>> get_main_display_size() override {
    if (!size_)
      return fail("no display size");
    return *size_;
  }

private:
  // The event is logged before fail_ is checked, so a refused injection still shows up in the log.
  Result<> record(InjectedEvent e) {
    std::lock_guard lock(log_->m);
    log_->events.push_back(e);
    if (fail_)
      return fail("injection refused");
    return {};
  }
  std::shared_ptr<InjectionLog> log_;
  std::optional<std::pair<std::int32_t, std::int32_t>> size_;
  bool fail_;
};

} // namespace qb::test
