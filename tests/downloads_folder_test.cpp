/*
 * Tests downloads_folder, which finds the user's downloads directory, inside a fixture that points
 * HOME at a fresh temporary directory and clears XDG_CONFIG_HOME and XDG_DOWNLOAD_DIR so the
 * host's settings cannot leak in. The cases show the order of choice: an absolute XDG_DOWNLOAD_DIR
 * value first, then the XDG_DOWNLOAD_DIR line of user-dirs.dirs under XDG_CONFIG_HOME or
 * ~/.config, then ~/Downloads. Several tests expect the chosen folder to exist afterwards, and an
 * empty result when it cannot be made. TearDown puts the saved environment back.
 */
#include "platform/downloads_folder.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace qb {
namespace {

namespace fs = std::filesystem;

class DownloadsFolderTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Only variables that were set are saved; TearDown unsets all three first, so one that was
    // absent before stays absent after.
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DOWNLOAD_DIR"})
      if (const char *v = std::getenv(name))
        saved.emplace_back(name, v);
    home = tmp.path() / "home";
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DOWNLOAD_DIR");
  }
  void TearDown() override {
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DOWNLOAD_DIR"})
      unsetenv(name);
    for (auto &[name, value] : saved)
      setenv(name.c_str(), value.c_str(), 1);
  }
  void user_dirs(const fs::path &config, const std::string &text) {
    fs::create_directories(config);
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before downloads_folder reads it.
    std::ofstream(config / "user-dirs.dirs") << text;
  }

  test::TempDir tmp;
  fs::path home;
  std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(DownloadsFolderTest, FallsBackToDownloadsInHome) {
  auto folder = downloads_folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, home / "Downloads");
  EXPECT_TRUE(fs::is_directory(*folder)); // created when missing
}

TEST_F(DownloadsFolderTest, EnvironmentVariableWins) {
  // The user-dirs file names another folder too, so the variable is shown to take precedence over
  // the file.
  user_dirs(home / ".config", "XDG_DOWNLOAD_DIR=\"$HOME/Other\"\n");
  fs::path dir = tmp.path() / "env" / "dl";
  setenv("XDG_DOWNLOAD_DIR", dir.c_str(), 1);
  auto folder = downloads_folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, dir);
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(DownloadsFolderTest, RelativeEnvironmentValueIsIgnored) {
  // A relative value is skipped, and the search goes on to the fallback instead of failing.
  setenv("XDG_DOWNLOAD_DIR", "relative/dl", 1);
  auto folder = downloads_folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, home / "Downloads");
}

TEST_F(DownloadsFolderTest, UserDirsFile) {
  // Each pair is file text and the folder expected: $HOME expands inside the quotes, an absolute
  // path is used as given, leading spaces and spaces inside the name are kept, while a relative
  // value, a longer name such as $HOMEx, or a commented-out line all end at ~/Downloads.
  const std::pair<std::string, fs::path> cases[] = {
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/T\xC3\xA9l\xC3\xA9"
       "chargements\"\n",
       home / "T\xC3\xA9l\xC3\xA9"
              "chargements"},
      {"XDG_DOWNLOAD_DIR=\"" + (tmp.path() / "abs").string() + "\"\n", tmp.path() / "abs"},
      {"  XDG_DOWNLOAD_DIR=\"$HOME/My Files\"\n", home / "My Files"},
      {"XDG_DOWNLOAD_DIR=\"relative\"\n", home / "Downloads"},  // not usable: the fallback
      {"XDG_DOWNLOAD_DIR=\"$HOMEx/dl\"\n", home / "Downloads"}, // not $HOME itself
      {"#XDG_DOWNLOAD_DIR=\"$HOME/no\"\n", home / "Downloads"},
  };
  // The file is rewritten on each pass with the environment unchanged, so each outcome depends on
  // the file text alone; the text is printed on failure.
  for (const auto &[text, want] : cases) {
    user_dirs(home / ".config", text);
    auto folder = downloads_folder();
    ASSERT_TRUE(folder) << text;
    EXPECT_EQ(*folder, want) << text;
    EXPECT_TRUE(fs::is_directory(want)) << text;
  }
}

TEST_F(DownloadsFolderTest, UserDirsUnderXdgConfigHome) {
  fs::path config = tmp.path() / "cfg";
  user_dirs(config, "XDG_DOWNLOAD_DIR=\"$HOME/FromConfig\"\n");
  // With XDG_CONFIG_HOME set, the file under it is read; ~/.config holds no file in this test.
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  auto folder = downloads_folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, home / "FromConfig");
}

TEST_F(DownloadsFolderTest, NothingWhenTheFolderCannotBeMade) {
  // A plain file where a directory is needed makes the folder impossible to create, and the result
  // is empty rather than a fall back to ~/Downloads, which could have been made.
  std::ofstream(tmp.path() / "file") << "x";
  fs::path blocked = tmp.path() / "file" / "Downloads"; // below a plain file
  setenv("XDG_DOWNLOAD_DIR", blocked.c_str(), 1);
  EXPECT_FALSE(downloads_folder());
}

} // namespace
} // namespace qb
