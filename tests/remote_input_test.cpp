#include "webrtc/remote_input.hpp"

#include "support/recording_input_simulator.hpp"
#include "support/suspended_tasks.hpp"
#include "support/wait_until.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

namespace qb {
namespace {

using test::InjectedEvent;
using test::InjectionLog;
using test::RecordingInputSimulator;
using Named = Key::Named;
using Size = std::optional<std::pair<std::int32_t, std::int32_t>>;

constexpr auto P = Direction::Press;
constexpr auto R = Direction::Release;
constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t I32_MIN = std::numeric_limits<std::int32_t>::min();

InjectedEvent named(Named n, Direction d) { return InjectedEvent::key_event(Key::named_key(n), d); }
InjectedEvent chr(char32_t c, Direction d) {
  return InjectedEvent::key_event(Key::character_key(c), d);
}
InjectedEvent button(MouseButton b, Direction d) { return InjectedEvent::button_event(b, d); }
InjectedEvent move(std::int32_t x, std::int32_t y) { return InjectedEvent::move(x, y); }

struct Fixture {
  std::shared_ptr<InjectionLog> log = std::make_shared<InjectionLog>();
  InputHandle input;
  explicit Fixture(Size size = std::pair{1920, 1080}, bool fail = false)
      : input(make_input_handle(std::make_unique<RecordingInputSimulator>(log, size, fail))) {}

