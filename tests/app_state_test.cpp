/*
 * Tests how session and host ids are drawn from a word source, that a new AppState starts empty,
 * and how invocations are routed to command bodies and answered. ListedWords and FailingWords feed
 * draw_session_id and get_or_draw_host_id with fixed or failing input. Answers hands out resolvers
 * that record each call's answer under a call number, and it lets a test wait until all answers
 * are in and every resolver is released. CountingBodies supplies start, send and stop bodies that
 * count their runs. The dispatch tests pass an Invocation either to dispatch_command_to with these
 * bodies or to dispatch_command with the program's own table, then check which bodies ran and what
 * each call received.
 */
#include "lib/app_state.hpp"
#include "lib/dispatch.hpp"
#include "shell/invocation.hpp"
#include "support/wait_until.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qb {
namespace {

using nlohmann::json;
using Answer = std::expected<json, std::string>;

// Words from a fixed list; fails the test when asked for more.
class ListedWords : public WordSource {
public:
  explicit ListedWords(std::deque<std::uint32_t> words) : words_(std::move(words)) {}
  // Counts every request in taken, even one past the end of the list, so a test can check exactly
  // how many words a draw consumed. Running out records a test failure but still returns 0, so the
  // draw can finish.
  Result<std::uint32_t> next_word() override {
    ++taken;
    if (words_.empty()) {
      ADD_FAILURE() << "draw asked for more words than expected";
      return 0u;
    }
    auto w = words_.front();
    words_.pop_front();
    return w;
  }
  int taken = 0;

private:
  std::deque<std::uint32_t> words_;
};

// Always fails, so tests can check that a failed draw stores nothing and passes its error message
// through unchanged.
class FailingWords : public WordSource {
public:
  Result<std::uint32_t> next_word() override { return fail("no randomness"); }
};

// One row of the known-words table: the words handed out in order, the id they must produce and
// how many of them the draw may read.
struct DrawCase {
  std::vector<std::uint32_t> words;
  std::uint32_t id;
  int words_taken;
};

// Fixed words pin the mapping to an id and whether a second word is read. For example {4772,
// 821141394} and {4772, 821141393} differ only in the second word and give ids one apart, while a
// first word of 4771 needs no second word at all.
TEST(SessionIdDraw, KnownWords) {
  const DrawCase cases[] = {
      {{0}, 100000, 1},
      {{0xFFFFFFFFu}, 999998, 1},     // lo is exactly 2^32 - 899,999: no second word
      {{4772, 821141394}, 100001, 2}, // carry from the second word
      {{4772, 821141393}, 100000, 2}, // just short of the carry
      {{4772, 0}, 100000, 2},
      {{4772, 0xFFFFFFFFu}, 100001, 2},
      {{4771}, 100000, 1},                 // lo = 4,293,895,229: below the threshold
      {{0x80000000u}, 100000 + 449999, 1}, // hi = floor(899,999 / 2)
  };
  for (const auto &c : cases) {
    ListedWords words({c.words.begin(), c.words.end()});
    auto id = draw_session_id(words);
    // Messages carry the first word so a failing row can be told apart from the others.
    ASSERT_TRUE(id) << c.words[0];
    EXPECT_EQ(*id, c.id) << c.words[0];
    EXPECT_EQ(words.taken, c.words_taken) << c.words[0];
  }
}

// Uses the operating system's source, so only the range and a loose spread of values are checked,
// not exact ids.
TEST(SessionIdDraw, SystemSourceStaysInRange) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    auto id = draw_session_id(os_word_source());
    ASSERT_TRUE(id);
    EXPECT_GE(*id, SESSION_ID_MIN);
    EXPECT_LE(*id, SESSION_ID_MAX);
    seen.insert(*id);
  }
  EXPECT_GT(seen.size(), 1900u); // 2000 draws from 899,999 values rarely repeat
}

