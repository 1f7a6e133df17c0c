/*
 * Tests the command that sends a local file to the connected viewer over the file-transfer
 * channel, and the helper that picks the file name announced to the viewer. Host puts a fake
 * channel into the app state's file-channel slot, where a connected viewer's channel would be, and
 * runs the command to completion on the calling thread. The fake records each message sent, so
 * tests compare the exact sequence of text and binary messages along with the console lines.
 */
#include "lib/commands.hpp"
#include "lib/send_file.hpp"

#include "support/console_capture.hpp"
#include "support/fake_data_channel.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qb {
namespace {

namespace fs = std::filesystem;

// A name in the system's temporary folder that nothing has.
fs::path unused_temp_path(const std::string &tag) {
  // The steady-clock stamp separates runs, the counter separates calls within one run, so two
  // calls in one process give different names.
  static std::atomic<unsigned> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  return fs::temp_directory_path() / ("qb-send-" + tag + "-" + std::to_string(stamp) + "-" +
                                      std::to_string(counter++) + ".bin");
}

struct Host {
  AppState state;
  std::shared_ptr<test::FakeDataChannel> channel =
      std::make_shared<test::FakeDataChannel>("file-transfer", 1);
  Host() {
    rt::block_on([this]() -> rt::Async<void> {
      // The slot sits behind an async lock, so it is filled inside a coroutine that block_on
      // finishes before the constructor returns.
      auto slot = co_await state.file_channel->lock();
      *slot = channel;
    }());
  }

  Result<nlohmann::json> send(const std::string &path) {
    return rt::block_on(send_file_to_client(path, state));
  }
};

// Both separators count on every platform; a trailing separator or . steps back to the previous
// component, while a trailing .. or a bare root gives an empty name, and invalid UTF-8 bytes come
// out replaced.
TEST(AnnouncedName, TheFinalComponentAfterEitherSeparator) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"/home/me/report.pdf", "report.pdf"},
      {"a/b/", "b"},
      {"a/b/.", "b"},
      {"a/b/..", ""},
      {"/", ""},
      {"", ""},
      {"a\\b.txt", "b.txt"},
      {"dir\\sub/mixed\\c.bin", "c.bin"},
      {"C:\\Users\\me\\a.txt", "a.txt"},
      {"C:\\a\\b.txt", "b.txt"},
      {"C:/a/b.txt", "b.txt"},
      {"name\xFF.bin", "name\xEF\xBF\xBD.bin"},
#ifdef _WIN32
      {"C:\\", ""},
      {"C:", ""},
      {"c:a.txt", "a.txt"},
      {"\\\\server\\share", ""},
      {"\\\\server\\share\\", ""},
      {"\\\\server\\share\\dir\\f.txt", "f.txt"},
#endif
  };
  for (const auto &[path, name] : cases)
    EXPECT_EQ(announced_name(path), name) << path;
}

TEST(SendFileToClient, AMissingPathAnswersTheSystemsErrorAndSendsNothing) {
  Host host;
  test::ConsoleCapture console;
  auto answer = host.send(unused_temp_path("missing").string());
  ASSERT_FALSE(answer);
  const std::string &text = answer.error().display();
  // The error ends with the operating system's code, 2 for a missing file, after a non-empty
  // description, all on one line.
  EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
  EXPECT_GT(text.size(), std::string(" (os error 2)").size()) << text;
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_TRUE(console.lines().empty());
  EXPECT_TRUE(host.channel->sent().empty());
}

TEST(SendFileToClient, AFileGoesAsStartChunkAndEnd) {
  fs::path path = unused_temp_path("whole");
  std::ofstream(path, std::ios::binary) << "abc";
  Host host;
  test::ConsoleCapture console;
  auto answer = host.send(path.string());
  std::error_code ec;
  fs::remove(path, ec);
  ASSERT_TRUE(answer) << answer.error().display();
  // Success answers JSON null.
  EXPECT_EQ(*answer, nullptr);
  std::string name = path.filename().string();
  // The start message's keys come out in alphabetical order, then the file's bytes as one binary
  // message, then the end message.
  const std::vector<rtc::DataMessage> want = {
      std::string(R"({"mimeType":"application/octet-stream","name":")" + name +
                  R"(","size":3,"type":"file-start"})"),
      std::vector<std::uint8_t>{'a', 'b', 'c'}, std::string(R"({"type":"file-end"})")};
  EXPECT_EQ(host.channel->sent(), want);
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{"Sending file: " + name + " (3 bytes) to client",
                                      "Finished sending file!"}));
}

} // namespace
} // namespace qb
