/*
 * Draws the process's session ID and builds the signalling address from it. Random words come from
 * a WordSource, by default a per-thread one reading the operating system's random source.
 * draw_session_id scales them into the ID range, and get_or_draw_host_id keeps the first
 * successful draw in AppState, so later calls answer the same ID.
 */
#include "lib/app_state.hpp"

#include "core/build_settings.hpp"
#include "platform/random_source.hpp"

#include <cstring>

namespace qb {
namespace {

constexpr std::uint64_t ID_SPAN = SESSION_ID_MAX - SESSION_ID_MIN + 1; // 899,999

// Each word comes straight from the system's CSPRNG, so nothing needs seeding or reseeding here.
class OsWordSource final : public WordSource {
public:
  Result<std::uint32_t> next_word() override {
    std::uint8_t bytes[sizeof(std::uint32_t)];
    auto filled = platform::fill_random(bytes);
    if (!filled)
      return fail("Failed to read the system random source: " + filled.error().display());
    std::uint32_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
  }
};

} // namespace

WordSource &os_word_source() {
  thread_local OsWordSource source;
  return source;
}

Result<std::uint32_t> draw_session_id(WordSource &words) {
  auto x = words.next_word();
  if (!x)
    return std::unexpected(x.error());
  // hi is floor(x * ID_SPAN / 2^32). With x = 0 it is 0, giving 100000. With x = 2^32 - 1 it is
  // 899,998 and lo is exactly 2^32 - ID_SPAN, so no second word is read and the ID is 999998.
  std::uint64_t p = std::uint64_t{*x} * ID_SPAN;
  std::uint32_t hi = static_cast<std::uint32_t>(p >> 32);
  std::uint32_t lo = static_cast<std::uint32_t>(p);
  // Only a low half this close to the top can carry into hi once the next 32 bits are added.
  if (lo > (std::uint64_t{1} << 32) - ID_SPAN) {
    auto y = words.next_word();
    if (!y)
      return std::unexpected(y.error());
    // The second word's share of the product, one 32-bit place lower. It is below ID_SPAN, so
    // adding it to lo carries at most one into hi.
    std::uint64_t t = (std::uint64_t{*y} * ID_SPAN) >> 32;
    if (std::uint64_t{lo} + t >= (std::uint64_t{1} << 32))
      ++hi;
  }
  return SESSION_ID_MIN + hi;
}

Result<HostIdDraw> get_or_draw_host_id(AppState &state, WordSource &words) {
  // The lock spans the draw, so two first calls cannot both draw, and only the one that stores the
  // value sees newly_drawn true.
  std::lock_guard lock(state.host_id.mutex);
  if (state.host_id.value)
    return HostIdDraw{*state.host_id.value, false};
  auto id = draw_session_id(words);
  if (!id)
    return std::unexpected(id.error());
  state.host_id.value = *id;
  return HostIdDraw{*id, true};
}

Result<HostIdDraw> get_or_draw_host_id(AppState &state) {
  return get_or_draw_host_id(state, os_word_source());
}

std::string signaling_url(std::uint32_t session_id) {
  std::string url = "ws://";
  url += SIGNALING_HOST;
  url += "/ws/";
  url += std::to_string(session_id);
  return url;
}

} // namespace qb