// The first call stores its id in the state and reports newly_drawn. A later call must return that
// same id with newly_drawn false.
TEST(HostId, DrawnOnceAndKept) {
  AppState state;
  ListedWords words({4772, 821141394});
  auto first = get_or_draw_host_id(state, words);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 100001u);
  EXPECT_TRUE(first->newly_drawn);
  auto again = get_or_draw_host_id(state); // would draw from the system source if it drew
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, 100001u);
  EXPECT_FALSE(again->newly_drawn);
}

// A failing source's error comes back as is and leaves host_id.value empty, so the next call draws
// afresh and again reports newly_drawn.
TEST(HostId, FailedDrawStoresNothing) {
  AppState state;
  FailingWords failing;
  auto r = get_or_draw_host_id(state, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "no randomness");
  EXPECT_FALSE(state.host_id.value);
  ListedWords words({0});
  auto next = get_or_draw_host_id(state, words);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, 100000u);
  EXPECT_TRUE(next->newly_drawn);
}

// Sixteen threads race on one empty state. Exactly one may report newly_drawn and all must read
// the same id, so no caller may draw after another has already stored an id.
TEST(HostId, ConcurrentCallersSeeOneId) {
  AppState state;
  std::atomic<int> drawn{0};
  std::vector<std::uint32_t> ids(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      auto r = get_or_draw_host_id(state);
      ASSERT_TRUE(r);
      ids[i] = r->id;
      if (r->newly_drawn)
        ++drawn;
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(drawn.load(), 1);
  for (auto id : ids)
    EXPECT_EQ(id, ids[0]);
}

// A fresh state has no host id, and a file_channel slot that exists but holds a null channel; the
// slot is read through its async lock, driven to completion by rt::block_on.
TEST(AppStateSlots, StartEmpty) {
  AppState state;
  EXPECT_FALSE(state.host_id.value);
  ASSERT_TRUE(state.file_channel);
  auto channel = rt::block_on([&]() -> rt::Async<std::shared_ptr<rtc::DataChannel>> {
    auto slot = co_await state.file_channel->lock();
    co_return *slot;
  });
  EXPECT_EQ(channel, nullptr);
}

// The id must appear in decimal as the last path segment, with no query string after it.
TEST(SignalingUrl, DecimalIdOnPath) {
  std::string url = signaling_url(123456);
  EXPECT_TRUE(url.starts_with("ws://"));
  EXPECT_TRUE(url.ends_with("/ws/123456"));
  EXPECT_EQ(url.find('?'), std::string::npos);
}

// Collects the answers of calls and lets a test wait for them.
class Answers {
public:
  // Each resolver captures a shared int, and a weak copy of it is kept in handed_out_. Once the
  // resolver and all its copies are destroyed the weak pointer expires, which is how wait_for
  // knows no call can still answer.
  Resolver resolver(int call) {
    auto alive = std::make_shared<int>(call);
    {
      std::lock_guard lock(m_);
      handed_out_.push_back(alive);
    }
    // Captures this, so Answers must outlive every resolver it hands out. Answers are appended
    // under m_ in arrival order, which may differ from call order.
    return [this, call, alive](Answer a) {
      std::lock_guard lock(m_);
      answers_.emplace_back(call, std::move(a));
    };
  }
  // Waits until `n` answers have come and every resolver handed out is gone, so that no call can
  // answer again (or until a few seconds have passed).
  std::vector<std::pair<int, Answer>> wait_for(std::size_t n) {
    // Waiting also for expiry, not just for n answers, lets a test with n = 0 or a late duplicate
    // answer see every answer. If the time runs out, the answers so far are returned and the
    // caller's size check fails.
    qb::test::wait_until(
        [&] {
          std::lock_guard lock(m_);
          return answers_.size() >= n &&
                 std::ranges::all_of(handed_out_, [](auto &w) { return w.expired(); });
        },
        std::chrono::seconds(10));
    std::lock_guard lock(m_);
    return answers_;
  }

private:
  std::mutex m_;
  // Weak copies of each resolver's token; one expires once its resolver is gone.
  std::vector<std::weak_ptr<int>> handed_out_;
  std::vector<std::pair<int, Answer>> answers_;
};

// Command bodies that count their runs and answer recognisable values.
struct CountingBodies {
  std::atomic<int> start_runs{0};
  std::atomic<int> send_runs{0};
  std::atomic<int> stop_runs{0};
  std::mutex m;
  std::vector<std::string> paths;
  // Three bodies in the order start, send, stop, as CommandBodies takes them; send records each
  // path and fails only for the path "missing".
  CommandBodies bodies() {
    return CommandBodies{
        [this](AppState &) -> rt::Async<Result<json>> {
          ++start_runs;
          // No other body returns this value, so a start answer can be recognised.
          co_return json(654321);
        },
        [this](std::string path, AppState &) -> rt::Async<Result<json>> {
          ++send_runs;
          {
            std::lock_guard lock(m);
            paths.push_back(path);
          }
          if (path == "missing")
            co_return fail("No such file or directory (os error 2)");
          co_return json(nullptr);
        },
        [this](AppState &) -> rt::Async<Result<json>> {
          ++stop_runs;
          co_return json(nullptr);
        },
    };
  }
};

// Names that differ from a command by case, spacing, one character or separator are declined by
// both the test bodies and the program's own table. No body runs and no resolver is called.
TEST(Dispatch, DeclinesEveryOtherName) {
  const char *names[] = {"Start_host",
                         "START_HOST",
                         "start_host ",
                         " start_host",
                         "start_hos",
                         "start_hostx",
                         "Send_file_to_client",
                         "send_file_to_client ",
                         "send_file_to_clien",
                         "send_file_to_clients",
                         "send_file",
                         "",
                         "plugin:dialog|open",
                         "start-host",
                         "stop_hos",
                         "Stop_host",
                         "stop_host ",
                         "stop_hostx"};
  AppState state;
  CountingBodies counting;
  auto bodies = counting.bodies();
  Answers answers;
  for (const char *name : names) {
    EXPECT_FALSE(
        dispatch_command_to(Invocation{name, json::object(), &state, answers.resolver(0)}, bodies))
        << name;
    EXPECT_FALSE(dispatch_command(Invocation{name, json::object(), &state, answers.resolver(0)}))
        << name;
  }
  // The embedded NUL makes the name one byte longer than "start_host".
  EXPECT_FALSE(dispatch_command(
      Invocation{std::string("start_host\0", 11), json::object(), &state, answers.resolver(0)}));
  // wait_for(0) returns only once every declined invocation has dropped its resolver, so an answer
  // sent on the way out would already be counted here.
  EXPECT_TRUE(answers.wait_for(0).empty());
  EXPECT_EQ(counting.start_runs, 0);
  EXPECT_EQ(counting.send_runs, 0);
  EXPECT_EQ(counting.stop_runs, 0);
}

// Even calls start the host, and odd calls above 10 that are 3 mod 4 stop it (11, 15, 19). The
// rest send a file. Each call number must be answered exactly once with the value its body gives.
TEST(Dispatch, EachCallRunsOnceAndIsAnsweredOnce) {
  AppState state;
  CountingBodies counting;
  auto bodies = counting.bodies();
  Answers answers;
  constexpr int CALLS = 20;
  for (int i = 0; i < CALLS; ++i) {
    if (i % 2 == 0) {
      EXPECT_TRUE(dispatch_command_to(
          Invocation{"start_host", json::object(), &state, answers.resolver(i)}, bodies));
    } else if (i % 4 == 3 && i > 10) {
      EXPECT_TRUE(dispatch_command_to(
          Invocation{"stop_host", json::object(), &state, answers.resolver(i)}, bodies));
    } else {
      // Calls 1 mod 4 (1, 5, 9, 13, 17) name the failing path and expect an error; the other two
      // sends, 3 and 7, expect null.
      json args = {{"path", i % 4 == 1 ? "missing" : "/tmp/x.bin"}};
      EXPECT_TRUE(dispatch_command_to(
          Invocation{"send_file_to_client", args, &state, answers.resolver(i)}, bodies));
    }
  }
  auto got = answers.wait_for(CALLS);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(CALLS));
  std::set<int> calls;
  for (auto &[call, answer] : got) {
    // insert returns false for a call number already seen, which catches a call answered twice.
    EXPECT_TRUE(calls.insert(call).second) << "call " << call << " answered twice";
    if (call % 2 == 0) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, json(654321));
      EXPECT_TRUE(answer->is_number());
    } else if (call % 4 == 3 && call > 10) {
      ASSERT_TRUE(answer);
      EXPECT_TRUE(answer->is_null());
    } else if (call % 4 == 1) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), "No such file or directory (os error 2)");
    } else {
      ASSERT_TRUE(answer);
      EXPECT_TRUE(answer->is_null());
    }
  }
  EXPECT_EQ(counting.start_runs, CALLS / 2);
  EXPECT_EQ(counting.stop_runs, 3); // calls 11, 15 and 19
  EXPECT_EQ(counting.send_runs, CALLS / 2 - 3);
}

