/*
 * The tests feed messages one at a time to handle_file_message on one shared IncomingFile and run
 * each returned job with block_on. XDG_DOWNLOAD_DIR points into a temporary folder, and console
 * lines are caught by a sink. A text "file-start" opens the name plus ".part" in the Downloads
 * folder and prints where the file will land. Binary messages append to that file. A text
 * "file-end" checks any announced size, renames the part file to a free final name and prints
 * completion. Each test checks the bytes on disk, the folder tree and the exact console lines.
 */
#include "webrtc/file_receiver.hpp"

#include "core/console.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace qb {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using namespace std::string_literals;

Bytes random_bytes(std::size_t n, unsigned seed) {
  // A fixed seed gives the same data each run; each byte is the low 8 bits of one draw.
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
  // Folders are left out and the list is sorted, so comparisons do not depend on directory order.
  std::sort(out.begin(), out.end());
  return out;
}

// Without "size": what the chunks carry is saved.
std::string start_message(const json &name) {
  // The name is JSON so tests can also send numbers, null or arrays as the name.
  return json{{"type", "file-start"}, {"name", name}, {"mimeType", "x/y"}}.dump();
}
std::string start_message(const json &name, std::uint64_t size) {
  return json{{"type", "file-start"}, {"name", name}, {"size", size}, {"mimeType", "x/y"}}.dump();
}
// The end message, 19 bytes; one test also sends these bytes as a binary chunk.
const std::string END = R"({"type":"file-end"})";

class FileReceiverTest : public ::testing::Test {
protected:
  void SetUp() override {
    downloads = tmp.path() / "home" / "Downloads";
    fs::create_directories(downloads);
    setenv("XDG_DOWNLOAD_DIR", downloads.c_str(), 1);
    // The sink takes the mutex so lines printed from any thread are stored whole and take_lines
    // reads them under the same lock.
    set_console_sink([this](std::string_view line) {
      std::lock_guard lock(m);
      lines.emplace_back(line);
    });
  }
  void TearDown() override {
    // Cleared first because lines is destroyed before incoming, so a print while incoming is torn
    // down would otherwise reach a freed vector.
    set_console_sink({});
    unsetenv("XDG_DOWNLOAD_DIR");
  }

  void text(std::string t) { deliver(std::move(t)); }
  void chunk(Bytes b) { deliver(std::move(b)); }
  void deliver(rtc::DataMessage message) {
    // block_on runs the job to its end, so its effects on disk and console are complete before the
    // test's next line.
    auto job = handle_file_message(incoming, std::move(message));
    rt::block_on(std::move(job));
  }
  std::vector<std::string> take_lines() {
    std::lock_guard lock(m);
    // exchange leaves lines empty, so each check sees only what was printed since the previous
    // take.
    return std::exchange(lines, {});
  }
  std::string receiving(const fs::path &p) { return "Receiving file to: " + p.string(); }

  test::TempDir tmp;
  fs::path downloads;
  // One IncomingFile serves every message of a test, so a transfer left open carries over to the
  // next message.
  IncomingFile incoming = make_incoming_file();
  std::mutex m;
  std::vector<std::string> lines;
};

TEST_F(FileReceiverTest, ReceivesBytesExactly) {
  // 3 * 65536 + 123 = 196,731 bytes, sent as three 65,536-byte chunks and then 123 bytes from
  // offset 196,608.
  Bytes data = random_bytes(3 * 65536 + 123, 1);
  text(start_message("report.pdf"));
  for (std::size_t off = 0; off < data.size(); off += 65536)
    chunk(Bytes(data.begin() + off, data.begin() + std::min(data.size(), off + 65536)));
  // Until its end it is only the ".part" file.
  EXPECT_EQ(tree(tmp.path()), std::vector<std::string>{"home/Downloads/report.pdf.part"});
  text(END);
  EXPECT_EQ(read_file(downloads / "report.pdf"), data);
  EXPECT_EQ(take_lines(), (std::vector<std::string>{receiving(downloads / "report.pdf"),
                                                    "File transfer completed!"}));
  // Only the final name remains, so the part file was renamed, not copied.
  EXPECT_EQ(tree(tmp.path()), std::vector<std::string>{"home/Downloads/report.pdf"});
}

