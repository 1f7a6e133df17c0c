// AppState's session-ID draw on Windows, where the words come from the system's BCrypt generator.
#include "lib/app_state.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace qb {
namespace {

TEST(SessionId, DrawsFromTheSystemsGenerator) {
  // 2000 draws from 899,999 values: a handful of repeats at most, unless the words are not random.
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    auto id = draw_session_id(os_word_source());
    ASSERT_TRUE(id) << id.error().display();
    EXPECT_GE(*id, SESSION_ID_MIN);
    EXPECT_LE(*id, SESSION_ID_MAX);
    seen.insert(*id);
  }
  EXPECT_GT(seen.size(), 1980u);
}

TEST(SessionId, TheHostIdIsDrawnOnceForEveryThread) {
  AppState state;
  auto first = get_or_draw_host_id(state);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(first->newly_drawn);
  std::optional<std::uint32_t> other;
  std::thread([&] {
    if (auto again = get_or_draw_host_id(state); again && !again->newly_drawn)
      other = again->id;
  }).join();
  EXPECT_EQ(other, first->id);
}

TEST(SessionId, TheSignalingAddressCarriesTheId) {
  EXPECT_TRUE(signaling_url(123456).ends_with("/ws/123456"));
}

} // namespace
} // namespace qb
