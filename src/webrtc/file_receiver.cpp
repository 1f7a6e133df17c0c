#include "webrtc/file_receiver.hpp"

#include "lib/console.hpp"
#include "lib/utf8.hpp"
#include "webrtc/downloads_folder.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace qb {
namespace {

using nlohmann::json;

Error os_error(int code) {
  return Error::text(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

std::string display_path(const std::filesystem::path &p) { return lossy_utf8(p.native()); }

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

rt::Async<void> handle_text(IncomingFile incoming, std::string text) {
  if (!decode_utf8(text))
    text.clear();
  // The JSON reader would skip a byte-order mark, which is not whitespace.
  if (starts_with_bom(text))
    co_return;
  json msg = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (msg.is_discarded() || !msg.is_object())
    co_return;
  auto type_it = msg.find("type");
  if (type_it == msg.end() || !type_it->is_string())
    co_return;
  const auto &type = type_it->get_ref<const std::string &>();

  if (type == "file-start") {
    std::optional<std::string> name;
    if (auto n = msg.find("name"); n != msg.end() && n->is_string())
      name = usable_file_name(n->get_ref<const std::string &>());
    std::optional<std::filesystem::path> folder = downloads_folder();
    if (!name || !folder) {
      auto held = co_await incoming->lock();
      held->reset();
      co_return;
    }
    std::filesystem::path path = *folder / *name;
    console_line("Receiving file to: " + display_path(path));
    auto created = OutputFile::create(path);
    std::optional<OutputFile> file;
    if (created)
      file.emplace(std::move(*created));
    auto held = co_await incoming->lock();
    *held = std::move(file);
  } else if (type == "file-end") {
    std::optional<OutputFile> file;
    {
      auto held = co_await incoming->lock();
      file = std::exchange(*held, std::nullopt);
    }
    if (!file) {
      console_line("File transfer completed!");
      co_return;
    }
    if (file->failed())
      co_return; // its failure has been reported already
    auto closed = file->close();
    if (!closed) {
      console_line("Failed to write " + display_path(file->path()) + ": " +
                   closed.error().display());
      co_return;
    }
    console_line("File transfer completed!");
  }
}

rt::Async<void> handle_chunk(IncomingFile incoming, std::vector<std::uint8_t> chunk) {
  std::optional<std::string> failure;
  {
    auto held = co_await incoming->lock();
    if (!*held || (*held)->failed())
      co_return;
    auto written = (*held)->write_all(chunk);
    if (!written) {
      // Stop here: later chunks after a gap would make a corrupt file look whole.
      (*held)->mark_failed();
      failure =
          "Failed to write " + display_path((*held)->path()) + ": " + written.error().display();
    }
  }
  if (failure)
    console_line(*failure);
}

} // namespace

Result<OutputFile> OutputFile::create(const std::filesystem::path &path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return std::unexpected(os_error(errno));
  return OutputFile(fd, path);
}

OutputFile::OutputFile(OutputFile &&o) noexcept
    : fd_(std::exchange(o.fd_, -1)), failed_(o.failed_), path_(std::move(o.path_)) {}

OutputFile &OutputFile::operator=(OutputFile &&o) noexcept {
  if (this != &o) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    failed_ = o.failed_;
    path_ = std::move(o.path_);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0)
    ::close(fd_);
}

Result<> OutputFile::write_all(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0)
    return std::unexpected(os_error(EBADF));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(os_error(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<> OutputFile::close() {
  if (fd_ < 0)
    return {};
  int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close is interrupted.
  if (::close(fd) != 0 && errno != EINTR)
    return std::unexpected(os_error(errno));
  return {};
}

void OutputFile::mark_failed() {
  failed_ = true;
  if (fd_ >= 0)
    ::close(std::exchange(fd_, -1));
}

IncomingFile make_incoming_file() {
  return std::make_shared<rt::AsyncLocked<std::optional<OutputFile>>>();
}

std::optional<std::string> usable_file_name(std::string_view name) {
  std::size_t cut = name.find_last_of("/\\:");
  std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (last.empty() || last == "." || last == "..")
    return std::nullopt;
  auto chars = decode_utf8(last);
  if (!chars)
    return std::nullopt;
  for (char32_t c : *chars)
    if (is_control(c))
      return std::nullopt;
  return std::string(last);
}

rt::Async<void> handle_file_message(IncomingFile incoming_file, rtc::DataMessage message) {
  if (auto *text = std::get_if<std::string>(&message)) {
    std::string body = std::move(*text);
    auto job = handle_text(std::move(incoming_file), std::move(body));
    co_await std::move(job);
  } else {
    auto chunk = std::move(std::get<std::vector<std::uint8_t>>(message));
    auto job = handle_chunk(std::move(incoming_file), std::move(chunk));
    co_await std::move(job);
  }
}

rtc::DataChannel::MessageHandler file_message_handler(IncomingFile incoming_file) {
  return [incoming_file = std::move(incoming_file)](rtc::DataMessage message) {
    return handle_file_message(incoming_file, std::move(message));
  };
}

} // namespace qb
