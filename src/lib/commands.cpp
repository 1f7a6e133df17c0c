// start_host starts the host engine, stop_host ends it; send_file_to_client is in send_file.cpp.
#include "lib/commands.hpp"

#include "core/console.hpp"
#include "webrtc/host_engine.hpp"

#include <future>
#include <memory>
#include <utility>

namespace qb {

rt::Async<Result<nlohmann::json>> start_host(AppState &state) {
  auto drawn = get_or_draw_host_id(state);
  if (!drawn)
    co_return std::unexpected(drawn.error());
  {
    auto engine = co_await state.host_engine.lock();
    if (!*engine)
      *engine = webrtc::HostEngine::start(signaling_url(drawn->id), state.file_channel);
  }
  co_return nlohmann::json(drawn->id);
}

rt::Async<Result<nlohmann::json>> stop_host(AppState &state) {
  // Held until the engine has ended: a start_host meanwhile waits, so two engines never share
  // the session ID's path.
  auto engine = co_await state.host_engine.lock();
  webrtc::HostEngine running = std::exchange(*engine, webrtc::HostEngine{});
  co_await running.stop();
  co_return nlohmann::json(nullptr);
}

void stop_host_before_exit(AppState &state, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  rt::spawn([&state, done]() -> rt::Async<void> {
    auto stopped = co_await stop_host(state);
    (void)stopped;
    done->set_value();
  });
  // The window is gone either way; a teardown that hangs must not keep the process.
  if (ended.wait_for(limit) != std::future_status::ready)
    console_line("The host engine did not end in time; exiting anyway");
}

} // namespace qb
