#pragma once
// Files that the viewer sends on "file-transfer", saved into the Downloads folder.
#include "lib/error.hpp"
#include "rtc/data_channel.hpp"
#include "runtime/sync.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qb {

// An output file being received. A write failure closes it and marks it failed: nothing more is
// written to it and it is not reported as complete.
class OutputFile {
public:
  // Creates the file, or empties an existing one.
  static Result<OutputFile> create(const std::filesystem::path &path);
  OutputFile(OutputFile &&o) noexcept;
  OutputFile &operator=(OutputFile &&o) noexcept;
  ~OutputFile();

  // Writes the whole buffer at the end of what was written before.
  Result<> write_all(std::span<const std::uint8_t> bytes);
  Result<> close();
  bool failed() const { return failed_; }
  void mark_failed();
  const std::filesystem::path &path() const { return path_; }

private:
  OutputFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  bool failed_ = false;
  std::filesystem::path path_;
};

// One per "file-transfer" channel: the file being received, or none.
using IncomingFile = std::shared_ptr<rt::AsyncLocked<std::optional<OutputFile>>>;
IncomingFile make_incoming_file();

// The final component of a sent name (after its last '/', '\' or ':'), or nothing when that is
// empty, "." or "..", or holds a control character.
std::optional<std::string> usable_file_name(std::string_view name);

// The job for one message of a "file-transfer" channel.
rt::Async<void> handle_file_message(IncomingFile incoming_file, rtc::DataMessage message);

// A data-channel message handler that runs handle_file_message for each message.
rtc::DataChannel::MessageHandler file_message_handler(IncomingFile incoming_file);

} // namespace qb
