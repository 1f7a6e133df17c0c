// The Windows side of the file, random, thread and system-error seams, on the system at hand
// (wine in CI), in a folder of the test's own under the system's temporary folder.
#include "platform/file_io.hpp"
#include "platform/os_error.hpp"
#include "platform/random_source.hpp"
#include "platform/thread.hpp"

#include "windows/own_folder.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace qb::platform {
namespace {

namespace fs = std::filesystem;

// Every folder of this test starts so.
class OwnFolder : public test::OwnFolder {
public:
  OwnFolder() : test::OwnFolder(L"qb-seams-") {}
};

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string read_whole(const fs::path &path) {
  auto file = open_for_reading(path);
  EXPECT_TRUE(file) << (file ? "" : file.error().display());
  if (!file)
    return {};
  std::string all;
  std::array<std::uint8_t, 7> buffer; // small, so a read takes several calls
  for (;;) {
    auto n = (*file)->read(buffer);
    EXPECT_TRUE(n) << (n ? "" : n.error().display());
    if (!n || *n == 0)
      break;
    all.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return all;
}

void write_file(const fs::path &path, std::string_view text) {
  auto file = create_new_file(path);
  ASSERT_TRUE(file && *file) << path.string();
  ASSERT_TRUE((*file)->write_all(bytes_of(text)));
  ASSERT_TRUE((*file)->close());
}

TEST(OsError, TheSystemsMessageThenTheCodeInDecimal) {
  const std::uint32_t codes[] = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_FILE_EXISTS,
                                 ERROR_PATH_NOT_FOUND};
  for (auto code : codes) {
    std::string text = os_error(code).display();
    std::string suffix = " (os error " + std::to_string(code) + ")";
    ASSERT_GT(text.size(), suffix.size()) << text;
    EXPECT_TRUE(text.ends_with(suffix)) << text;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text[text.size() - suffix.size() - 1], ' ') << text;
  }
}

TEST(OsError, ACodeWithoutASystemTextIsCalledUnknown) {
  EXPECT_EQ(os_error(0xE0001234).display(), "Unknown error 3758101044 (os error 3758101044)");
}

TEST(OsError, TheLastErrorOfTheThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(last_os_error().display(), os_error(ERROR_ACCESS_DENIED).display());
}

TEST(FileIo, CreatesWritesAndReadsBackAUtf8Name) {
  OwnFolder folder;
  fs::path path = folder.path() / fs::path(u8"Bericht ünd Zeichen 日本.txt");
  EXPECT_FALSE(name_taken(path));
  std::string text(100000, '\0');
  for (std::size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char>(i * 31 + 7);
  write_file(path, text);
  EXPECT_TRUE(name_taken(path));
  EXPECT_EQ(read_whole(path), text);
  auto size = platform::file_size(path);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, text.size());
  // The name on disk is the UTF-16 form of the UTF-8 text.
  EXPECT_EQ(
      GetFileAttributesW((folder.path() / L"Bericht \u00fcnd Zeichen \u65e5\u672c.txt").c_str()) !=
          INVALID_FILE_ATTRIBUTES,
      true);
}

TEST(FileIo, ATakenNameGivesNoFileAndLeavesTheOldOneAlone) {
  OwnFolder folder;
  fs::path path = folder.path() / "taken.bin";
  write_file(path, "first");
  auto again = create_new_file(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, nullptr);
  EXPECT_EQ(read_whole(path), "first");

  // A folder of that name is taken too.
  fs::path sub = folder.path() / "sub";
  ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
  EXPECT_TRUE(name_taken(sub));
  auto over_folder = create_new_file(sub);
  ASSERT_TRUE(over_folder);
  EXPECT_EQ(*over_folder, nullptr);
}

TEST(FileIo, RenameNeverReplaces) {
  OwnFolder folder;
  fs::path part = folder.path() / "a.txt.part";
  fs::path to = folder.path() / "a.txt";
  write_file(part, "new");
  write_file(to, "old");
  auto refused = rename_no_replace(part, to);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), os_error(ERROR_ALREADY_EXISTS).display());
  EXPECT_EQ(read_whole(to), "old");
  EXPECT_EQ(read_whole(part), "new");

  fs::path free_name = folder.path() / "a (1).txt";
  ASSERT_TRUE(rename_no_replace(part, free_name));
  EXPECT_FALSE(name_taken(part));
  EXPECT_EQ(read_whole(free_name), "new");
}

TEST(FileIo, RenamesAFileStillOpenForWriting) {
  OwnFolder folder;
  fs::path part = folder.path() / "b.part";
  auto file = create_new_file(part);
  ASSERT_TRUE(file && *file);
  ASSERT_TRUE((*file)->write_all(bytes_of("abc")));
  ASSERT_TRUE(rename_no_replace(part, folder.path() / "b"));
  ASSERT_TRUE((*file)->write_all(bytes_of("def")));
  ASSERT_TRUE((*file)->close());
  EXPECT_EQ(read_whole(folder.path() / "b"), "abcdef");
}

