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
  // The length the sender announced; a file that ends with another length is not finished.
  void expect_size(std::uint64_t size) { announced_ = size; }
  // Closes the file and gives it its final name, unless something took that name meanwhile or
  // its length is not the announced one (then it stays as its ".part" file).
  Result<> finish();
  bool failed() const { return failed_; }
  void mark_failed();
  const std::filesystem::path &path() const { return path_; }
  const std::filesystem::path &part_path() const { return part_; }

private:
  OutputFile(std::unique_ptr<platform::File> file, std::filesystem::path path,
             std::filesystem::path part)
      : file_(std::move(file)), path_(std::move(path)), part_(std::move(part)) {}
  std::unique_ptr<platform::File> file_; // none once closed or failed
  bool failed_ = false;
  std::filesystem::path path_; // the final name
  std::filesystem::path part_; // the name while it arrives
  std::uint64_t written_ = 0;
  std::optional<std::uint64_t> announced_;
};

// The longest file name, in UTF-8 bytes, that the file systems take.
inline constexpr std::size_t MAX_NAME_BYTES = 255;

// "report.pdf" -> "report (n).pdf"; the extension of "a.tar.gz" is ".tar.gz", a leading dot starts
// no extension. A name that fits MAX_NAME_BYTES gives one that fits too: the part before the
// extension is cut (between characters) to make room for " (n)".
std::string numbered_name(const std::string &name, unsigned n);

// The name of the file while it arrives: "{name}.part", with `name` cut (between characters) when
// that would not fit MAX_NAME_BYTES. A name too long in itself keeps the whole suffix and so fails
// at creation, as its final name would.
std::string part_name(const std::string &name);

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
