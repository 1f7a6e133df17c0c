// File reception on Windows: ".part" files made with CREATE_NEW, the free numbered name, the final
// rename that never replaces, and a whole transfer into the Downloads known folder.
#include "webrtc/file_receiver.hpp"

#include "core/console.hpp"
#include "platform/downloads_folder.hpp"

#include "windows/own_folder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace qb {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Every folder of this test starts so.
class OwnFolder : public test::OwnFolder {
public:
  OwnFolder() : test::OwnFolder(L"qb-reception-") {}
};

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

Bytes read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<std::uint8_t>(i * 131 + 17);
  return b;
}

TEST(FileReception, TheFirstFreeNameIsTakenAndNothingIsReplaced) {
  OwnFolder folder;
  { std::ofstream(folder.path() / "report.pdf") << "old"; }
  { std::ofstream(folder.path() / "report (1).pdf.part") << "unfinished"; }
  auto file = OutputFile::create_free(folder.path(), "report.pdf");
  ASSERT_TRUE(file) << file.error().display();
  EXPECT_EQ(file->path(), folder.path() / "report (2).pdf");
  Bytes data = pattern(200000);
  ASSERT_TRUE(file->write_all(data));
  EXPECT_TRUE(fs::exists(folder.path() / "report (2).pdf.part"));
  ASSERT_TRUE(file->finish());
  EXPECT_EQ(read_file(folder.path() / "report (2).pdf"), data);
  EXPECT_FALSE(fs::exists(folder.path() / "report (2).pdf.part"));
  EXPECT_EQ(read_file(folder.path() / "report.pdf"), Bytes({'o', 'l', 'd'}));
}

TEST(FileReception, ANameTakenWhileArrivingIsKept) {
  OwnFolder folder;
  auto file = OutputFile::create_free(folder.path(), "a.txt");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all(Bytes{'n', 'e', 'w'}));
  { std::ofstream(folder.path() / "a.txt") << "other"; }
  auto finished = file->finish();
  ASSERT_FALSE(finished);
  EXPECT_TRUE(finished.error().display().starts_with("Failed to create "))
      << finished.error().display();
  EXPECT_EQ(read_file(folder.path() / "a.txt"), Bytes({'o', 't', 'h', 'e', 'r'}));
  EXPECT_EQ(read_file(folder.path() / "a.txt.part"), Bytes({'n', 'e', 'w'}));
}

TEST(FileReception, AWholeTransferArrivesInTheDownloadsFolder) {
  // Only in wine's throw-away prefix: on a real system this would leave a file in the user's
  // Downloads folder.
  if (!under_wine())
    GTEST_SKIP() << "writes into the Downloads folder";
  std::vector<std::string> lines;
  std::mutex m;
  set_console_sink([&](std::string_view line) {
    std::lock_guard lock(m);
    lines.emplace_back(line);
  });
  auto folder = downloads_folder();
  ASSERT_TRUE(folder);
  std::string name = "qb-reception-" + std::to_string(GetCurrentProcessId()) + " \xC3\xBC.bin";
  IncomingFile incoming = make_incoming_file();
  auto deliver = [&](rtc::DataMessage message) {
    rt::block_on(handle_file_message(incoming, std::move(message)));
  };
  Bytes data = pattern(3 * 65536 + 5);
  deliver(nlohmann::json{{"type", "file-start"}, {"name", name}, {"size", data.size()}}.dump());
  for (std::size_t off = 0; off < data.size(); off += 65536)
    deliver(Bytes(data.begin() + static_cast<std::ptrdiff_t>(off),
                  data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), off + 65536))));
  deliver(std::string(R"({"type":"file-end"})"));
  set_console_sink({});
  fs::path arrived = *folder / fs::path(std::u8string(name.begin(), name.end()));
  EXPECT_EQ(read_file(arrived), data);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Receiving file to: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(name)) << lines[0];
  EXPECT_EQ(lines[1], "File transfer completed!");
}

} // namespace
} // namespace qb