TEST_F(FileReceiverTest, TakenNamesAreKeptAndAFreeOneIsUsed) {
  struct Case {
    std::vector<std::string> taken; // files already in the folder
    std::string sent;
    std::string saved;
  };
  // A part file also blocks its number: with report.pdf, report (1).pdf.part and report (2).pdf
  // present, 0, 1 and 2 are taken, so 3 is used.
  const Case cases[] = {
      {{"report.pdf"}, "report.pdf", "report (1).pdf"},
      {{"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
      {{"report.pdf.part"}, "report.pdf", "report (1).pdf"}, // another transfer's file
      {{"report.pdf", "report (1).pdf.part", "report (2).pdf"}, "report.pdf", "report (3).pdf"},
      {{"notes"}, "notes", "notes (1)"},
      {{".bashrc"}, ".bashrc", ".bashrc (1)"},
      {{"a.tar.gz"}, "a.tar.gz", "a (1).tar.gz"},
      {{"dir"}, "dir", "dir (1)"}, // a folder of that name
  };
  for (const auto &c : cases) {
    for (const auto &t : c.taken) {
      if (t == "dir")
        fs::create_directory(downloads / t);
      else
        write_file(downloads / t, "old " + t);
    }
    text(start_message(c.sent));
    chunk({'n', 'e', 'w'});
    text(END);
    EXPECT_EQ(read_file(downloads / c.saved), (Bytes{'n', 'e', 'w'})) << c.saved;
    EXPECT_EQ(take_lines(), (std::vector<std::string>{receiving(downloads / c.saved),
                                                      "File transfer completed!"}))
        << c.saved;
    for (const auto &t : c.taken) {
      if (t != "dir") {
        std::string old = "old " + t;
        EXPECT_EQ(read_file(downloads / t), Bytes(old.begin(), old.end())) << t;
      }
    }
    fs::remove_all(downloads);
    fs::create_directories(downloads);
  }
}

TEST(NumberedName, BeforeTheExtension) {
  // Number 0 keeps the name; otherwise the number goes before the last dot, except that ".tar.gz"
  // stays whole and a name whose only dot leads gets it at the end.
  const std::tuple<std::string, unsigned, std::string> cases[] = {
      {"report.pdf", 0, "report.pdf"},
      {"report.pdf", 1, "report (1).pdf"},
      {"report.pdf", 12, "report (12).pdf"},
      {"README", 2, "README (2)"},
      {".profile", 1, ".profile (1)"},
      {"x.tar.gz", 1, "x (1).tar.gz"},
      {"a.b.c", 1, "a.b (1).c"},
      {"name.", 1, "name (1)."},
  };
  for (const auto &[name, n, want] : cases)
    EXPECT_EQ(numbered_name(name, n), want) << name;
}

TEST_F(FileReceiverTest, UnfinishedTransfersLeaveOnlyTheirPartFile) {
  // A new start before the end.
  text(start_message("one.bin"));
  chunk({'a', 'b'});
  text(start_message("two.bin"));
  chunk({'c'});
  text(END);
  // The start of two.bin abandons one.bin: its part file stays, is never renamed, and no
  // completion is printed for it.
  EXPECT_EQ(read_file(downloads / "one.bin.part"), (Bytes{'a', 'b'}));
  EXPECT_EQ(read_file(downloads / "two.bin"), Bytes{'c'});
  // The channel goes (or the program ends) mid-file.
  text(start_message("three.bin"));
  chunk({'d'});
  // Resetting the shared state ends the open transfer; the part file keeps its byte and nothing is
  // renamed or printed.
  incoming.reset();
  EXPECT_EQ(read_file(downloads / "three.bin.part"), Bytes{'d'});
  EXPECT_EQ(tree(downloads),
            (std::vector<std::string>{"one.bin.part", "three.bin.part", "two.bin"}));
  EXPECT_EQ(take_lines(), (std::vector<std::string>{
                              receiving(downloads / "one.bin"), receiving(downloads / "two.bin"),
                              "File transfer completed!", receiving(downloads / "three.bin")}));
}

TEST_F(FileReceiverTest, ANameTakenWhileArrivingIsNotReplaced) {
  text(start_message("race.bin"));
  chunk({'x'});
  // The name was free at the start; another file takes it before the end, so the final rename must
  // refuse rather than replace.
  write_file(downloads / "race.bin", "theirs");
  text(END);
  EXPECT_EQ(read_file(downloads / "race.bin"), (Bytes{'t', 'h', 'e', 'i', 'r', 's'}));
  EXPECT_EQ(read_file(downloads / "race.bin.part"), Bytes{'x'});
  EXPECT_EQ(take_lines(),
            (std::vector<std::string>{receiving(downloads / "race.bin"),
                                      "Failed to create " + (downloads / "race.bin").string() +
                                          ": File exists (os error 17)"}));
}

TEST_F(FileReceiverTest, EmptyFile) {
  // With no chunk at all, size 0 still yields an empty file and a completion line.
  text(R"({"type":"file-start","name":"empty.txt","size":0,"mimeType":""})");
  text(END);
  ASSERT_TRUE(fs::exists(downloads / "empty.txt"));
  EXPECT_EQ(fs::file_size(downloads / "empty.txt"), 0u);
  EXPECT_EQ(take_lines(), (std::vector<std::string>{receiving(downloads / "empty.txt"),
                                                    "File transfer completed!"}));
}

TEST_F(FileReceiverTest, NamesAreCutToTheirFinalComponent) {
  // Slash, backslash and colon all count as separators and only the text after the last is kept;
  // dotted names like "....txt" pass, as only "." and ".." are refused.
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
    // Listing the whole temporary folder shows nothing was written outside Downloads.
    EXPECT_EQ(tree(tmp.path()), std::vector<std::string>{"home/Downloads/" + saved}) << name;
    fs::remove(downloads / saved);
  }
}

TEST_F(FileReceiverTest, RefusedNamesArePrintedEscapedAndCreateNothing) {
  // A backslash is printed doubled, control and listed direction characters as a backslash, "u"
  // and four uppercase hex digits, and a non-string name as its JSON text.
  const std::pair<json, std::string> cases[] = {
      {"", ""},
      {".", "."},
      {"..", ".."},
      {"dir/", "dir/"},
      {"dir\\", "dir\\\\"},
      {"C:", "C:"},
      {"a/..", "a/.."},
      {"x/.", "x/."},
      {"a\x01"
       "b",
       "a\\u0001b"},
      {"tab\tname", "tab\\u0009name"},
      {"line\nfeed", "line\\u000Afeed"},
      {std::string("nul\0name", 8), "nul\\u0000name"},
      {"del\x7f", "del\\u007F"},
      {"c1\xC2\x85", "c1\\u0085"},
      {"\xE2\x80\xAEgnp.exe", "\\u202Egnp.exe"}, // U+202E
      {"a\xE2\x80\xAA"
       "b.txt",
       "a\\u202Ab.txt"},                                          // U+202A
      {"x\xE2\x81\xA6y\xE2\x81\xA9.txt", "x\\u2066y\\u2069.txt"}, // U+2066, U+2069
      {"up\\..\\\xE2\x80\xAE.txt", "up\\\\..\\\\\\u202E.txt"},
      {5, "5"},
      {nullptr, "null"},
      {json::array(), "[]"},
  };
  for (const auto &[name, shown] : cases) {
    // Opening first.bin first shows that a refused start also abandons the transfer before it;
    // take_lines drops that transfer's line.
    text(start_message("first.bin"));
    chunk({'1'});
    take_lines();
    text(start_message(name)); // leaves first.bin unfinished; nothing is received
    chunk({'2'});
    text(END);
    // After a refused start the chunk is dropped and the end prints nothing, so the only line is
    // the refusal.
    EXPECT_EQ(take_lines(), std::vector<std::string>{"Refused file name: " + shown}) << name.dump();
    EXPECT_EQ(read_file(downloads / "first.bin.part"), Bytes{'1'}) << name.dump();
    EXPECT_EQ(tree(downloads), std::vector<std::string>{"first.bin.part"}) << name.dump();
    fs::remove(downloads / "first.bin.part");
  }
  text(R"({"type":"file-start"})"); // no name at all
  chunk({'3'});
  EXPECT_EQ(take_lines(), std::vector<std::string>{"Refused file name: "});
  EXPECT_TRUE(tree(downloads).empty());
}

TEST_F(FileReceiverTest, AFileThatCannotBeCreatedIsReportedAndNeverCompleted) {
  // Longer than a file system allows.
  std::string name(256, 'n');
  text(start_message("one.bin"));
  chunk({'a'});
  text(start_message(name));
  chunk({'b'});
  text(END);
  EXPECT_EQ(read_file(downloads / "one.bin.part"), Bytes{'a'});
  EXPECT_EQ(tree(downloads), std::vector<std::string>{"one.bin.part"});
  // No "Receiving" line appears for the long name, as it is printed only once the part file
  // exists.
  EXPECT_EQ(take_lines(), (std::vector<std::string>{receiving(downloads / "one.bin"),
                                                    "Failed to create " +
                                                        (downloads / (name + ".part")).string() +
                                                        ": File name too long (os error 36)"}));
  // The next transfer is not affected.
  text(start_message("two.bin"));
  text(END);
  EXPECT_TRUE(fs::exists(downloads / "two.bin"));
}

TEST_F(FileReceiverTest, LegalNamesUpTo255BytesAreSaved) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string sent;
    std::vector<std::string> taken;
    std::string saved;
  };
  // Worked: 255 'f' taken is cut to 251 so " (1)" fits in 255; 244 + 4 + 7 = 255 for the ".tar.gz"
  // case; for 250 'h', e_acute and "ij" (254 bytes), cutting 3 bytes would split e_acute, so it
  // goes with "ij", leaving 250 + 4 = 254.
  const Case cases[] = {
      {std::string(255, 'a'), {}, std::string(255, 'a')},
      {std::string(251, 'b'), {}, std::string(251, 'b')},
      {std::string(249, 'c') + ".pdf", {}, std::string(249, 'c') + ".pdf"},
      {std::string(249, 'd') + e_acute + "xyzw", {}, std::string(249, 'd') + e_acute + "xyzw"},
      {std::string(255, 'f'), {std::string(255, 'f')}, std::string(251, 'f') + " (1)"},
      {std::string(247, 'g') + ".tar.gz",
       {std::string(247, 'g') + ".tar.gz"},
       std::string(244, 'g') + " (1).tar.gz"},
      {std::string(250, 'h') + e_acute + "ij",
       {std::string(250, 'h') + e_acute + "ij"},
       std::string(250, 'h') + " (1)"},
      {"x." + std::string(252, 'e'),
       {"x." + std::string(252, 'e')},
       "x." + std::string(249, 'e') + " (1)"},
  };
  for (const auto &c : cases) {
    ASSERT_LE(c.saved.size(), 255u) << c.saved;
    for (const auto &t : c.taken)
      write_file(downloads / t, "old");
    text(start_message(c.sent, 3));
    chunk({'n', 'e', 'w'});
    text(END);
    EXPECT_EQ(read_file(downloads / c.saved), (Bytes{'n', 'e', 'w'})) << c.saved;
    EXPECT_EQ(take_lines(), (std::vector<std::string>{receiving(downloads / c.saved),
                                                      "File transfer completed!"}))
        << c.saved;
    // Expected is the taken names plus the saved one, so no part file is left and nothing was
    // replaced.
    std::vector<std::string> want = c.taken;
    want.push_back(c.saved);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(tree(downloads), want) << c.saved;
    fs::remove_all(downloads);
    fs::create_directories(downloads);
  }
}