TEST(FileIo, FailuresCarryTheSystemsError) {
  OwnFolder folder;
  struct Case {
    const char *what;
    std::string got;
    std::uint32_t code;
  };
  auto error_of = [](auto result) {
    return result ? std::string("no error") : result.error().display();
  };
  const Case cases[] = {
      {"reading a missing file", error_of(open_for_reading(folder.path() / "none")),
       ERROR_FILE_NOT_FOUND},
      {"reading a folder", error_of(open_for_reading(folder.path())), ERROR_ACCESS_DENIED},
      {"the size of a missing file", error_of(platform::file_size(folder.path() / "none")),
       ERROR_FILE_NOT_FOUND},
      {"creating in a missing folder", error_of(create_new_file(folder.path() / "no" / "f")),
       ERROR_PATH_NOT_FOUND},
      {"renaming a missing file",
       error_of(rename_no_replace(folder.path() / "none", folder.path() / "other")),
       ERROR_FILE_NOT_FOUND},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.got, os_error(c.code).display()) << c.what;
}

TEST(FileIo, AFileBeingWrittenIsSharedForReadingWritingAndDeletion) {
  OwnFolder folder;
  fs::path path = folder.path() / "shared.part";
  auto file = create_new_file(path);
  ASSERT_TRUE(file && *file);
  const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  for (DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_WRITE}, DWORD{DELETE}}) {
    HANDLE other = CreateFileW(path.c_str(), access, all, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(other, INVALID_HANDLE_VALUE) << access << ": " << GetLastError();
    if (other != INVALID_HANDLE_VALUE)
      CloseHandle(other);
  }
  ASSERT_TRUE((*file)->close());
}

TEST(FileIo, AClosedFileRefusesWork) {
  OwnFolder folder;
  auto file = create_new_file(folder.path() / "c");
  ASSERT_TRUE(file && *file);
  ASSERT_TRUE((*file)->close());
  EXPECT_TRUE((*file)->close());
  auto written = (*file)->write_all(bytes_of("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), os_error(ERROR_INVALID_HANDLE).display());
}

TEST(RandomSource, FillsEveryByte) {
  // 64 KiB twice: equal draws, or a run of zeros at the end, would mean a short fill.
  std::vector<std::uint8_t> a(1 << 16), b(1 << 16);
  ASSERT_TRUE(fill_random(a));
  ASSERT_TRUE(fill_random(b));
  EXPECT_NE(a, b);
  std::array<unsigned, 256> counts{};
  for (auto byte : a)
    ++counts[byte];
  for (unsigned value = 0; value < 256; ++value)
    EXPECT_GT(counts[value], 0u) << value;
  EXPECT_TRUE(fill_random({}));
}

TEST(OwnThread, RunsTheJobWithTheStackAskedFor) {
  constexpr std::size_t STACK = std::size_t{8} << 20;
  DWORD caller = GetCurrentThreadId();
  DWORD runner = caller;
  ULONG_PTR low = 0, high = 0;
  std::wstring name;
  auto done = run_on_own_thread(STACK, "qb-deep", [&] {
    runner = GetCurrentThreadId();
    GetCurrentThreadStackLimits(&low, &high);
    using GetDescription = HRESULT(WINAPI *)(HANDLE, PWSTR *);
    auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    PWSTR text = nullptr;
    if (get && SUCCEEDED(get(GetCurrentThread(), &text)) && text) {
      name = text;
      LocalFree(text);
    }
  });
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_NE(runner, caller);
  EXPECT_GE(high - low, STACK);
  EXPECT_EQ(name, L"qb-deep");
}

// Deep enough to overflow the 1 MiB that Windows gives a thread by default.
[[gnu::noinline]] std::size_t recurse(std::size_t depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == 0)
    return frame[0];
  return recurse(depth - 1) + frame[0];
}

TEST(OwnThread, ADeepRecursionFits) {
  std::size_t result = 1;
  auto done = run_on_own_thread(std::size_t{8} << 20, "qb-deep", [&] { result = recurse(4000); });
  ASSERT_TRUE(done);
  EXPECT_NE(result, 1u);
}

TEST(OwnThread, WhatTheJobThrowsReachesTheCaller) {
  EXPECT_THROW((void)run_on_own_thread(1 << 20, "qb-throw",
                                       [] { throw std::runtime_error("from the job"); }),
               std::runtime_error);
}

TEST(OwnThread, AnImpossibleStackFailsWithoutRunningTheJob) {
  std::atomic<bool> ran{false};
  auto done = run_on_own_thread(static_cast<std::size_t>(-1), "qb-huge", [&] { ran = true; });
  ASSERT_FALSE(done);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(done.error().display().empty());
}

} // namespace
} // namespace qb::platform
