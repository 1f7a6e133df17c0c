#pragma once
// The application state shared by the commands and the host engine, and the session-ID draw.
#include "core/error.hpp"
#include "runtime/sync.hpp"
#include "webrtc/file_channel.hpp"
#include "webrtc/host_engine.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qb {

struct AppState {
  std::shared_ptr<FileChannelSlot> file_channel = std::make_shared<FileChannelSlot>();
  // Drawn once by the first start_host and kept for the rest of the process.
  struct HostId {
    std::mutex mutex;
    std::optional<std::uint32_t> value;
  } host_id;
  // The host engine start_host started, until stop_host ends it. One that ended by itself stays,
  // so that it is not started again.
  rt::AsyncLocked<webrtc::HostEngine> host_engine;
};

// Session IDs lie in [SESSION_ID_MIN, SESSION_ID_MAX]; 999999 is never drawn.
inline constexpr std::uint32_t SESSION_ID_MIN = 100000;
inline constexpr std::uint32_t SESSION_ID_MAX = 999998;

// A source of uniformly random 32-bit words.
class WordSource {
public:
  virtual ~WordSource() = default;
  virtual Result<std::uint32_t> next_word() = 0;
};

// The calling thread's generator, backed by the operating system's cryptographic random source.
WordSource &os_word_source();

// Draws a session ID from one or two words (the second only when it can change the result).
Result<std::uint32_t> draw_session_id(WordSource &words);

struct HostIdDraw {
  std::uint32_t id;
  bool newly_drawn; // true only for the one call that drew it
};

// The session ID, drawn under the host_id lock on first use. A failed draw stores nothing.
Result<HostIdDraw> get_or_draw_host_id(AppState &state, WordSource &words);
Result<HostIdDraw> get_or_draw_host_id(AppState &state);

// "ws://<signaling host>/ws/<id>".
std::string signaling_url(std::uint32_t session_id);

} // namespace qb