TEST(PartName, CutBetweenCharactersWhenTooLong) {
  const std::string e_acute = "\xC3\xA9";
  // ".part" is 5 bytes, so names over 250 are cut to 250; 249 'a', e_acute and "b" is cut to 249,
  // since 250 falls inside e_acute.
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf.part"},
      {std::string(250, 'a'), std::string(250, 'a') + ".part"},
      {std::string(251, 'a'), std::string(250, 'a') + ".part"},
      {std::string(255, 'a'), std::string(250, 'a') + ".part"},
      {std::string(249, 'a') + e_acute + "b", std::string(249, 'a') + ".part"},
      {std::string(256, 'a'), std::string(256, 'a') + ".part"}, // refused as it stands
  };
  for (const auto &[name, want] : cases)
    EXPECT_EQ(part_name(name), want) << name.size();
}

TEST_F(FileReceiverTest, ALengthOtherThanTheAnnouncedOneIsNotCompleted) {
  struct Case {
    std::uint64_t announced;
    Bytes sent;
  };
  // Fewer bytes than announced, more, or none of one all fail: the part file keeps what arrived
  // and the error gives both counts.
  const Case cases[] = {{10, {'a', 'b', 'c'}}, {2, {'a', 'b', 'c'}}, {1, {}}};
  for (const auto &c : cases) {
    text(start_message("short.bin", c.announced));
    if (!c.sent.empty())
      chunk(c.sent);
    text(END);
    EXPECT_EQ(take_lines(), (std::vector<std::string>{
                                receiving(downloads / "short.bin"),
                                "Failed to receive " + (downloads / "short.bin.part").string() +
                                    ": " + std::to_string(c.sent.size()) + " of " +
                                    std::to_string(c.announced) + " bytes arrived"}))
        << c.announced;
    EXPECT_EQ(tree(downloads), std::vector<std::string>{"short.bin.part"}) << c.announced;
    EXPECT_EQ(read_file(downloads / "short.bin.part"), c.sent) << c.announced;
    fs::remove(downloads / "short.bin.part");
  }
  // The announced length, and a "size" that is no length, save what arrived.
  for (const std::string &start :
       {start_message("whole.bin", 3), R"({"type":"file-start","name":"whole.bin","size":-3})"s,
        R"({"type":"file-start","name":"whole.bin","size":"3"})"s,
        R"({"type":"file-start","name":"whole.bin","size":2.5})"s}) {
    // A "size" that is negative, a string or a fraction counts as no length, so what arrived is
    // saved as if none were sent.
    text(start);
    chunk({'x', 'y', 'z'});
    text(END);
    EXPECT_EQ(read_file(downloads / "whole.bin"), (Bytes{'x', 'y', 'z'})) << start;
    EXPECT_EQ(take_lines(), (std::vector<std::string>{receiving(downloads / "whole.bin"),
                                                      "File transfer completed!"}))
        << start;
    fs::remove(downloads / "whole.bin");
  }
}

