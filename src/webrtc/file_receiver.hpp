#pragma once
// Files that the viewer sends on "file-transfer", saved into the Downloads folder.
#include "core/error.hpp"
#include "platform/file_io.hpp"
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

// An output file being received, written as "{name}.part" and given its name only when finished,
// so that an unfinished transfer never looks complete. A write failure closes it and marks it
// failed: nothing more is written to it and it is not reported as complete.
class OutputFile {
public:
  // Creates "{name}.part" for the first name in `folder` that is free together with its ".part"
  // file: `name`, then "name (1).ext", "name (2).ext", and so on. Never replaces anything.
  static Result<OutputFile> create_free(const std::filesystem::path &folder,
                                        const std::string &name);
  // Stands for a transfer that failed before it began: its chunks are dropped and its end is not
  // reported as complete.
  static OutputFile failed_transfer();
  OutputFile(OutputFile &&o) noexcept = default;
  OutputFile &operator=(OutputFile &&o) noexcept = default;
  ~OutputFile() = default;

  // Writes the whole buffer at the end of what was written before.
  Result<> write_all(std::span<const std::uint8_t> bytes);
  // Closes the file and gives it its final name, unless something took that name meanwhile.
  Result<> finish();
  bool failed() const { return failed_; }
  void mark_failed();
  const std::filesystem::path &path() const { return path_; }
  std::filesystem::path part_path() const;

private:
  OutputFile(std::unique_ptr<platform::File> file, std::filesystem::path path)
      : file_(std::move(file)), path_(std::move(path)) {}
  std::unique_ptr<platform::File> file_; // none once closed or failed
  bool failed_ = false;
  std::filesystem::path path_; // the final name
};

// "report.pdf" -> "report (n).pdf"; the extension of "a.tar.gz" is ".tar.gz", a leading dot starts
// no extension.
std::string numbered_name(const std::string &name, unsigned n);

// A refused name for the console: control characters and bidirectional controls as \uXXXX, and
// the backslash doubled, so the line shows exactly what was sent.
std::string escaped_name(std::string_view name);

// One per "file-transfer" channel: the file being received, or none.
using IncomingFile = std::shared_ptr<rt::AsyncLocked<std::optional<OutputFile>>>;
IncomingFile make_incoming_file();

// The final component of a sent name (after its last '/', '\' or ':'), or nothing when that is
// empty, "." or "..", or holds a control character or a bidirectional control (which would make
// "\u202Egnp.exe" show as "exe.png").
std::optional<std::string> usable_file_name(std::string_view name);

// The job for one message of a "file-transfer" channel.
rt::Async<void> handle_file_message(IncomingFile incoming_file, rtc::DataMessage message);

// A data-channel message handler that runs handle_file_message for each message.
rtc::DataChannel::MessageHandler file_message_handler(IncomingFile incoming_file);

} // namespace qb