  std::vector<InjectedEvent> send(rtc::DataMessage message) {
    auto job = handle_input_message(input, std::move(message));
    rt::block_on(std::move(job));
    return log->take();
  }
};

TEST(KeyFromName, NamedKeysAndCharacters) {
  const std::pair<const char *, Key> cases[] = {
      {" ", Key::named_key(Named::Space)},
      {"Tab", Key::named_key(Named::Tab)},
      {"Alt", Key::named_key(Named::Alt)},
      {"Meta", Key::named_key(Named::Meta)},
      {"Enter", Key::named_key(Named::Return)},
      {"Shift", Key::named_key(Named::Shift)},
      {"Escape", Key::named_key(Named::Escape)},
      {"Delete", Key::named_key(Named::Delete)},
      {"Control", Key::named_key(Named::Control)},
      {"ArrowUp", Key::named_key(Named::UpArrow)},
      {"Backspace", Key::named_key(Named::Backspace)},
      {"ArrowDown", Key::named_key(Named::DownArrow)},
      {"ArrowLeft", Key::named_key(Named::LeftArrow)},
      {"ArrowRight", Key::named_key(Named::RightArrow)},
      {"a", Key::character_key(U'a')},
      {"A", Key::character_key(U'A')},
      {"?", Key::character_key(U'?')},
      {"\xC3\xA9", Key::character_key(U'\u00E9')},             // é
      {"\xE2\x82\xAC", Key::character_key(U'\u20AC')},         // €
      {"\xF0\x9F\x98\x80", Key::character_key(U'\U0001F600')}, // an emoji, one scalar value
      {"enter", Key::character_key(U'?')},
      {"ENTER", Key::character_key(U'?')},
      {"Enter ", Key::character_key(U'?')},
      {"F1", Key::character_key(U'?')},
      {"F5", Key::character_key(U'?')},
      {"Home", Key::character_key(U'?')},
      {"CapsLock", Key::character_key(U'?')},
      {"AltGraph", Key::character_key(U'?')},
      {"Unidentified", Key::character_key(U'?')},
      {"ab", Key::character_key(U'?')},
      {"", Key::character_key(U'?')},
      {"  ", Key::character_key(U'?')},
      {"\xC3", Key::character_key(U'?')}, // a broken sequence is not a character
  };
  for (const auto &[name, key] : cases)
    EXPECT_EQ(key_from_name(name), key) << "[" << name << "]";
}

struct EventCase {
  const char *message;
  std::vector<InjectedEvent> injected;
};

TEST(HandleInputMessage, EventTable) {
  const EventCase cases[] = {
      {R"({"type":"keydown","key":"Enter"})", {named(Named::Return, P)}},
      {R"({"type":"keyup","key":"Enter"})", {named(Named::Return, R)}},
      {R"({"type":"keydown","key":"enter"})", {chr(U'?', P)}},
      {R"({"type":"keyup","key":"F5"})", {chr(U'?', R)}},
      {R"({"type":"keydown","key":""})", {chr(U'?', P)}},
      {R"({"type":"keydown","key":"a"})", {chr(U'a', P)}},
      {R"({"type":"keydown","key":"A"})", {chr(U'A', P)}},
      {"{\"type\":\"keydown\",\"key\":\"\xC3\xA9\"}", {chr(U'\u00E9', P)}},
      {R"({"type":"keydown","key":"\u20ac"})", {chr(U'\u20AC', P)}},
      {R"({"type":"keydown","key":"ab"})", {chr(U'?', P)}},
      {R"({"type":"keydown","key":" "})", {named(Named::Space, P)}},
      {R"({"key":"Shift","type":"keydown","extra":[1,2]})", {named(Named::Shift, P)}},
      {R"({"type":"keydown","key":13})", {}},
      {R"({"type":"keydown"})", {}},
      {R"({"type":"keyup","key":null})", {}},
      {R"({"type":"mousedown"})", {button(MouseButton::Left, P)}},
      {R"({"type":"mousedown","button":"left"})", {button(MouseButton::Left, P)}},
      {R"({"type":"mousedown","button":"middle"})", {button(MouseButton::Middle, P)}},
      {R"({"type":"mousedown","button":"right"})", {button(MouseButton::Right, P)}},
      {R"({"type":"mouseup","button":"right"})", {button(MouseButton::Right, R)}},
      {R"({"type":"mouseup"})", {button(MouseButton::Left, R)}},
      {R"({"type":"mousedown","button":"Middle"})", {button(MouseButton::Left, P)}},
      {R"({"type":"mousedown","button":"back"})", {button(MouseButton::Left, P)}},
      {R"({"type":"mousedown","button":2})", {button(MouseButton::Left, P)}},
      {R"({"type":"mousemove","x":0.5,"y":0.5})", {move(960, 540)}},
      {R"({"type":"mousemove","x":1,"y":1})", {move(1920, 1080)}},
      {R"({"type":"mousemove","x":0,"y":1})", {move(0, 1080)}},
      {R"({"type":"mousemove","x":0.99999,"y":0})", {move(1919, 0)}},
      {R"({"type":"mousemove","x":-0.0001,"y":-1.5})", {move(0, -1620)}},
      {R"({"type":"mousemove","x":1e300,"y":-1e300})", {move(I32_MAX, I32_MIN)}},
      {R"({"type":"mousemove","x":25e-2,"y":5E-1})", {move(480, 540)}},
      {R"({"type":"mousemove","x":18446744073709551615,"y":2})", {move(I32_MAX, 2160)}},
      {R"({"type":"mousemove","x":null,"y":0.5})", {}},
      {R"({"type":"mousemove","x":0.5})", {}},
      {R"({"type":"mousemove","x":"0.5","y":0.5})", {}},
      {R"({"type":"mousemove","x":true,"y":0.5})", {}},
      {R"({"type":"mousemove","x":[0.5],"y":0.5})", {}},
      {R"({"type":"KeyDown","key":"a"})", {}},
      {R"({"type":"wheel","deltaY":3})", {}},
      {R"({"type":5})", {}},
      {R"({"key":"a"})", {}},
      {R"([{"type":"keydown","key":"Enter"}])", {}},
      {R"({"type":"keydown","key":"Enter"} x)", {}},
      {R"({"type":"keydown","key":"Enter"}{})", {}},
      {"  {\"type\":\"keydown\",\"key\":\"Enter\"} \n\t", {named(Named::Return, P)}},
      {"", {}},
      {"not json", {}},
      {"\"keydown\"", {}},
      {"\xEF\xBB\xBF{\"type\":\"keydown\",\"key\":\"Enter\"}", {}}, // a byte-order mark
      {"{\"type\":\"keydown\",\"key\":\"\xFF\"}", {}},              // not UTF-8
  };
  Fixture f;
  for (const auto &c : cases) {
    EXPECT_EQ(f.send(std::string(c.message)), c.injected) << c.message;
  }
}

TEST(HandleInputMessage, TextsThatAreNotJsonInjectNothing) {
  using namespace std::string_literals;
  const std::string enter = R"({"type":"keydown","key":"Enter"})";
  const std::string cases[] = {
      enter + "\0"s,
      enter + "\0junk"s,
      enter + "\0{\"type\":\"keyup\"}"s,
      "\0"s + enter,
      R"({"type":"keydown","key":"Enter)"s + "\0"s + R"("})",
      "\xEF\xBB\xBF" + enter,
      "\xEF\xBB\xBF \0"s,
      enter + "x",
      enter + " ,",
      enter + enter,
  };
  Fixture f;
  for (const auto &text : cases) {
    EXPECT_EQ(f.send(text), std::vector<InjectedEvent>{}) << testing::PrintToString(text);
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    EXPECT_EQ(f.send(std::move(bytes)), std::vector<InjectedEvent>{})
        << "binary " << testing::PrintToString(text);
  }
  EXPECT_EQ(f.send(" \r\n" + enter + "\t\n "), std::vector{named(Named::Return, P)});
}

TEST(HandleInputMessage, BinaryMessagesAreReadAsText) {
  Fixture f;
  std::string text = R"({"type":"keydown","key":"Enter"})";
  EXPECT_EQ(f.send(std::vector<std::uint8_t>(text.begin(), text.end())),
            std::vector{named(Named::Return, P)});
  std::vector<std::uint8_t> broken = {'{', 0xC0, 0x80, '}'};
  EXPECT_TRUE(f.send(broken).empty());
}

TEST(HandleInputMessage, DisplaySizeOfTheSimulatorScalesMoves) {
  const std::pair<Size, InjectedEvent> cases[] = {
      {std::pair{1280, 720}, move(640, 360)},
      {std::pair{3840, 2160}, move(1920, 1080)},
      {std::nullopt, move(960, 540)}, // unreadable: 1920 x 1080
  };
  for (const auto &[size, expected] : cases) {
    Fixture f(size);
    EXPECT_EQ(f.send(std::string(R"({"type":"mousemove","x":0.5,"y":0.5})")),
              std::vector{expected});
  }
}

TEST(HandleInputMessage, RepeatedKeydownsPressAgain) {
  Fixture f;
  std::vector<InjectedEvent> all;
  for (const char *m : {R"({"type":"keydown","key":"x"})", R"({"type":"keydown","key":"x"})",
                        R"({"type":"keyup","key":"x"})"}) {
    auto got = f.send(std::string(m));
    all.insert(all.end(), got.begin(), got.end());
  }
  EXPECT_EQ(all, (std::vector{chr(U'x', P), chr(U'x', P), chr(U'x', R)}));
}

TEST(HandleInputMessage, InjectionFailuresAreDropped) {
  Fixture f(std::pair{1920, 1080}, /*fail=*/true);
  EXPECT_EQ(f.send(std::string(R"({"type":"keydown","key":"a"})")), std::vector{chr(U'a', P)});
  EXPECT_EQ(f.send(std::string(R"({"type":"mousemove","x":0.5,"y":0.5})")),
            std::vector{move(960, 540)});
}

// Runs one message's job while the test holds the input lock; reports whether the job ended
// before the lock was given back, that is without waiting for it.
bool finishes_while_locked(Fixture &f, std::string message) {
  using Access = rt::AsyncLocked<std::unique_ptr<InputSimulator>>::Access;
  auto held = rt::block_on(
      [&f]() -> rt::Async<std::optional<Access>> { co_return co_await f.input->lock(); }());
  test::SuspendedTasks waiting;
  std::atomic<bool> ended{false};
  auto job = rt::spawn([&f, &waiting, &ended, message]() -> rt::Async<void> {
    co_await waiting.mark();
    auto inner = handle_input_message(f.input, message);
    co_await std::move(inner);
    ended = true;
  });
  EXPECT_TRUE(test::wait_until([&] { return waiting.count() == 1; }, std::chrono::seconds(10)));
  // From here the job has either ended or suspended on the lock.
  waiting.settle();
  bool finished = ended;
  { auto release = std::move(held); }
  job.wait();
  return finished;
}

TEST(HandleInputMessage, LocksOnlyForParsedMessages) {
  Fixture f;
  EXPECT_TRUE(finishes_while_locked(f, "not json"));
  EXPECT_TRUE(f.log->take().empty());
  EXPECT_FALSE(finishes_while_locked(f, R"({"type":"keydown","key":"Enter"})"));
  EXPECT_EQ(f.log->take(), std::vector{named(Named::Return, P)});
}

TEST(HandleInputMessage, HandlerFactoryUsesTheSessionSimulator) {
  Fixture f;
  auto handler = input_message_handler(f.input);
  auto job = handler(std::string(R"({"type":"mouseup","button":"middle"})"));
  rt::block_on(std::move(job));
  EXPECT_EQ(f.log->take(), std::vector{button(MouseButton::Middle, R)});
}

} // namespace
} // namespace qb
