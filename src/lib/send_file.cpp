// send_file_to_client: a file over the viewer's "file-transfer" channel, with back-pressure.
#include "lib/send_file.hpp"

#include "core/console.hpp"
#include "core/utf8.hpp"
#include "lib/commands.hpp"
#include "platform/file_io.hpp"

#include <cctype>
#include <chrono>
#include <filesystem>

namespace qb {
namespace {

constexpr std::size_t FILE_CHUNK_SIZE = 65'536;
constexpr std::uint64_t MAX_BUFFERED_AMOUNT = 5'242'880;
constexpr std::chrono::milliseconds BUFFER_POLL_INTERVAL{50};

bool is_separator(char c) { return c == '/' || c == '\\'; }

} // namespace

std::string announced_name(const std::string &path) {
  std::size_t start = 0;
#ifdef _WIN32
  // A drive ("C:") or a share ("\\server\share") is where a path starts, never its name.
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    start = 2;
  } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    start = 2;
    for (int skipped = 0; skipped < 2 && start < path.size(); ++skipped) {
      while (start < path.size() && !is_separator(path[start]))
        ++start;
      if (start < path.size())
        ++start;
    }
  }
#endif
  std::string last;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end]))
      ++end;
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".")
      last = part;
    start = end + 1;
  }
  if (last == "..")
    return {};
  return lossy_utf8(last);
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
