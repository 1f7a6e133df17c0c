// The WebRTC layer's data channels and the link's liveness against a real headless Chromium inside
// a private network namespace.
#include "support/rtc_viewer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_bytes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

using namespace qb;
using namespace std::chrono_literals;
using qb::test::encode_test_frames;
using qb::test::Host;
using qb::test::make_bytes;
using qb::test::RtcWithChromium;
using qb::test::wait_until;

namespace {

// This process's resident memory now, and at its peak since the last reset_peak_memory(), in KiB.
long memory_kib(const char *key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key))
      return std::stol(line.substr(std::strlen(key)));
  return -1;
}
bool reset_peak_memory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return bool(out);
}

TEST_F(RtcWithChromium, TextsArriveWholeAndEmptyMessagesKeepTheirKind) {
  Host host;
  connect(host);
  ASSERT_TRUE(wait_channels(host));
  browser->eval(R"((() => {
    viewer.input.send('a\u0000b');
    viewer.file.send('{"type":"file-end"}\u0000x');
    viewer.file.send('\u0000');
    viewer.file.send('');
    viewer.file.send('plain');
    viewer.file.send(new Uint8Array([0, 1, 0]));
    viewer.file.send(new Uint8Array(0));
    viewer.file.send('\u0000\u0000end');
    viewer.input.send('c\u0000');
    return 1;
  })())");
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(host.m);
        return host.messages["input-channel"].size() == 2 &&
               host.messages["file-transfer"].size() == 7;
      },
      20s));
  using namespace std::string_literals;
  std::lock_guard lock(host.m);
  EXPECT_EQ(host.messages["input-channel"], (std::vector<std::string>{"t:a\0b"s, "t:c\0"s}));
  EXPECT_EQ(host.messages["file-transfer"],
            (std::vector<std::string>{"t:{\"type\":\"file-end\"}\0x"s, "t:\0"s, "t:"s, "t:plain"s,
                                      "b:3"s, "b:0"s, "t:\0\0end"s}));
}

// Far more than the association's 1 MiB send buffer, handed over at once: the sender waits for
// room again and again, woken by the viewer's acknowledgements, and every byte arrives in order.
TEST_F(RtcWithChromium, ABurstBeyondTheSendBufferArrivesWholeAndWakesTheSender) {
  Host host;
  connect(host);
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(host.m);
        return host.channels.size() == 2;
      },
      10s));
  std::shared_ptr<rtc::DataChannel> file;
  for (auto &ch : host.channels)
    if (ch->label() == "file-transfer")
      file = ch;
  ASSERT_TRUE(file);
  constexpr std::size_t SIZE = 8 * 1024 * 1024 + 12345;
  auto bytes = make_bytes(SIZE, 5);
  auto sent = rt::block_on([file, &bytes]() -> rt::Async<Result<>> {
    std::string start = R"({"type":"file-start","name":"burst.bin","size":1,"mimeType":"x"})";
    auto r = co_await file->send_text(start);
    for (std::size_t off = 0; r && off < bytes.size(); off += 65536) {
      auto end = bytes.begin() + std::ptrdiff_t(std::min(bytes.size(), off + 65536));
      r = co_await file->send_binary(std::vector<std::uint8_t>(bytes.begin() + off, end));
    }
    if (r) {
      std::string end = R"({"type":"file-end"})";
      r = co_await file->send_text(end);
    }
    co_return r;
  });
  ASSERT_TRUE(sent) << sent.error().display();
  ASSERT_TRUE(
      wait_until([&] { return browser->eval("viewer.files.length").get<int>() == 1; }, 120s));
  auto got = browser->eval("viewer.files[0]");
  EXPECT_EQ(got["size"], SIZE);
  EXPECT_EQ(got["sizes"].size(), (SIZE + 65535) / 65536);
  EXPECT_EQ(got["sha256"], test::sha256_hex(bytes));
  EXPECT_TRUE(rtc::sctp_sender_wakes_seen());
}