// Each args value lacks a string path: no key, a number, null, the key in another case, an array,
// or a null json. Each must be answered with an error naming `path` and the command, and the send
// body must never run. Dispatch still returns true, since the name was recognised.
TEST(Dispatch, BadPathIsAnsweredWithoutRunningTheCommand) {
  const json cases[] = {json::object(),           json{{"path", 5}},       json{{"path", nullptr}},
                        json{{"Path", "/tmp/a"}}, json::array({"/tmp/a"}), json()};
  AppState state;
  CountingBodies counting;
  auto bodies = counting.bodies();
  Answers answers;
  int call = 0;
  for (const auto &args : cases) {
    EXPECT_TRUE(dispatch_command_to(
        Invocation{"send_file_to_client", args, &state, answers.resolver(call++)}, bodies));
  }
  // The program's own table answers the same way before reaching its command.
  EXPECT_TRUE(dispatch_command(
      Invocation{"send_file_to_client", json::object(), &state, answers.resolver(call++)}));
  auto got = answers.wait_for(call);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(call));
  for (auto &[c, answer] : got) {
    ASSERT_FALSE(answer) << c;
    EXPECT_NE(answer.error().find("`path`"), std::string::npos) << answer.error();
    EXPECT_NE(answer.error().find("send_file_to_client"), std::string::npos) << answer.error();
  }
  EXPECT_EQ(counting.send_runs, 0);
}

