// start_host starts the host engine once; send_file_to_client is in send_file.cpp.
#include "lib/commands.hpp"

#include "webrtc/host_engine.hpp"

namespace qb {

rt::Async<Result<nlohmann::json>> start_host(AppState &state) {
  auto drawn = get_or_draw_host_id(state);
  if (!drawn)
    co_return std::unexpected(drawn.error());
  if (drawn->newly_drawn) {
    auto task = webrtc::host_engine_task(signaling_url(drawn->id), state.file_channel);
    rt::spawn(std::move(task)); // detached: nothing waits for the engine
  }
  co_return nlohmann::json(drawn->id);
}

} // namespace qb
