// The WebRTC layer's guards around GStreamer, seen from inside the layer: the sender wake's check
// of sctpenc's pads, the pipeline's bus lines, the certificate each pipeline gives its DTLS
// decoder, a refused sample, a bin that changes while it is walked, and failed detached jobs.
#include "rtc/connection.hpp"
#include "rtc/data_channel_core.hpp"
#include "rtc/detached_job.hpp"
#include "rtc/dtls_certificate.hpp"
#include "rtc/gst_glue.hpp"
#include "rtc/pipeline.hpp"
#include "rtc/sample_track.hpp"
#include "rtc/sctp_encoder_pad.hpp"
#include "runtime/unhandled_error.hpp"
#include "support/console_capture.hpp"
#include "support/wait_until.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace qb;
using namespace qb::rtc::detail;
using namespace std::chrono_literals;
using qb::test::ConsoleCapture;
using qb::test::wait_until;

namespace {

// sctpenc's pad as the wake expects it, under sctpenc's own type name: this process never makes a
// real sctpenc, so the name is free, and the test decides what each pad's stream field holds.
using LookAlikePad = EncoderPad;

GType look_alike_pad_type() {
  static const GType type = g_type_register_static_simple(
      GST_TYPE_PAD, "GstSctpEncPad", sizeof(GstPadClass), nullptr, sizeof(LookAlikePad),
      [](GTypeInstance *instance, gpointer) {
        auto *pad = reinterpret_cast<LookAlikePad *>(instance);
        g_mutex_init(&pad->lock);
        g_cond_init(&pad->cond);
      },
      GTypeFlags(0));
  return type;
}

GstPad *look_alike_pad(const char *name, guint16 stream) {
  auto *pad = static_cast<GstPad *>(
      g_object_new(look_alike_pad_type(), "name", name, "direction", GST_PAD_SINK, nullptr));
  reinterpret_cast<LookAlikePad *>(pad)->stream_id = stream;
  return pad;
}

const std::string WAKE_OFF =
    "SCTP sender wake off: this GStreamer's sctpenc pads are not laid out as expected";

TEST(SenderWake, WakesPadsThatMatchItsMirrorAndStaysOffOnceOneDoesNot) {
  ensure_gst();
  ConsoleCapture console;
  GstElement *encoder = gst_bin_new(nullptr); // stands in for sctpenc: only its sink pads count
  gst_object_ref_sink(encoder);
  ASSERT_TRUE(gst_element_add_pad(encoder, look_alike_pad("sink_7", 7)));
  Inbound inbound;
  g_weak_ref_set(&inbound.encoder, encoder);

  struct Step {
    const char *what;
    const char *add_name; // a pad added before the wake, or none
    guint16 add_stream;
    std::uint64_t wakes; // senders woken by this step
    std::size_t lines;   // console lines so far
  };
  const Step steps[] = {
      {"a pad whose stream field matches its name is woken", nullptr, 0, 1, 0},
      {"a pad whose stream field is another number turns the wake off", "sink_8", 2, 1, 1},
      {"once off, nothing is woken and nothing more is said", nullptr, 0, 0, 1},
      {"a matching pad added later changes nothing", "sink_9", 9, 0, 1},
  };
  for (const auto &step : steps) {
    if (step.add_name) {
      ASSERT_TRUE(gst_element_add_pad(encoder, look_alike_pad(step.add_name, step.add_stream)));
    }
    std::uint64_t before = sctp_sender_wakes();
    inbound.wake_senders();
    EXPECT_EQ(sctp_sender_wakes() - before, step.wakes) << step.what;
    auto lines = console.lines();
    EXPECT_EQ(lines.size(), step.lines) << step.what;
    for (const auto &line : lines)
      EXPECT_EQ(line, WAKE_OFF) << step.what;
  }
  g_weak_ref_set(&inbound.encoder, nullptr);
  gst_object_unref(encoder);
}

void post(GstElement *element, bool error, const char *text) {
  GError *e = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, text);
  GstMessage *message = error ? gst_message_new_error(GST_OBJECT(element), e, "details")
                              : gst_message_new_warning(GST_OBJECT(element), e, "details");
  g_error_free(e);
  gst_element_post_message(element, message);
}

TEST(PipelineBus, ErrorsAndWarningsGiveOneLineForEachDistinctTextOfAPipeline) {
  ConsoleCapture console;
  auto a = Pipeline::create({});
  auto b = Pipeline::create({});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->start() && (*b)->start());
  struct Post {
    Pipeline *pipeline;
    bool error;
    const char *text;
  };
  const Post posts[] = {
      {a->get(), true, "qb-test boom"},  {a->get(), true, "qb-test boom"},
      {a->get(), false, "qb-test boom"}, {a->get(), false, "qb-test boom"},
      {a->get(), true, "qb-test other"}, {b->get(), true, "qb-test boom"},
      {a->get(), false, "qb-test last"}, {b->get(), false, "qb-test last"},
  };
  for (const auto &p : posts)
    post(p.pipeline->webrtc(), p.error, p.text);
  // Each pipeline's lines come out in order, so its last one says the others are out.
  auto ours = [&] {
    std::vector<std::string> lines;
    for (auto &line : console.lines())
      if (line.find("qb-test") != std::string::npos)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_TRUE(wait_until(
      [&] {
        auto lines = ours();
        return std::count(lines.begin(), lines.end(), "WebRTC pipeline warning: qb-test last") == 2;
      },
      10s));
  std::vector<std::string> expected = {
      "WebRTC pipeline error: qb-test boom",   "WebRTC pipeline error: qb-test boom",
      "WebRTC pipeline error: qb-test other",  "WebRTC pipeline warning: qb-test boom",
      "WebRTC pipeline warning: qb-test last", "WebRTC pipeline warning: qb-test last",
  };
  EXPECT_EQ(ours(), expected);
  (*a)->stop();
  (*b)->stop();
}

