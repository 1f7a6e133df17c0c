// The program's two commands: start_host starts the host engine once; send_file_to_client sends a
// file over the viewer's "file-transfer" channel with back-pressure.
#include "lib/commands.hpp"

#include "core/console.hpp"
#include "core/utf8.hpp"
#include "webrtc/host_engine.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qb {
namespace {

constexpr std::size_t FILE_CHUNK_SIZE = 65'536;
constexpr std::uint64_t MAX_BUFFERED_AMOUNT = 5'242'880;
constexpr std::chrono::milliseconds BUFFER_POLL_INTERVAL{50};

Error os_error(int code) {
  return Error::text(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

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

class File {
public:
  explicit File(int fd) : fd_(fd) {}
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  ~File() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int fd() const { return fd_; }

private:
  int fd_;
};

} // namespace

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
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    co_return std::unexpected(os_error(errno));
  auto size = static_cast<std::uint64_t>(info.st_size);
  console_line("Sending file: " + name + " (" + std::to_string(size) + " bytes) to client");

  nlohmann::json start = {{"type", "file-start"},
                          {"name", name},
                          {"size", size},
                          {"mimeType", "application/octet-stream"}};
  std::string start_text = start.dump();
  auto sent = co_await channel->send_text(start_text);
  if (!sent)
    co_return std::unexpected(sent.error());

  File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd() < 0)
    co_return std::unexpected(os_error(errno));
  struct stat opened {};
  if (::fstat(file.fd(), &opened) == 0 && S_ISDIR(opened.st_mode))
    co_return std::unexpected(os_error(EISDIR));

  std::vector<std::uint8_t> buffer(FILE_CHUNK_SIZE);
  for (;;) {
    ssize_t n;
    do {
      n = ::read(file.fd(), buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0)
      co_return std::unexpected(os_error(errno));
    if (n == 0)
      break;
    while (channel->buffered_amount() > MAX_BUFFERED_AMOUNT)
      co_await rt::sleep_for(BUFFER_POLL_INTERVAL);
    std::vector<std::uint8_t> chunk(buffer.begin(), buffer.begin() + n);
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
