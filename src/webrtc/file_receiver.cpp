#include "webrtc/file_receiver.hpp"

#include "core/console.hpp"
#include "core/utf8.hpp"
#include "platform/downloads_folder.hpp"
#include "platform/os_error.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <system_error>
#include <utility>

namespace qb {
namespace {

using nlohmann::json;

std::string display_path(const std::filesystem::path &p) {
  std::u8string text = p.u8string();
  return lossy_utf8(std::string_view(reinterpret_cast<const char *>(text.data()), text.size()));
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
bool is_bidi_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}
bool is_unsafe(char32_t c) { return is_control(c) || is_bidi_control(c); }

// Past this many taken names the folder is not worth searching further.
constexpr unsigned MAX_NAME_TRIES = 10000;

// The first bytes of a UTF-8 text, at most `limit` of them, cut between characters.
std::string_view cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit)
    return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return text.substr(0, end);
}

std::string refused_text(const json &msg) {
  auto n = msg.find("name");
  if (n == msg.end())
    return {};
  if (n->is_string())
    return escaped_name(n->get_ref<const std::string &>());
  return n->dump();
}

rt::Async<void> handle_text(IncomingFile incoming, std::string text) {
  if (!decode_utf8(text))
    text.clear();
  if (!json_reader_can_take(text))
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
    std::optional<OutputFile> file;
    if (!name) {
      console_line("Refused file name: " + refused_text(msg));
      file = OutputFile::failed_transfer();
    } else if (std::optional<std::filesystem::path> folder = downloads_folder(); !folder) {
      console_line("Failed to create " + display_path(path_from_utf8(part_name(*name))) +
                   ": the Downloads folder cannot be found or made");
      file = OutputFile::failed_transfer();
    } else if (auto created = OutputFile::create_free(*folder, *name); !created) {
      console_line(created.error().display());
      file = OutputFile::failed_transfer();
    } else {
      console_line("Receiving file to: " + display_path(created->path()));
      file.emplace(std::move(*created));
      // A size that is no unsigned integer announces nothing: what the chunks carry is saved.
      if (auto size = msg.find("size"); size != msg.end() && size->is_number_unsigned())
        file->expect_size(size->get<std::uint64_t>());
    }
    // The file that was being received stays unfinished, as its ".part" file.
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
    auto finished = file->finish();
    if (!finished) {
      console_line(finished.error().display());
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
      failure = "Failed to write " + display_path((*held)->part_path()) + ": " +
                written.error().display();
    }
  }
  if (failure)
    console_line(*failure);
}

} // namespace

Result<OutputFile> OutputFile::create_free(const std::filesystem::path &folder,
                                           const std::string &name) {
  for (unsigned n = 0; n < MAX_NAME_TRIES; ++n) {
    std::string numbered = numbered_name(name, n);
    std::filesystem::path path = folder / path_from_utf8(numbered);
    std::filesystem::path part = folder / path_from_utf8(part_name(numbered));
    if (platform::name_taken(path))
      continue;
    // Exclusive, so a file that appears meanwhile (another transfer, another program) is skipped
    // and never emptied.
    auto created = platform::create_new_file(part);
    if (!created)
      return std::unexpected(
          Error::text("Failed to create " + display_path(part) + ": " + created.error().display()));
    if (*created)
      return OutputFile(std::move(*created), std::move(path), std::move(part));
  }
  std::filesystem::path part = folder / path_from_utf8(part_name(name));
  return std::unexpected(Error::text("Failed to create " + display_path(part) + ": " +
                                     platform::os_error(std::errc::file_exists).display()));
}

Result<> OutputFile::write_all(std::span<const std::uint8_t> bytes) {
  if (!file_)
    return std::unexpected(platform::os_error(std::errc::bad_file_descriptor));
  auto written = file_->write_all(bytes);
  if (written)
    written_ += bytes.size();
  return written;
}

Result<> OutputFile::finish() {
  if (file_) {
    std::unique_ptr<platform::File> file = std::move(file_);
    if (auto closed = file->close(); !closed)
      return std::unexpected(Error::text("Failed to write " + display_path(part_path()) + ": " +
                                         closed.error().display()));
  }
  if (announced_ && *announced_ != written_)
    return std::unexpected(Error::text("Failed to receive " + display_path(part_) + ": " +
                                       std::to_string(written_) + " of " +
                                       std::to_string(*announced_) + " bytes arrived"));
  // Never over a file that took the name while this one was arriving.
  if (auto renamed = platform::rename_no_replace(part_path(), path_); !renamed)
    return std::unexpected(
        Error::text("Failed to create " + display_path(path_) + ": " + renamed.error().display()));
  return {};
}

OutputFile OutputFile::failed_transfer() {
  OutputFile file(nullptr, {}, {});
  file.failed_ = true;
  return file;
}

void OutputFile::mark_failed() {
  failed_ = true;
  file_.reset();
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
    if (is_unsafe(c))
      return std::nullopt;
  return std::string(last);
}

std::string part_name(const std::string &name) {
  static constexpr std::string_view SUFFIX = ".part";
  if (name.size() > MAX_NAME_BYTES)
    return name + std::string(SUFFIX);
  return std::string(cut_utf8(name, MAX_NAME_BYTES - SUFFIX.size())) + std::string(SUFFIX);
}

std::string numbered_name(const std::string &name, unsigned n) {
  if (n == 0)
    return name;
  std::size_t dot = name.find_last_of('.');
  if (dot == 0 || dot == std::string::npos) {
    dot = name.size();
  } else {
    std::size_t before = name.find_last_of('.', dot - 1);
    if (before != std::string::npos && before > 0 &&
        name.compare(before, dot - before, ".tar") == 0)
      dot = before;
  }
  std::string number = " (" + std::to_string(n) + ")";
  std::string_view stem = std::string_view(name).substr(0, dot);
  std::string_view extension = std::string_view(name).substr(dot);
  if (name.size() <= MAX_NAME_BYTES && name.size() + number.size() > MAX_NAME_BYTES) {
    // An extension that leaves no room is cut with the rest, as if there were none.
    if (extension.size() + number.size() >= MAX_NAME_BYTES) {
      stem = name;
      extension = {};
    }
    stem = cut_utf8(stem, MAX_NAME_BYTES - number.size() - extension.size());
  }
  return std::string(stem) + number + std::string(extension);
}

std::string escaped_name(std::string_view name) {
  auto chars = decode_utf8(name);
  if (!chars)
    return lossy_utf8(name);
  std::string out;
  std::size_t at = 0;
  for (char32_t c : *chars) {
    std::size_t len = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (c == U'\\') {
      out += "\\\\";
    } else if (is_unsafe(c)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(name.substr(at, len));
    }
    at += len;
  }
  return out;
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
