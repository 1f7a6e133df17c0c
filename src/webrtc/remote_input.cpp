/*
 * Turns each input-channel message into at most one injected event. handle_input_message reads the
 * message as bytes and drops any that are not UTF-8 or not JSON. It then locks the session's input
 * handle and passes the parsed object to inject, which picks a key, button or move call from the
 * "type" field. Key names are matched against the named-key table first, then as a single
 * character, and otherwise become '?'. Mouse coordinates are fractions of the display, scaled to
 * pixels.
 */
#include "webrtc/remote_input.hpp"

#include "core/utf8.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace qb {
namespace {

using nlohmann::json;

struct NamedKeyEntry {
  std::string_view name;
  Key::Named key;
};

// Names must match exactly and are case-sensitive; " " is the space bar. A name missing from the
// table falls through to character decoding, so "F1" or "Home" decode to two or more characters
// and end up as '?'.
constexpr std::array<NamedKeyEntry, 14> NAMED_KEYS{{
    {" ", Key::Named::Space},
    {"Tab", Key::Named::Tab},
    {"Alt", Key::Named::Alt},
    {"Meta", Key::Named::Meta},
    {"Enter", Key::Named::Return},
    {"Shift", Key::Named::Shift},
    {"Escape", Key::Named::Escape},
    {"Delete", Key::Named::Delete},
    {"Control", Key::Named::Control},
    {"ArrowUp", Key::Named::UpArrow},
    {"Backspace", Key::Named::Backspace},
    {"ArrowDown", Key::Named::DownArrow},
    {"ArrowLeft", Key::Named::LeftArrow},
    {"ArrowRight", Key::Named::RightArrow},
}};

// Truncates toward zero, saturating at the int32 range; NaN gives 0.
std::int32_t to_pixel(double v) {
  // NaN fails both bound comparisons below, so it has to be caught first.
  if (std::isnan(v))
    return 0;
  // For example, 3e9 saturates to INT32_MAX, and -0.7 truncates to 0.
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// A missing button, a non-string one or an unknown name all mean the left button.
MouseButton button_from(const json &event) {
  auto it = event.find("button");
  if (it == event.end() || !it->is_string())
    return MouseButton::Left;
  const auto &name = it->get_ref<const std::string &>();
  if (name == "middle")
    return MouseButton::Middle;
  if (name == "right")
    return MouseButton::Right;
  return MouseButton::Left;
}

// Injects the event described by `event`; failures of the simulator are dropped.
void inject(InputSimulator &sim, const json &event) {
  if (!event.is_object())
    return;
  auto type_it = event.find("type");
  if (type_it == event.end() || !type_it->is_string())
    return;
  const auto &type = type_it->get_ref<const std::string &>();

  // A key event without a string "key" is ignored.
  if (type == "keydown" || type == "keyup") {
    auto key = event.find("key");
    if (key == event.end() || !key->is_string())
      return;
    auto dir = type == "keydown" ? Direction::Press : Direction::Release;
    (void)sim.simulate_key(key_from_name(key->get_ref<const std::string &>()), dir);
  } else if (type == "mousedown" || type == "mouseup") {
    auto dir = type == "mousedown" ? Direction::Press : Direction::Release;
    (void)sim.simulate_mouse_button(button_from(event), dir);
  } else if (type == "mousemove") {
    auto x = event.find("x");
    auto y = event.find("y");
    if (x == event.end() || y == event.end() || !x->is_number() || !y->is_number())
      return;
    // The display size is read again for every move, so a change of resolution takes effect on the
    // next move.
    double width = FALLBACK_DISPLAY_WIDTH, height = FALLBACK_DISPLAY_HEIGHT;
    if (auto size = sim.get_main_display_size()) {
      width = size->first;
      height = size->second;
    }
    // With x 0.25 and y 0.75 on 1920x1080 this gives 480 and 810. Values outside 0..1 are not
    // clamped here; to_pixel only saturates them at the int32 range.
    double px = x->get<double>() * width;
    double py = y->get<double>() * height;
    (void)sim.simulate_mouse_move(to_pixel(px), to_pixel(py));
  }
}

// Text is moved out of the message; binary bytes are copied one to one into chars.
std::string message_bytes(rtc::DataMessage &message) {
  if (auto *text = std::get_if<std::string>(&message))
    return std::move(*text);
  const auto &bytes = std::get<std::vector<std::uint8_t>>(message);
  return std::string(bytes.begin(), bytes.end());
}

} // namespace

Result<std::unique_ptr<InputSimulator>> create_input_simulator() { return open_input_simulator(); }

InputHandle make_input_handle(std::unique_ptr<InputSimulator> simulator) {
  return std::make_shared<rt::AsyncLocked<std::unique_ptr<InputSimulator>>>(std::move(simulator));
}

Key key_from_name(std::string_view name) {
  for (const auto &entry : NAMED_KEYS)
    if (entry.name == name)
      return Key::named_key(entry.key);
  // "é" decodes to one character and becomes that key; "ab" decodes to two and falls to '?'.
  auto chars = decode_utf8(name);
  if (chars && chars->size() == 1)
    return Key::character_key((*chars)[0]);
  return Key::character_key(U'?');
}

rt::Async<void> handle_input_message(InputHandle input, rtc::DataMessage message) {
  std::string text = message_bytes(message);
  // Clearing invalid UTF-8 keeps its bytes from ever reaching the parser.
  if (!decode_utf8(text))
    text.clear();
  if (!json_reader_can_take(text))
    co_return;
  json event = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (event.is_discarded())
    co_return;
  // The lock is held through inject, so events from messages handled at the same time are not
  // interleaved. An empty simulator pointer skips the injection.
  auto access = co_await input->lock();
  if (*access)
    inject(**access, event);
}

rtc::DataChannel::MessageHandler input_message_handler(InputHandle input) {
  // Each message's job gets its own copy of the shared handle, so all jobs reach the same
  // simulator.
  return [input = std::move(input)](rtc::DataMessage message) {
    return handle_input_message(input, std::move(message));
  };
}

} // namespace qb