TEST_F(RtcWithChromium, ASlowHandlerHoldsTheSenderBackAndGetsEveryByte) {
  test::TempDir dir;
  std::ofstream out(dir.path() / "upload.bin", std::ios::binary);
  Host host;
  host.chunk_delay = 25ms;
  host.file_out = &out;
  connect(host);
  ASSERT_TRUE(wait_channels(host));
  constexpr std::size_t SIZE = 32 * 1024 * 1024;
  browser->eval("viewer.prepareFile(" + std::to_string(SIZE) + ", 9)");
  ASSERT_TRUE(reset_peak_memory());
  long before = memory_kib("VmRSS:");
  browser->eval("(viewer.sendFile('upload.bin', " + std::to_string(SIZE) +
                ", 9).then((r) => (viewer.sent = r)), 1)");
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(host.m);
        auto &got = host.messages["file-transfer"];
        return !got.empty() && got.back() == "t:{\"type\":\"file-end\"}";
      },
      120s));
  long peak = memory_kib("VmHWM:");
  out.close();
  std::size_t chunks = 0;
  {
    std::lock_guard lock(host.m);
    for (auto &m : host.messages["file-transfer"])
      chunks += m.starts_with("b:");
  }
  EXPECT_EQ(chunks, SIZE / 65536);
  auto expected = make_bytes(SIZE, 9);
  std::ifstream in(dir.path() / "upload.bin", std::ios::binary);
  std::vector<std::uint8_t> saved((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(saved == expected) << "saved " << saved.size() << " bytes";
  // A handler slower than the link would otherwise queue most of the file in memory (about
  // 25 MiB of the 32); the bound leaves room for the other tests' load on the allocator.
  EXPECT_LT(peak - before, 16 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
  std::printf("upload peak memory +%ld KiB\n", peak - before);
}

// A viewer that is still there keeps its connection past the silence grace, also while a handler
// that has stopped for longer than that holds the link back and the viewer's packets wait.
TEST_F(RtcWithChromium, AViewerStillThereOutlastsTheSilenceGraceAlsoWhileAHandlerHoldsItBack) {
  test::TempDir dir;
  std::ofstream out(dir.path() / "upload.bin", std::ios::binary);
  Host host;
  host.file_out = &out;
  host.first_chunk_delay = rtc::PeerConnection::ICE_DISCONNECTED_GRACE + 3s;
  connect(host);
  auto gone = std::make_shared<std::atomic<bool>>(false);
  host.pc->on_gone([gone] { *gone = true; });
  ASSERT_TRUE(wait_channels(host));
  // Video for the whole test, as the host's video loop sends it, so the viewer reports on it.
  auto frames = encode_test_frames(30);
  ASSERT_FALSE(frames.empty());
  auto video = rt::spawn([track = host.track, frames]() -> rt::Async<void> {
    for (std::size_t i = 0;; ++i) {
      auto data = std::make_shared<const std::vector<std::uint8_t>>(frames[i % frames.size()]);
      (void)co_await track->write_sample(data, 33ms);
      co_await rt::sleep_for(33ms);
    }
  });
  // Nothing queued: only the viewer's own reports on the video keep the link from silence.
  EXPECT_FALSE(
      wait_until([&] { return gone->load(); }, rtc::PeerConnection::ICE_DISCONNECTED_GRACE + 3s))
      << "a live viewer was taken for gone while nothing was sent to the host";
  constexpr std::size_t SIZE = 8 * 1024 * 1024; // beyond what the host queues before it holds
  browser->eval("viewer.prepareFile(" + std::to_string(SIZE) + ", 5)");
  browser->eval("(viewer.sendFile('upload.bin', " + std::to_string(SIZE) +
                ", 5).then((r) => (viewer.sent = r)), 1)");
  bool ended = wait_until(
      [&] {
        std::lock_guard lock(host.m);
        auto &got = host.messages["file-transfer"];
        return !got.empty() && got.back() == "t:{\"type\":\"file-end\"}";
      },
      120s);
  video.abort();
  rt::block_on([video]() -> rt::Async<void> { co_await video.join(); });
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*gone) << "a live viewer was taken for gone while its upload waited";
  out.close();
  std::ifstream in(dir.path() / "upload.bin", std::ios::binary);
  std::vector<std::uint8_t> saved((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(saved == make_bytes(SIZE, 5)) << "saved " << saved.size() << " bytes";
}

} // namespace