TEST_F(FileReceiverTest, ADownloadsFolderThatCannotBeFoundIsReported) {
  write_file(tmp.path() / "plain", "x");
  // The path runs through a plain file, so the folder can be neither found nor made; the error
  // then names only the part name.
  setenv("XDG_DOWNLOAD_DIR", (tmp.path() / "plain" / "Downloads").c_str(), 1);
  text(start_message("report.pdf"));
  chunk({'x'});
  text(END);
  EXPECT_EQ(take_lines(),
            std::vector<std::string>{
                "Failed to create report.pdf.part: the Downloads folder cannot be found or made"});
}

TEST_F(FileReceiverTest, ChunksWithoutAStartAreDiscarded) {
  // Without a start the chunks are dropped and no file is made, yet the end still prints the
  // completion line; the chunk after it is dropped too.
  chunk({'x', 'y'});
  text(END);
  chunk({'z'});
  EXPECT_TRUE(tree(tmp.path()).empty());
  EXPECT_EQ(take_lines(), std::vector<std::string>{"File transfer completed!"});
}

TEST_F(FileReceiverTest, MalformedTextChangesNothing) {
  text(start_message("keep.bin"));
  chunk({'1'});
  // Each text is ignored and leaves the open transfer as it was: not exactly one JSON object, a
  // type differing by case or a space, a non-string or missing type, a name that is not valid
  // UTF-8, bytes before the object, or a NUL after it.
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
      END + std::string(1, '\0') + "x", // a whole text, not what comes before its NUL
  };
  for (const auto &msg : messages)
    text(msg);
  chunk({'2'});
  // A binary message is always a chunk, whatever it holds.
  chunk(Bytes(END.begin(), END.end()));
  // Whitespace, extra keys and a "size" in the end message are accepted; that size is not checked,
  // as the file ends with 2 + 19 = 21 bytes.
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
  // A file size limit makes writes past it fail with "file too large".
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // With a limit of 2 the first chunk stores 2 of its 3 bytes before the write fails with EFBIG;
  // SIGXFSZ is ignored so the process survives.
  small.rlim_cur = 2;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  text(start_message("big.bin"));
  chunk({'a', 'b', 'c'});
  chunk({'d'});
  text(END);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  // One failure line only: the second chunk and the end are then dropped, with no rename and no
  // completion line.
  EXPECT_EQ(take_lines(),
            (std::vector<std::string>{receiving(downloads / "big.bin"),
                                      "Failed to write " + (downloads / "big.bin.part").string() +
                                          ": File too large (os error 27)"}));
  EXPECT_FALSE(fs::exists(downloads / "big.bin"));
  // The next transfer is not affected.
  text(start_message("after.bin"));
  chunk({'d'});
  text(END);
  EXPECT_EQ(read_file(downloads / "after.bin"), Bytes{'d'});
  EXPECT_EQ(take_lines(), (std::vector<std::string>{receiving(downloads / "after.bin"),
                                                    "File transfer completed!"}));
}

