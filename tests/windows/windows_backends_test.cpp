// The Windows back ends on the system at hand (wine in CI): the system-error texts, the Downloads
// known folder, the capturer's copy and failures, the encoder's failures, and the pure parts of
// the simulator.
#include "core/console.hpp"
#include "core/error.hpp"
#include "encoder/h264_encoder.hpp"
#include "platform/desktop_capturer.hpp"
#include "platform/downloads_folder.hpp"
#include "platform/os_error.hpp"
#include "platform/windows/com.hpp"
#include "platform/windows/dxgi_copy.hpp"
#include "platform/windows/sendinput_simulator.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <oleauto.h>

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
    std::string text = win::hresult_error(static_cast<HRESULT>(code)).display();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, form)) << text;
    EXPECT_EQ(m[2].str(), hex_suffix(code)) << text;
    EXPECT_EQ(m[1].str(), win::system_message(code)) << text;
  }
}

TEST(SystemError, TheCodesTextEvenWhenTheThreadHoldsAnotherDescription) {
  // A description left behind by an earlier call says nothing about this one.
  ICreateErrorInfo *create = nullptr;
  ASSERT_EQ(CreateErrorInfo(&create), S_OK);
  create->SetDescription(const_cast<LPOLESTR>(L"a stale description"));
  IErrorInfo *info = nullptr;
  ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void **>(&info)), S_OK);
  ASSERT_EQ(SetErrorInfo(0, info), S_OK);
  info->Release();
  create->Release();
  std::string text = win::hresult_error(E_NOTIMPL).display();
  EXPECT_EQ(text, win::system_message(static_cast<std::uint32_t>(E_NOTIMPL)) + " (0x80004001)");
  EXPECT_EQ(text.find("stale"), std::string::npos) << text;
  SetErrorInfo(0, nullptr);
}

TEST(SystemError, TheCodeAloneWhenTheSystemHasNoText) {
  const std::pair<std::uint32_t, const char *> cases[] = {
      {0xE0001234, "0xE0001234"}, // a customer code: the system has no text for it
      {0xE00D0001, "0xE00D0001"},
  };
  for (auto [code, text] : cases)
    EXPECT_EQ(win::hresult_error(static_cast<HRESULT>(code)).display(), text);
  EXPECT_EQ(Error::system(0, "").display(), "0x00000000");
  EXPECT_EQ(Error::system(0x887A0026, "Lost").display(), "Lost (0x887A0026)");
}

// A mapped image that ends where readable memory ends: the page after it is no-access, so a read
// past the image faults.
class GuardedImage {
public:
  GuardedImage(std::size_t row_pitch, std::uint32_t width, std::uint32_t height) {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
    std::size_t used = (height - 1) * row_pitch + std::size_t{width} * 4;
    std::size_t readable = (used + page_ - 1) / page_ * page_;
    size_ = readable + page_;
    base_ = static_cast<std::uint8_t *>(
        VirtualAlloc(nullptr, size_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    VirtualProtect(base_ + readable, page_, PAGE_NOACCESS, &old);
    data_ = base_ + readable - used;
    for (std::uint32_t r = 0; r < height; ++r)
      for (std::uint32_t c = 0; c < width * 4; ++c)
        data_[r * row_pitch + c] = static_cast<std::uint8_t>(r * 7 + c);
  }
  ~GuardedImage() { VirtualFree(base_, 0, MEM_RELEASE); }
  const std::uint8_t *data() const { return data_; }

private:
  std::size_t page_ = 0, size_ = 0;
  std::uint8_t *base_ = nullptr;
  std::uint8_t *data_ = nullptr;
};

TEST(DxgiCopy, AnImageSmallerThanTheDesktopIsCopiedWithoutAReadOutsideIt) {
  struct Case {
    std::uint32_t mapped_width, mapped_height;
    std::size_t row_pitch;
    std::uint32_t width, height;
  };
  const Case cases[] = {
      {108, 192, 108 * 4 + 64, 192, 108}, // a portrait monitor: the image comes unrotated
      {108, 192, 108 * 4, 192, 108},      // rows without padding
      {64, 32, 64 * 4, 64, 48},           // fewer rows only
      {32, 48, 32 * 4 + 16, 64, 48},      // narrower only
      {64, 48, 64 * 4 + 32, 64, 48},      // the usual case: the whole image
      {70, 50, 70 * 4, 64, 48},           // larger: cropped to the frame
  };
  for (const auto &c : cases) {
    GuardedImage image(c.row_pitch, c.mapped_width, c.mapped_height);
    auto frame = win::copy_mapped_image(image.data(), c.row_pitch, c.mapped_width, c.mapped_height,
                                        c.width, c.height);
    ASSERT_EQ(frame.size(), std::size_t{c.width} * 4 * c.height);
    for (std::uint32_t r = 0; r < c.height; ++r)
      for (std::uint32_t col = 0; col < c.width * 4; ++col) {
        bool inside = r < c.mapped_height && col < c.mapped_width * 4;
        std::uint8_t want = inside ? static_cast<std::uint8_t>(r * 7 + col) : 0;
        ASSERT_EQ(frame[r * c.width * 4 + col], want)
            << c.mapped_width << "x" << c.mapped_height << " at " << r << "," << col;
      }
  }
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
  EXPECT_EQ(capturer.error().display(), win::hresult_error(E_NOTIMPL).display());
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

TEST(SendInputSimulator, AnUnreadableDisplaySizeMovesByTheFallbackSize) {
  using Size = Result<std::pair<std::int32_t, std::int32_t>>;
  EXPECT_EQ(win::absolute_position(960, 540, Size(std::unexpected(Error::text("unreadable")))),
            (std::pair{win::absolute_coordinate(960, 1920), win::absolute_coordinate(540, 1080)}));
  EXPECT_EQ(win::absolute_position(960, 540, Size(std::unexpected(Error::text("unreadable")))),
            (std::pair{32768, 32768}));
  EXPECT_EQ(win::absolute_position(640, 360, Size(std::pair{1280, 720})),
            (std::pair{32768, 32768}));
  EXPECT_EQ(win::absolute_position(0, 1079, Size(std::unexpected(Error::text("unreadable")))),
            (std::pair{0, win::absolute_coordinate(1079, 1080)}));
}

} // namespace
} // namespace qb
