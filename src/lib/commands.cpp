// The program's commands: start_host starts the host engine, stop_host ends it; send_file_to_client
// sends a file over the viewer's "file-transfer" channel with back-pressure.
#include "lib/commands.hpp"

#include "core/console.hpp"
#include "core/utf8.hpp"
#include "platform/file_io.hpp"
#include "webrtc/host_engine.hpp"

#include <filesystem>
#include <future>
#include <memory>
#include <utility>

namespace qb {
namespace {

constexpr std::size_t FILE_CHUNK_SIZE = 65'536;
constexpr std::uint64_t MAX_BUFFERED_AMOUNT = 5'242'880;
constexpr std::chrono::milliseconds BUFFER_POLL_INTERVAL{50};

// The path's final component as text: trailing separators and "." parts do not count; empty for a
// root or a path that ends in "..".
std::string announced_name(const std::string &path) {
  std::string last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".")
      last = part;
    start = end + 1;
  }
  if (last == "..")
    return {};
  return lossy_utf8(last);
}

} // namespace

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

rt::Async<Result<nlohmann::json>> send_file_to_client(std::string path, AppState &state) {
  std::shared_ptr<rtc::DataChannel> channel;
  {
    auto slot = co_await state.file_channel->lock();
    channel = *slot;
  }
  if (!channel)
    co_return fail("No client connected or data channel not open");

  // A second file on the same channel waits for the first to end.
  auto transfer = co_await channel->transfer_lock().lock();

  std::string name = announced_name(path);
  std::filesystem::path file_path = path_from_utf8(path);
  auto measured = platform::file_size(file_path);
  if (!measured)
    co_return std::unexpected(measured.error());
  std::uint64_t size = *measured;
  console_line("Sending file: " + name + " (" + std::to_string(size) + " bytes) to client");

  nlohmann::json start = {{"type", "file-start"},
                          {"name", name},
                          {"size", size},
                          {"mimeType", "application/octet-stream"}};
  std::string start_text = start.dump();
  auto sent = co_await channel->send_text(start_text);
  if (!sent)
    co_return std::unexpected(sent.error());

  auto opened = platform::open_for_reading(file_path);
  if (!opened)
    co_return std::unexpected(opened.error());
  std::unique_ptr<platform::File> file = std::move(*opened);

  std::vector<std::uint8_t> buffer(FILE_CHUNK_SIZE);
  for (;;) {
    auto read = file->read(buffer);
    if (!read)
      co_return std::unexpected(read.error());
    std::size_t n = *read;
    if (n == 0)
      break;
    while (channel->buffered_amount() > MAX_BUFFERED_AMOUNT)
      co_await rt::sleep_for(BUFFER_POLL_INTERVAL);
    std::vector<std::uint8_t> chunk(buffer.begin(),
                                    buffer.begin() + static_cast<std::ptrdiff_t>(n));
    auto r = co_await channel->send_binary(std::move(chunk));
    if (!r)
      co_return std::unexpected(r.error());
  }

  std::string end_text = nlohmann::json{{"type", "file-end"}}.dump();
  auto ended = co_await channel->send_text(end_text);
  if (!ended)
    co_return std::unexpected(ended.error());
  console_line("Finished sending file!");
  co_return nlohmann::json(nullptr);
}

} // namespace qb