TEST_F(FileReceiverTest, MissingDownloadsFolderIsCreated) {
  // The folder and its missing parent are both made at the first start.
  fs::path fresh = tmp.path() / "new" / "Downloads";
  setenv("XDG_DOWNLOAD_DIR", fresh.c_str(), 1);
  text(start_message("a.txt"));
  text(END);
  EXPECT_TRUE(fs::exists(fresh / "a.txt"));
}

TEST_F(FileReceiverTest, PrintedPathReplacesInvalidBytes) {
  // The folder name holds a byte that is not valid UTF-8: files are made under the raw name, while
  // the printed path shows a replacement sequence instead.
  fs::path odd = tmp.path() / "dl\xFF";
  setenv("XDG_DOWNLOAD_DIR", odd.c_str(), 1);
  text(start_message("a.txt"));
  EXPECT_TRUE(fs::exists(odd / "a.txt.part"));
  EXPECT_EQ(take_lines(), std::vector<std::string>{"Receiving file to: " + tmp.path().string() +
                                                   "/dl\xEF\xBF\xBD/a.txt"});
  text(END);
  EXPECT_TRUE(fs::exists(odd / "a.txt"));
}

TEST_F(FileReceiverTest, HandlerFactoryFeedsTheChannelsFile) {
  // The returned callable is bound to incoming; each call gives a job that block_on runs, the same
  // path deliver takes.
  auto handler = file_message_handler(incoming);
  for (rtc::DataMessage m : {rtc::DataMessage(start_message("f.bin")), rtc::DataMessage(Bytes{'q'}),
                             rtc::DataMessage(END)}) {
    auto job = handler(std::move(m));
    rt::block_on(std::move(job));
  }
  EXPECT_EQ(read_file(downloads / "f.bin"), Bytes{'q'});
}

TEST(UsableFileName, Table) {
  // Names are cut to their last component, then empty, dot-only and control-bearing names are
  // refused; entries next to a refused range pass, so the range edges are exact.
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
      {"\xE2\x80\xAEgnp.exe", std::nullopt},
      {"\xE2\x80\xA9p.txt", "\xE2\x80\xA9p.txt"}, // U+2029 is no bidi control
      {"a\xE2\x81\xA9", std::nullopt},
      {"\xE2\x81\xA5.txt", "\xE2\x81\xA5.txt"}, // U+2065, just below the range
  };
  for (const auto &[name, want] : cases)
    EXPECT_EQ(usable_file_name(name), want) << name;
}

} // namespace
} // namespace qb