TEST(PipelineBus, AFloodOfDistinctTextsIsBounded) {
  ConsoleCapture console;
  auto p = Pipeline::create({});
  ASSERT_TRUE(p && (*p)->start());
  for (std::size_t i = 0; i < BusLog::MAX_LINES + 10; ++i)
    post((*p)->webrtc(), true, ("qb-test flood " + std::to_string(i)).c_str());
  auto count = [&] {
    auto lines = console.lines();
    return std::size_t(std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
      return l.find("qb-test flood") != std::string::npos;
    }));
  };
  EXPECT_TRUE(wait_until([&] { return count() >= BusLog::MAX_LINES; }, 10s));
  // Every text was distinct, yet no more than the bound came out.
  EXPECT_EQ(count(), BusLog::MAX_LINES);
  (*p)->stop();
}

// The fingerprint of the certificate a DTLS decoder in this pipeline holds, as webrtcbin makes
// them: with its connection named at once, inside a bin added to the pipeline.
std::string decoder_fingerprint(Pipeline &pipeline, const char *connection) {
  GstElement *bin = gst_bin_new(nullptr);
  GstElement *dec = gst_element_factory_make("dtlssrtpdec", nullptr);
  if (!dec)
    return "no dtlssrtpdec";
  g_object_set(dec, "connection-id", connection, nullptr);
  gst_bin_add(GST_BIN(bin), dec);
  gst_bin_add(GST_BIN(pipeline.bin()), bin);
  gchar *pem = nullptr;
  g_object_get(dec, "pem", &pem, nullptr);
  std::string fingerprint = pem ? certificate_fingerprint(pem) : "no pem";
  g_free(pem);
  return fingerprint;
}

TEST(PipelineCertificate, EachPipelinesDtlsDecoderHoldsThatPipelinesOwnCertificate) {
  auto a = Pipeline::create({});
  auto b = Pipeline::create({});
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->fingerprint(), (*b)->fingerprint());
  EXPECT_TRUE((*a)->fingerprint().starts_with("sha-256 "));
  // Made in an order that a thread-keyed routing would mix up: all on this one thread.
  std::string b_seen = decoder_fingerprint(**b, "qb-test-b");
  std::string a_seen = decoder_fingerprint(**a, "qb-test-a");
  EXPECT_EQ(a_seen, (*a)->fingerprint());
  EXPECT_EQ(b_seen, (*b)->fingerprint());
  (*a)->stop();
  (*b)->stop();
}

rt::Async<Result<>> write(SampleTrack &track) {
  // One access unit with an IDR slice header: enough for the track, which does not decode it.
  static const std::vector<std::uint8_t> au = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
  auto r = co_await track.write_sample(std::make_shared<const std::vector<std::uint8_t>>(au), 33ms);
  co_return r;
}

TEST(SampleTrackWrite, ASampleTheBranchRefusesIsAnErrorOfTheWrite) {
  auto pipeline = Pipeline::create({});
  ASSERT_TRUE(pipeline && (*pipeline)->start());
  SampleTrack track("video/h264");
  ASSERT_TRUE(track.attach((*pipeline)->bin(), (*pipeline)->webrtc()));
  struct Step {
    const char *what;
    std::function<void()> before;
    bool ok;
    std::string error;
  };
  const Step steps[] = {
      {"before negotiation: kept, not sent", [] {}, true, ""},
      {"negotiated and connected: sent", [&] { track.negotiated(96), track.connected(); }, true,
       ""},
      {"the branch stopped under the live track: an error", [&] { (*pipeline)->stop(); }, false,
       "Failed to send the sample: flushing"},
      {"after the connection let the track go: dropped", [&] { track.unbind(); }, true, ""},
  };
  for (const auto &step : steps) {
    step.before();
    auto r = rt::block_on(write(track));
    EXPECT_EQ(bool(r), step.ok) << step.what;
    if (!r) {
      EXPECT_EQ(r.error().display(), step.error) << step.what;
    }
  }
}

TEST(ForEachElement, ABinThatChangesOnTheWayIsWalkedWhole) {
  ensure_gst();
  GstElement *bin = gst_bin_new(nullptr);
  gst_object_ref_sink(bin);
  for (const char *name : {"one", "two", "three"})
    gst_bin_add(GST_BIN(bin), gst_element_factory_make("identity", name));
  std::set<std::string> seen;
  for_each_element(GST_BIN(bin), [&](GstElement *element) {
    seen.insert(GST_OBJECT_NAME(element));
    if (seen.size() == 1) // the walk has begun: the bin changes under it
      gst_bin_add(GST_BIN(bin), gst_element_factory_make("identity", "late"));
  });
  EXPECT_EQ(seen, (std::set<std::string>{"late", "one", "three", "two"}));
  gst_object_unref(bin);
}

TEST(DetachedJob, AnExceptionThatEndsItReachesTheUnhandledErrorHook) {
  std::promise<std::string> seen;
  auto got = seen.get_future();
  std::atomic<bool> once{false};
  rt::set_unhandled_error_hook([&](std::exception_ptr e) {
    if (!once.exchange(true))
      seen.set_value(rt::what_of(e));
  });
  asio::co_spawn(
      rt::make_serial(),
      []() -> rt::Async<void> {
        throw std::runtime_error("qb-test handler failed");
        co_return;
      },
      report_to_hook);
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), "qb-test handler failed");
  rt::set_unhandled_error_hook({});
}

} // namespace
