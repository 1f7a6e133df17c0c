#include "webrtc/file_receiver.hpp"

#include "lib/console.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace qb {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto &x : b)
    x = static_cast<std::uint8_t>(gen());
  return b;
}

Bytes read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path &p, const std::string &s) {
  std::ofstream(p, std::ios::binary) << s;
}

// Every file under `root`, relative to it.
std::vector<std::string> tree(const fs::path &root) {
  std::vector<std::string> out;
  for (auto &e : fs::recursive_directory_iterator(root))
    if (!e.is_directory())
      out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string start_message(const json &name) {
  return json{{"type", "file-start"}, {"name", name}, {"size", 1}, {"mimeType", "x/y"}}.dump();
}
const std::string END = R"({"type":"file-end"})";

class FileReceiverTest : public ::testing::Test {
protected:
  void SetUp() override {
    downloads = tmp.path() / "home" / "Downloads";
    fs::create_directories(downloads);
    setenv("XDG_DOWNLOAD_DIR", downloads.c_str(), 1);
    set_console_sink([this](std::string_view line) {
      std::lock_guard lock(m);
      lines.emplace_back(line);
    });
  }
  void TearDown() override {
    set_console_sink({});
    unsetenv("XDG_DOWNLOAD_DIR");
  }

  void text(std::string t) { deliver(std::move(t)); }
  void chunk(Bytes b) { deliver(std::move(b)); }
  void deliver(rtc::DataMessage message) {
    auto job = handle_file_message(incoming, std::move(message));
    rt::block_on(std::move(job));
  }
  std::vector<std::string> take_lines() {
    std::lock_guard lock(m);
    return std::exchange(lines, {});
  }
  std::string receiving(const fs::path &p) { return "Receiving file to: " + p.string(); }

  test::TempDir tmp;
  fs::path downloads;
  IncomingFile incoming = make_incoming_file();
  std::mutex m;
  std::vector<std::string> lines;
};

TEST_F(FileReceiverTest, ReceivesBytesExactly) {
  Bytes data = random_bytes(3 * 65536 + 123, 1);
  text(start_message("report.pdf"));
  for (std::size_t off = 0; off < data.size(); off += 65536)
    chunk(Bytes(data.begin() + off, data.begin() + std::min(data.size(), off + 65536)));
  text(END);
  EXPECT_EQ(read_file(downloads / "report.pdf"), data);
  EXPECT_EQ(take_lines(), (std::vector<std::string>{receiving(downloads / "report.pdf"),
                                                    "File transfer completed!"}));
  EXPECT_EQ(tree(tmp.path()), std::vector<std::string>{"home/Downloads/report.pdf"});
}

TEST_F(FileReceiverTest, OverwritesAnExistingFile) {
  write_file(downloads / "report.pdf", std::string(100000, 'z'));
  text(start_message("report.pdf"));
  EXPECT_TRUE(read_file(downloads / "report.pdf").empty()); // emptied at the start
  chunk({'n', 'e', 'w'});
  text(END);
  EXPECT_EQ(read_file(downloads / "report.pdf"), (Bytes{'n', 'e', 'w'}));
}

TEST_F(FileReceiverTest, EmptyFile) {
  text(R"({"type":"file-start","name":"empty.txt","size":0,"mimeType":""})");
  text(END);
  ASSERT_TRUE(fs::exists(downloads / "empty.txt"));
  EXPECT_EQ(fs::file_size(downloads / "empty.txt"), 0u);
  EXPECT_EQ(take_lines(), (std::vector<std::string>{receiving(downloads / "empty.txt"),
                                                    "File transfer completed!"}));
}

TEST_F(FileReceiverTest, NamesAreCutToTheirFinalComponent) {
  const std::pair<std::string, std::string> cases[] = {
      {"..\\..\\Windows\\evil.dll", "evil.dll"},
      {"../evil.dll", "evil.dll"},
      {"C:\\temp\\evil.dll", "evil.dll"},
      {"/etc/passwd", "passwd"},
      {"a/b\\c:d.txt", "d.txt"},
      {"....txt", "....txt"},
      {"..a", "..a"},
      {"r\xC3\xA9sum\xC3\xA9 final.doc", "r\xC3\xA9sum\xC3\xA9 final.doc"},
  };
  for (const auto &[name, saved] : cases) {
    text(start_message(name));
    chunk({'x'});
    text(END);
    EXPECT_EQ(read_file(downloads / saved), Bytes{'x'}) << name;
    EXPECT_EQ(take_lines(),
              (std::vector<std::string>{receiving(downloads / saved), "File transfer completed!"}))
        << name;
    EXPECT_EQ(tree(tmp.path()), std::vector<std::string>{"home/Downloads/" + saved}) << name;
    fs::remove(downloads / saved);
  }
}

TEST_F(FileReceiverTest, UnusableNamesCreateNothing) {
  const json names[] = {"",
                        ".",
                        "..",
                        "dir/",
                        "dir\\",
                        "C:",
                        "a/..",
                        "x/.",
                        "a\x01"
                        "b",
                        "tab\tname",
                        "line\nfeed",
                        std::string("nul\0name", 8),
                        "del\x7f",
                        "c1\xC2\x85",
                        5,
                        nullptr,
                        json::array()};
  for (const auto &name : names) {
    text(start_message("first.bin"));
    chunk({'1'});
    take_lines();
    text(start_message(name)); // closes first.bin and holds nothing
    chunk({'2'});
    EXPECT_TRUE(take_lines().empty()) << name.dump();
    EXPECT_EQ(read_file(downloads / "first.bin"), Bytes{'1'}) << name.dump();
    EXPECT_EQ(tree(downloads), std::vector<std::string>{"first.bin"}) << name.dump();
  }
  text(R"({"type":"file-start"})"); // no name at all
  chunk({'3'});
  EXPECT_TRUE(take_lines().empty());
  EXPECT_EQ(tree(downloads), std::vector<std::string>{"first.bin"});
}

TEST_F(FileReceiverTest, SecondStartBeforeTheEnd) {
  text(start_message("one.bin"));
  chunk({'a', 'b'});
  text(start_message("two.bin"));
  chunk({'c'});
  text(END);
  EXPECT_EQ(read_file(downloads / "one.bin"), (Bytes{'a', 'b'}));
  EXPECT_EQ(read_file(downloads / "two.bin"), Bytes{'c'});
  EXPECT_EQ(take_lines(), (std::vector<std::string>{receiving(downloads / "one.bin"),
                                                    receiving(downloads / "two.bin"),
                                                    "File transfer completed!"}));
}

TEST_F(FileReceiverTest, SecondFileThatCannotBeCreated) {
  fs::create_directory(downloads / "folder");
  text(start_message("one.bin"));
  chunk({'a'});
  text(start_message("folder")); // a directory of that name: creation fails
  chunk({'b'});
  text(END);
  EXPECT_EQ(read_file(downloads / "one.bin"), Bytes{'a'});
  EXPECT_TRUE(fs::is_directory(downloads / "folder"));
  EXPECT_EQ(take_lines(), (std::vector<std::string>{receiving(downloads / "one.bin"),
                                                    receiving(downloads / "folder"),
                                                    "File transfer completed!"}));
}

TEST_F(FileReceiverTest, ChunksWithoutAStartAreDiscarded) {
  chunk({'x', 'y'});
  text(END);
  chunk({'z'});
  EXPECT_TRUE(tree(tmp.path()).empty());
  EXPECT_EQ(take_lines(), std::vector<std::string>{"File transfer completed!"});
}

TEST_F(FileReceiverTest, MalformedTextChangesNothing) {
  text(start_message("keep.bin"));
  chunk({'1'});
  const std::string messages[] = {
      "not json",
      R"({"type":"file-end"} trailing)",
      R"({"type":"file-end"}{})",
      R"([{"type":"file-end"}])",
      R"({"type":"File-End"})",
      R"({"type":"file-end "})",
      R"({"type":7})",
      R"({"name":"other.bin"})",
      "{\"type\":\"file-start\",\"name\":\"bad\xFF.bin\"}",
      "",
      "null",
      "\xEF\xBB\xBF" + END,
  };
  for (const auto &msg : messages)
    text(msg);
  chunk({'2'});
  // A binary message is always a chunk, whatever it holds.
  chunk(Bytes(END.begin(), END.end()));
  text(" {\"size\":2,\"type\":\"file-end\",\"x\":[]} \n");
  std::string expected = "12" + END;
  EXPECT_EQ(read_file(downloads / "keep.bin"), Bytes(expected.begin(), expected.end()));
  EXPECT_EQ(take_lines(), (std::vector<std::string>{receiving(downloads / "keep.bin"),
                                                    "File transfer completed!"}));
  EXPECT_EQ(tree(downloads), std::vector<std::string>{"keep.bin"});
}

TEST_F(FileReceiverTest, StartWithOtherKeyOrder) {
  text(R"({"name":"order.txt","extra":{"a":1},"type":"file-start"})");
  chunk({'o', 'k'});
  text(END);
  EXPECT_EQ(read_file(downloads / "order.txt"), (Bytes{'o', 'k'}));
}

TEST_F(FileReceiverTest, FailedWriteIsReportedAndNotCompleted) {
  // Writes to /dev/full fail with "no space left on device".
  if (!fs::exists("/dev/full"))
    GTEST_SKIP() << "no /dev/full here";
  setenv("XDG_DOWNLOAD_DIR", "/dev", 1);
  text(start_message("full"));
  chunk({'a', 'b'});
  chunk({'c'});
  text(END);
  EXPECT_EQ(take_lines(), (std::vector<std::string>{
                              "Receiving file to: /dev/full",
                              "Failed to write /dev/full: No space left on device (os error 28)"}));
  // The next transfer is not affected.
  setenv("XDG_DOWNLOAD_DIR", downloads.c_str(), 1);
  text(start_message("after.bin"));
  chunk({'d'});
  text(END);
  EXPECT_EQ(read_file(downloads / "after.bin"), Bytes{'d'});
  EXPECT_EQ(take_lines(), (std::vector<std::string>{receiving(downloads / "after.bin"),
                                                    "File transfer completed!"}));
}

TEST_F(FileReceiverTest, MissingDownloadsFolderIsCreated) {
  fs::path fresh = tmp.path() / "new" / "Downloads";
  setenv("XDG_DOWNLOAD_DIR", fresh.c_str(), 1);
  text(start_message("a.txt"));
  text(END);
  EXPECT_TRUE(fs::exists(fresh / "a.txt"));
}

TEST_F(FileReceiverTest, PrintedPathReplacesInvalidBytes) {
  fs::path odd = tmp.path() / "dl\xFF";
  setenv("XDG_DOWNLOAD_DIR", odd.c_str(), 1);
  text(start_message("a.txt"));
  EXPECT_TRUE(fs::exists(odd / "a.txt"));
  EXPECT_EQ(take_lines(), std::vector<std::string>{"Receiving file to: " + tmp.path().string() +
                                                   "/dl\xEF\xBF\xBD/a.txt"});
}

TEST_F(FileReceiverTest, HandlerFactoryFeedsTheChannelsFile) {
  auto handler = file_message_handler(incoming);
  for (rtc::DataMessage m : {rtc::DataMessage(start_message("f.bin")), rtc::DataMessage(Bytes{'q'}),
                             rtc::DataMessage(END)}) {
    auto job = handler(std::move(m));
    rt::block_on(std::move(job));
  }
  EXPECT_EQ(read_file(downloads / "f.bin"), Bytes{'q'});
}

TEST(UsableFileName, Table) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"report.pdf", "report.pdf"},
      {"a/b", "b"},
      {"a\\b", "b"},
      {"a:b", "b"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"x/", std::nullopt},
      {"x/..", std::nullopt},
      {"a\x1f", std::nullopt},
      {"\xC2\x9F", std::nullopt},
      {"\xC2\xA0", "\xC2\xA0"},
  };
  for (const auto &[name, want] : cases)
    EXPECT_EQ(usable_file_name(name), want) << name;
}

} // namespace
} // namespace qb
