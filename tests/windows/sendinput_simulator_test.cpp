// The SendInput simulator against the system's own input: the pointer read back with GetCursorPos,
// keys and buttons read back as the messages of a window of this test.
#include "platform/input_simulator.hpp"
#include "webrtc/remote_input.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

namespace qb {
namespace {

using Named = Key::Named;
constexpr auto P = Direction::Press;
constexpr auto R = Direction::Release;
constexpr auto DEADLINE = std::chrono::seconds(10);

struct Seen {
  UINT message;
  WPARAM wparam;
  friend bool operator==(const Seen &, const Seen &) = default;
};

std::vector<Seen> *seen_messages = nullptr;

LRESULT CALLBACK record(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
  case WM_KEYDOWN:
  case WM_KEYUP:
  case WM_SYSKEYDOWN:
  case WM_SYSKEYUP:
  case WM_CHAR:
  case WM_LBUTTONDOWN:
  case WM_LBUTTONUP:
  case WM_MBUTTONDOWN:
  case WM_MBUTTONUP:
  case WM_RBUTTONDOWN:
  case WM_RBUTTONUP:
    if (seen_messages)
      seen_messages->push_back({msg, wp});
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// One top-level window at a known place, in front and with the keyboard focus.
class TargetWindow : public ::testing::Test {
protected:
  static constexpr RECT PLACE{200, 150, 200 + 480, 150 + 360};

  void SetUp() override {
    seen_messages = &seen_;
    WNDCLASSW wc{};
    wc.lpfnWndProc = record;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"qb_input_target";
    RegisterClassW(&wc);
    hwnd_ = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"input target", WS_POPUP | WS_VISIBLE,
                            PLACE.left, PLACE.top, PLACE.right - PLACE.left,
                            PLACE.bottom - PLACE.top, nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(hwnd_, nullptr);
    SetForegroundWindow(hwnd_);
    SetFocus(hwnd_);
    ASSERT_TRUE(pump_until([&] { return GetForegroundWindow() == hwnd_ && GetFocus() == hwnd_; }));
    auto sim = open_input_simulator();
    ASSERT_TRUE(sim);
    sim_ = std::move(*sim);
    pump();
    seen_.clear();
  }

  void TearDown() override {
    sim_.reset();
    pump();
    DestroyWindow(hwnd_);
    seen_messages = nullptr;
  }

  // Handles the queued messages, once.
  static void pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  // Handles messages as they come until `done` holds or the deadline passes.
  template <class F> static bool pump_until(F done) {
    auto end = std::chrono::steady_clock::now() + DEADLINE;
    for (;;) {
      pump();
      if (done())
        return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return false;
      MsgWaitForMultipleObjects(0, nullptr, FALSE,
                                static_cast<DWORD>(std::min<long long>(left.count(), 50)),
                                QS_ALLINPUT);
    }
  }

  std::u16string typed() const {
    std::u16string text;
    for (auto &s : seen_)
      if (s.message == WM_CHAR)
        text.push_back(static_cast<char16_t>(s.wparam));
    return text;
  }

  bool saw(UINT message, WPARAM wparam) const {
    for (auto &s : seen_)
      if (s.message == message && s.wparam == wparam)
        return true;
    return false;
  }

  void tap(Key key) {
    ASSERT_TRUE(sim_->simulate_key(key, P));
    ASSERT_TRUE(sim_->simulate_key(key, R));
  }

  HWND hwnd_ = nullptr;
  std::vector<Seen> seen_;
  std::unique_ptr<InputSimulator> sim_;
};

TEST_F(TargetWindow, DisplaySizeIsTheSystemsScreenSize) {
  auto size = sim_->get_main_display_size();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(size->second, GetSystemMetrics(SM_CYSCREEN));
}

TEST_F(TargetWindow, PointerMovesToThePixel) {
  auto size = sim_->get_main_display_size();
  ASSERT_TRUE(size);
  auto [w, h] = *size;
  const POINT cases[] = {{0, 0},     {w / 2, h / 2}, {w - 1, h - 1},
                         {123, 457}, {w - 1, 0},     {1, h - 2}};
  for (POINT p : cases) {
    ASSERT_TRUE(sim_->simulate_mouse_move(p.x, p.y));
    POINT at{};
    EXPECT_TRUE(pump_until([&] { return GetCursorPos(&at) && at.x == p.x && at.y == p.y; }))
        << "to " << p.x << "," << p.y << " got " << at.x << "," << at.y;
  }
}

TEST_F(TargetWindow, ButtonsPressAndReleaseInTheWindow) {
  ASSERT_TRUE(sim_->simulate_mouse_move(PLACE.left + 100, PLACE.top + 100));
  const std::pair<MouseButton, std::pair<UINT, UINT>> cases[] = {
      {MouseButton::Left, {WM_LBUTTONDOWN, WM_LBUTTONUP}},
      {MouseButton::Middle, {WM_MBUTTONDOWN, WM_MBUTTONUP}},
      {MouseButton::Right, {WM_RBUTTONDOWN, WM_RBUTTONUP}},
  };
  for (auto [button, messages] : cases) {
    seen_.clear();
    ASSERT_TRUE(sim_->simulate_mouse_button(button, P));
    ASSERT_TRUE(sim_->simulate_mouse_button(button, R));
    ASSERT_TRUE(pump_until([&] { return saw(messages.second, 0); }));
    ASSERT_GE(seen_.size(), 2u);
    EXPECT_EQ(seen_.front().message, messages.first);
  }
}

TEST_F(TargetWindow, NamedKeysGoAsTheirVirtualKeys) {
  const std::pair<Named, WPARAM> cases[] = {
      {Named::Return, VK_RETURN},    {Named::Tab, VK_TAB},        {Named::Space, VK_SPACE},
      {Named::Escape, VK_ESCAPE},    {Named::Delete, VK_DELETE},  {Named::Backspace, VK_BACK},
      {Named::UpArrow, VK_UP},       {Named::DownArrow, VK_DOWN}, {Named::LeftArrow, VK_LEFT},
      {Named::RightArrow, VK_RIGHT}, {Named::Shift, VK_SHIFT},    {Named::Control, VK_CONTROL},
  };
  for (auto [key, vk] : cases) {
    seen_.clear();
    tap(Key::named_key(key));
    EXPECT_TRUE(pump_until([&] { return saw(WM_KEYUP, vk); })) << vk;
    EXPECT_TRUE(saw(WM_KEYDOWN, vk)) << vk;
  }
}

TEST_F(TargetWindow, CharactersType) {
  // Keys of the layout (a, 7) and characters it has no key for, sent as Unicode input (é, €, and
  // one beyond the first plane, as its two UTF-16 halves).
  const std::u32string text = U"a7 é€😀";
  for (char32_t c : text)
    tap(c == U' ' ? Key::named_key(Named::Space) : Key::character_key(c));
  const std::u16string expected = u"a7 é€😀";
  EXPECT_TRUE(pump_until([&] { return typed().size() >= expected.size(); }));
  EXPECT_EQ(typed(), expected);
}

TEST_F(TargetWindow, ShiftHeldByTheViewerGivesCapitals) {
  ASSERT_TRUE(sim_->simulate_key(Key::named_key(Named::Shift), P));
  tap(Key::character_key(U'Q'));
  ASSERT_TRUE(sim_->simulate_key(Key::named_key(Named::Shift), R));
  tap(Key::character_key(U'q'));
  EXPECT_TRUE(pump_until([&] { return typed().size() >= 2; }));
  EXPECT_EQ(typed(), u"Qq");
}

TEST_F(TargetWindow, RepeatedPressesTypeAgainAndOneReleaseEndsThem) {
  for (Key key : {Key::character_key(U'g'), Key::character_key(U'€')}) {
    seen_.clear();
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(sim_->simulate_key(key, P));
    ASSERT_TRUE(sim_->simulate_key(key, R));
    EXPECT_TRUE(pump_until([&] { return typed().size() >= 3; }));
    EXPECT_EQ(typed(), key.character == U'g' ? u"ggg" : u"€€€");
  }
}

TEST_F(TargetWindow, HeldKeysAreReleasedWhenTheSimulatorGoesAway) {
  ASSERT_TRUE(sim_->simulate_key(Key::named_key(Named::Control), P));
  ASSERT_TRUE(sim_->simulate_key(Key::character_key(U'k'), P));
  ASSERT_TRUE(pump_until([&] { return saw(WM_KEYDOWN, 'K'); }));
  sim_.reset();
  EXPECT_TRUE(pump_until([&] { return saw(WM_KEYUP, 'K') && saw(WM_KEYUP, VK_CONTROL); }));
}

TEST_F(TargetWindow, InputMessagesReachTheWindow) {
  InputHandle input = make_input_handle(std::move(sim_));
  const char *messages[] = {
      R"({"type":"keydown","key":"Enter"})",     R"({"type":"keyup","key":"Enter"})",
      R"({"type":"keydown","key":"z"})",         R"({"type":"keyup","key":"z"})",
      R"({"type":"mousemove","x":0.5,"y":0.5})",
  };
  for (const char *m : messages)
    rt::block_on(handle_input_message(input, rtc::DataMessage(std::string(m))));
  // Return types a carriage return.
  EXPECT_TRUE(pump_until([&] { return saw(WM_KEYUP, 'Z') && typed().size() >= 2; }));
  EXPECT_EQ(typed(), u"\rz");
  EXPECT_TRUE(saw(WM_KEYDOWN, VK_RETURN));
  // The move was the last message; the keys having arrived says nothing of it, so wait for it too.
  const POINT centre{GetSystemMetrics(SM_CXSCREEN) / 2, GetSystemMetrics(SM_CYSCREEN) / 2};
  POINT at{};
  EXPECT_TRUE(
      pump_until([&] { return GetCursorPos(&at) && at.x == centre.x && at.y == centre.y; }));
  EXPECT_EQ(at.x, centre.x);
  EXPECT_EQ(at.y, centre.y);
}

} // namespace
} // namespace qb
