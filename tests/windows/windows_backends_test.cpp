// The Windows back ends on the system at hand (wine in CI): the system-error texts, the Downloads
// known folder, the capturer's and the encoder's failures, and the pure parts of the simulator.
#include "core/console.hpp"
#include "core/error.hpp"
#include "encoder/h264_encoder.hpp"
#include "platform/desktop_capturer.hpp"
#include "platform/downloads_folder.hpp"
#include "platform/os_error.hpp"
#include "platform/windows/sendinput_simulator.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace qb {
namespace {

// Collects the console lines of one test.
struct ConsoleCapture {
  std::vector<std::string> lines;
  ConsoleCapture() {
    set_console_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~ConsoleCapture() { set_console_sink({}); }
};

// wine's ntdll has an export of its own.
bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

std::string hex_suffix(std::uint32_t code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  return hex;
}

TEST(SystemError, TheSystemsMessageThenTheCode) {
  // Codes the system has a text for: Win32 errors and COM's own HRESULTs.
  const std::uint32_t known[] = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED,
                                 static_cast<std::uint32_t>(E_NOTIMPL),
                                 static_cast<std::uint32_t>(E_OUTOFMEMORY)};
  const std::regex form(R"(([^\r\n]*[^\s]) \((0x[0-9A-F]{8})\))");
  for (auto code : known) {
    std::string text = platform::os_error(code).display();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, form)) << text;
    EXPECT_EQ(m[2].str(), hex_suffix(code)) << text;
  }
}

TEST(SystemError, TheCodeAloneWhenTheSystemHasNoText) {
  const std::pair<std::uint32_t, const char *> cases[] = {
      {0xE0001234, "0xE0001234"}, // a customer code: the system has no text for it
      {0xE00D0001, "0xE00D0001"},
  };
  for (auto [code, text] : cases)
    EXPECT_EQ(platform::os_error(code).display(), text);
  EXPECT_EQ(Error::system(0, "").display(), "0x00000000");
  EXPECT_EQ(Error::system(0x887A0026, "Lost").display(), "Lost (0x887A0026)");
}

TEST(DownloadsFolder, TheUsersKnownFolderExists) {
  auto folder = downloads_folder();
  ASSERT_TRUE(folder);
  EXPECT_TRUE(std::filesystem::is_directory(*folder));
  EXPECT_EQ(folder->filename(), "Downloads");
  const char *profile = std::getenv("USERPROFILE");
  ASSERT_NE(profile, nullptr);
  EXPECT_TRUE(std::filesystem::equivalent(folder->parent_path(), profile)) << folder->string();
}

// Without output duplication the capturer reports the system's failure with its code and prints
// nothing; the video loop prints it.
TEST(DxgiCapturer, UnavailableDuplicationIsASystemError) {
  ConsoleCapture console;
  auto capturer = create_desktop_capturer();
  if (!under_wine())
    GTEST_SKIP() << "needs a system without output duplication";
  ASSERT_FALSE(capturer);
  // wine makes the device and finds the output, but DuplicateOutput answers E_NOTIMPL.
  EXPECT_EQ(capturer.error().display(), platform::os_error(E_NOTIMPL).display());
  EXPECT_TRUE(capturer.error().display().ends_with(" (0x80004001)"));
  EXPECT_GT(capturer.error().display().size(), std::string(" (0x80004001)").size());
  EXPECT_TRUE(console.lines.empty());
}

TEST(H264Encoder, NoTransformListedIsNoEncoderFound) {
  ConsoleCapture console;
  auto encoder = H264Encoder::create(1920, 1080, 30, 2'500'000);
  if (!under_wine())
    GTEST_SKIP() << "needs a system without an H.264 encoder transform";
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error().display(), "No encoder found");
  EXPECT_TRUE(console.lines.empty());
}

TEST(H264Encoder, ZeroFrameRateIsRefused) {
  auto encoder = H264Encoder::create(640, 480, 0, 2'500'000);
  ASSERT_FALSE(encoder);
}

TEST(SendInputSimulator, VirtualKeys) {
  using N = Key::Named;
  const std::pair<N, std::uint16_t> cases[] = {
      {N::Space, 0x20},     {N::Tab, 0x09},        {N::Alt, 0x12},       {N::Meta, 0x5B},
      {N::Return, 0x0D},    {N::Shift, 0x10},      {N::Escape, 0x1B},    {N::Delete, 0x2E},
      {N::Control, 0x11},   {N::UpArrow, 0x26},    {N::Backspace, 0x08}, {N::DownArrow, 0x28},
      {N::LeftArrow, 0x25}, {N::RightArrow, 0x27},
  };
  for (auto [key, vk] : cases)
    EXPECT_EQ(win::virtual_key(key), vk) << static_cast<int>(key);
}

TEST(SendInputSimulator, AbsoluteValuesLandOnTheirPixel) {
  for (std::int32_t size : {1920, 1080, 1024, 768, 1366, 3}) {
    for (std::int32_t pixel = 0; pixel < size; ++pixel) {
      std::int32_t v = win::absolute_coordinate(pixel, size);
      ASSERT_GE(v, 0);
      ASSERT_LE(v, 65535);
      // How the system maps the value back onto the display.
      ASSERT_EQ(std::int64_t{v} * size / 65536, pixel) << size << " " << pixel;
    }
  }
  EXPECT_EQ(win::absolute_coordinate(1920, 1920), 65536);
}

} // namespace
} // namespace qb
