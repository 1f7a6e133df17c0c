// Files on the Linux back end, against real files in a folder of the test's own.
#include "platform/file_io.hpp"
#include "platform/linux/file_io_seam.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

using namespace qb;
using qb::platform::File;
namespace fs = std::filesystem;

// Binary mode writes the bytes unchanged; the stream is a temporary, so it is flushed and closed
// when this statement ends, before any later read.
void write_text(const fs::path &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::span<const std::uint8_t> bytes_of(const std::string &text) {
  // The span points into the caller's string; callers pass temporaries, which live until the full
  // expression holding the write_all call ends.
  return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// Everything the file holds, read through buffers of `step` bytes.
Result<std::string> read_all(File &file, std::size_t step) {
  std::string out;
  std::vector<std::uint8_t> buffer(step);
  for (;;) {
    // A count of zero is taken as end of file, so a failed read must come back as an error and
    // never as zero.
    auto n = file.read(buffer);
    if (!n)
      return std::unexpected(n.error());
    if (*n == 0)
      return out;
    // Only the first *n bytes are new; the rest of the buffer may still hold bytes from an earlier
    // pass.
    out.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Each test gets its own TempDir, and at() places every name inside it, so tests share no paths.
class FileIoTest : public ::testing::Test {
protected:
  test::TempDir dir;
  fs::path at(const std::string &name) const { return dir.path() / name; }
};

TEST_F(FileIoTest, ReadsAWholeFileThroughAnyBufferSize) {
  std::string content;
  // Bytes are i * 7 cut to a char; 7 shares no factor with 256, so every value 0 to 255 appears, a
  // zero byte included, which catches reads that stop at NUL.
  for (int i = 0; i < 10'000; ++i)
    content += static_cast<char>(i * 7);
  write_text(at("data.bin"), content);
  // Over 10,000 bytes: step 3 ends on a 1-byte read after 3333 full ones, step 4096 ends on 1808
  // bytes after two, and 65536 takes all in one read, then zero.
  for (std::size_t step : {1u, 3u, 4096u, 65536u}) {
    auto file = platform::open_for_reading(at("data.bin"));
    ASSERT_TRUE(file) << file.error().display();
    auto got = read_all(**file, step);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, content) << "step " << step;
  }
  write_text(at("empty"), "");
  auto empty = platform::open_for_reading(at("empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(read_all(**empty, 16).value(), "");
}

TEST_F(FileIoTest, SizeFollowsLinks) {
  write_text(at("five"), "12345");
  // The link holds an absolute path far longer than 5 bytes, so 5 for "link" shows the target was
  // measured, not the link.
  fs::create_symlink(at("five"), at("link"));
  EXPECT_EQ(platform::file_size(at("five")).value(), 5u);
  EXPECT_EQ(platform::file_size(at("link")).value(), 5u);
  write_text(at("empty"), "");
  EXPECT_EQ(platform::file_size(at("empty")).value(), 0u);
}

TEST_F(FileIoTest, RefusalsCarryTheSystemsText) {
  fs::create_directory(at("folder"));
  fs::create_symlink(at("nowhere"), at("dangling"));
  struct Case {
    const char *what;
    // A plain function pointer, so the lambdas below must capture nothing to convert to it.
    Result<std::string> (*call)(const fs::path &);
    std::string name;
    std::string error;
  };
  auto open = [](const fs::path &p) -> Result<std::string> {
    auto f = platform::open_for_reading(p);
    if (!f)
      return std::unexpected(f.error());
    // Reading after opening lets the folder case fail at whichever step, open or read, the system
    // refuses a directory.
    return read_all(**f, 64);
  };
  auto size = [](const fs::path &p) -> Result<std::string> {
    auto s = platform::file_size(p);
    if (!s)
      return std::unexpected(s.error());
    return std::to_string(*s);
  };
  const Case cases[] = {
      {"open a missing file", open, "missing", "No such file or directory (os error 2)"},
      {"open a folder", open, "folder", "Is a directory (os error 21)"},
      {"open a dangling link", open, "dangling", "No such file or directory (os error 2)"},
      {"open below a file", open, "dangling/x", "No such file or directory (os error 2)"},
      {"size of a missing file", size, "missing", "No such file or directory (os error 2)"},
      {"size of a dangling link", size, "dangling", "No such file or directory (os error 2)"},
      {"size of a name too long", size, std::string(300, 'n'), "File name too long (os error 36)"},
  };
  for (const auto &c : cases) {
    auto got = c.call(at(c.name));
    // ASSERT stops at a call that succeeded, since got.error() would then be invalid.
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().display(), c.error) << c.what;
  }
}

TEST_F(FileIoTest, CreatesOnlyNamesThatAreFree) {
  write_text(at("taken"), "keep me");
  fs::create_directory(at("folder"));
  fs::create_symlink(at("target"), at("dangling"));

  EXPECT_FALSE(platform::name_taken(at("free")));
  for (const char *name : {"taken", "folder", "dangling"}) {
    EXPECT_TRUE(platform::name_taken(at(name))) << name;
    // A taken name is no error: the call succeeds with a null handle, telling "pick another name"
    // apart from a real failure.
    auto created = platform::create_new_file(at(name));
    ASSERT_TRUE(created) << name << ": " << created.error().display();
    EXPECT_EQ(*created, nullptr) << name;
  }
  EXPECT_EQ(read_text(at("taken")), "keep me");
  // Nothing was made through the link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("target"))));

  auto created = platform::create_new_file(at("free"));
  ASSERT_TRUE(created) << created.error().display();
  ASSERT_NE(*created, nullptr);
  EXPECT_TRUE(platform::name_taken(at("free")));
  ASSERT_TRUE((*created)->write_all(bytes_of("first ")));
  ASSERT_TRUE((*created)->write_all(bytes_of("second")));
  // An empty span must succeed and add nothing.
  ASSERT_TRUE((*created)->write_all({}));
  auto closed = (*created)->close();
  ASSERT_TRUE(closed) << closed.error().display();
  EXPECT_EQ(read_text(at("free")), "first second");

  // A missing parent folder is a real failure, not a taken name.
  auto in_missing_folder = platform::create_new_file(at("no-folder/file"));
  ASSERT_FALSE(in_missing_folder);
  EXPECT_EQ(in_missing_folder.error().display(), "No such file or directory (os error 2)");
}

// Each handle is opened for one direction; using it the other way reaches the system, which
// answers EBADF.
TEST_F(FileIoTest, AFileOpensForOneDirection) {
  write_text(at("read-only"), "abc");
  auto reading = platform::open_for_reading(at("read-only"));
  ASSERT_TRUE(reading);
  auto wrote = (*reading)->write_all(bytes_of("x"));
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().display(), "Bad file descriptor (os error 9)");

  auto writing = platform::create_new_file(at("write-only"));
  ASSERT_TRUE(writing && *writing);
  std::uint8_t buffer[4];
  auto read = (*writing)->read(buffer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "Bad file descriptor (os error 9)");
}

TEST_F(FileIoTest, AClosedFileRefusesEverything) {
  auto file = platform::create_new_file(at("once"));
  ASSERT_TRUE(file && *file);
  ASSERT_TRUE((*file)->close());
  std::uint8_t buffer[4];
  std::vector<std::string> errors;
  // errors collects only failures, so three equal entries show each of the three calls failed.
  if (auto r = (*file)->close(); !r)
    errors.push_back(r.error().display());
  if (auto r = (*file)->write_all(bytes_of("late")); !r)
    errors.push_back(r.error().display());
  if (auto r = (*file)->read(buffer); !r)
    errors.push_back(r.error().display());
  EXPECT_EQ(errors, std::vector<std::string>(3, "Bad file descriptor (os error 9)"));
  EXPECT_EQ(read_text(at("once")), "");
}

TEST_F(FileIoTest, AWriteBeyondTheSizeLimitFailsAfterWritingWhatFits) {
  auto file = platform::create_new_file(at("limited"));
  ASSERT_TRUE(file && *file);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past the limit also sends SIGXFSZ, which ends the process by default, so it is ignored
  // while the limit is small.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // With a limit of 10, the first write stores 10 of the 100 bytes; write_all then tries the other
  // 90, and that write fails with EFBIG.
  auto wrote = (*file)->write_all(bytes_of(std::string(100, 'w')));
  // Restored before any ASSERT, since a failing ASSERT returns from the test and would leave the
  // limit and handler changed.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().display(), "File too large (os error 27)");
  ASSERT_TRUE((*file)->close());
  EXPECT_EQ(read_text(at("limited")), std::string(10, 'w'));
}

// The file systems a rename may meet: one with RENAME_NOREPLACE, one that refuses the flag but
// links, and one that refuses both.
int refuse_flag(const char *, const char *) {
  // Sets errno and returns -1, as the replaced system call reports failure.
  errno = EINVAL;
  return -1;
}
int refuse_link(const char *, const char *) {
  errno = EPERM;
  return -1;
}

struct FileSystemCase {
  const char *name;
  platform::detail::FileNameCall rename_no_replace;
  platform::detail::FileNameCall link;
};

class RenameTest : public FileIoTest, public ::testing::WithParamInterface<FileSystemCase> {
protected:
  void SetUp() override {
    // The replacement is process-wide, so TearDown must undo it or later tests would run with
    // these refusals.
    platform::detail::replace_file_name_calls(GetParam().rename_no_replace, GetParam().link);
  }
  void TearDown() override { platform::detail::replace_file_name_calls(nullptr, nullptr); }
};

TEST_P(RenameTest, RenamesOnlyToAFreeName) {
  write_text(at("a.part"), "new");
  write_text(at("taken"), "old");
  fs::create_symlink(at("nowhere"), at("dangling"));
  for (const char *to : {"taken", "dangling"}) {
    auto renamed = platform::rename_no_replace(at("a.part"), at(to));
    ASSERT_FALSE(renamed) << to;
    EXPECT_EQ(renamed.error().display(), "File exists (os error 17)") << to;
  }
  EXPECT_EQ(read_text(at("a.part")), "new");
  EXPECT_EQ(read_text(at("taken")), "old");
  EXPECT_TRUE(fs::is_symlink(at("dangling")));

  ASSERT_TRUE(platform::rename_no_replace(at("a.part"), at("a")));
  EXPECT_EQ(read_text(at("a")), "new");
  EXPECT_FALSE(platform::name_taken(at("a.part")));

  // The source is gone, so the rename fails with ENOENT and must leave no "b"; the listing below
  // also shows no leftover entry.
  auto gone = platform::rename_no_replace(at("a.part"), at("b"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "No such file or directory (os error 2)");
  EXPECT_FALSE(platform::name_taken(at("b")));
  std::vector<std::string> names;
  for (auto &e : fs::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "dangling", "taken"}));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, RenameTest,
                         ::testing::Values(FileSystemCase{"NoReplace", nullptr, nullptr},
                                           FileSystemCase{"FlagRefused", refuse_flag, nullptr},
                                           FileSystemCase{"FlagAndLinksRefused", refuse_flag,
                                                          refuse_link}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