// The exception's message becomes the call's error answer, so a throwing body still resolves its
// call.
TEST(Dispatch, ACommandThatThrowsIsStillAnswered) {
  AppState state;
  CommandBodies bodies{
      [](AppState &) -> rt::Async<Result<json>> {
        // The co_return that never runs is what makes this lambda a coroutine.
        throw std::runtime_error("boom");
        co_return json(1);
      },
      {},
  };
  Answers answers;
  EXPECT_TRUE(dispatch_command_to(
      Invocation{"start_host", json::object(), &state, answers.resolver(0)}, bodies));
  auto got = answers.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_FALSE(got[0].second);
  EXPECT_EQ(got[0].second.error(), "boom");
}

// The send body must get the path string with its UTF-8 bytes unchanged and a reference to the
// very AppState the invocation pointed to; an extra key in the arguments does not stop the call.
TEST(Dispatch, PassesThePathAndTheState) {
  AppState state;
  AppState *seen = nullptr;
  std::string seen_path;
  CommandBodies bodies{
      [](AppState &) -> rt::Async<Result<json>> { co_return json(1); },
      [&](std::string path, AppState &s) -> rt::Async<Result<json>> {
        seen = &s;
        seen_path = path;
        co_return json(nullptr);
      },
  };
  Answers answers;
  json args = {{"path", "/home/u/r\xC3\xA9port.pdf"}, {"extra", true}};
  EXPECT_TRUE(dispatch_command_to(
      Invocation{"send_file_to_client", args, &state, answers.resolver(0)}, bodies));
  ASSERT_EQ(answers.wait_for(1).size(), 1u);
  EXPECT_EQ(seen, &state);
  EXPECT_EQ(seen_path, "/home/u/r\xC3\xA9port.pdf");
}

} // namespace
} // namespace qb
