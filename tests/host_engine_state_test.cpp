// The host engine's state machine: sessions made, replaced, refused and ended, candidates and
// channels routed, the relay lost and found again (see support/engine_run.hpp for the set-up).
#include "support/engine_run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

using namespace qb;
using namespace std::chrono_literals;
using nlohmann::json;
using test::EngineRun;
using test::FakePeerConnection;
using test::FakePeerConnectionScript;
using test::RelayViewer;
using test::wait_until;

namespace {

using test::ABORT_LINE;
using test::answer_message;
using test::CANDIDATE_LINE;
using test::GONE_LINE;
using test::local_candidate;
using test::local_candidate_message;
using test::OFFER_LINE;
using test::offer_message;
using test::only;

TEST(EngineStates, AnAbortEndsTheEngineWhileItWaitsForItsNextEvent) {
  EngineRun run; // connected to the relay, no viewer: no event is on its way
  run.engine.task().abort();
  EXPECT_TRUE(wait_until([&] { return run.engine.task().finished(); }, 10s)) << run.dump();
  EXPECT_TRUE(run.engine.task().aborted());
}

TEST(EngineStates, AnOfferIsAnsweredAndTheHostsCandidatesFollowTheAnswer) {
  EngineRun run([](EngineRun &r) {
    // Two candidates gathered before the answer has gone out: held until it has.
    FakePeerConnectionScript script;
    script.candidates_at_local_description = {local_candidate(1), local_candidate(2)};
    r.rtc.script_next(script);
  });
  RelayViewer viewer(run.url);
  ASSERT_TRUE(viewer.connected());
  auto pc = run.serve(viewer, "first");
  ASSERT_NE(pc, nullptr);
  ASSERT_TRUE(viewer.wait_heard(3));

  // Later ones go at once; the end of gathering sends nothing, so the next is the next message.
  EXPECT_TRUE(pc->report_local_candidate(local_candidate(3)));
  EXPECT_TRUE(pc->report_local_candidate(std::nullopt));
  EXPECT_TRUE(pc->report_local_candidate(local_candidate(4)));
  ASSERT_TRUE(viewer.wait_heard(5));
  EXPECT_EQ(viewer.heard(),
            (std::vector<std::string>{answer_message(*pc), local_candidate_message(1),
                                      local_candidate_message(2), local_candidate_message(3),
                                      local_candidate_message(4)}));

  EXPECT_EQ(pc->configuration().ice_servers,
            std::vector<std::string>{std::string(STUN_SERVER_URL)});
  EXPECT_EQ(pc->remote_sdp(), json::parse(offer_message("first"))["sdp"].get<std::string>());
  EXPECT_TRUE(pc->has_track());
  EXPECT_EQ(run.rtc.log->events(),
            (std::vector<std::string>{"pc1 created", "pc1 add_track", "pc1 set_remote_description",
                                      "pc1 create_answer", "pc1 set_local_description"}));
  EXPECT_EQ(run.lines(), (std::vector<std::string>{"Connecting to signaling server at " + run.url,
                                                   "WebSocket connected!", OFFER_LINE}));
  // The session's video task runs.
  EXPECT_TRUE(run.video->wait_for([&] { return !run.video->capture_times.empty(); }));
  EXPECT_EQ(run.video_tasks_running(), 1);
}

TEST(EngineStates, ASecondOfferEndsTheFirstSessionBeforeTheNextIsBuilt) {
  EngineRun run([](EngineRun &r) {
    // An abort asked for before the close lets the video task end while the close is under way.
    r.rtc.while_closing = [&r](const FakePeerConnection &pc) -> rt::Async<void> {
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (r.video_tasks_running() > 0 && std::chrono::steady_clock::now() < deadline)
        co_await rt::sleep_for(1ms);
      r.rtc.log->record(
          pc.name() + " closing, video tasks running: " + std::to_string(r.video_tasks_running()));
    };
    // What is still running when the next connection is asked for.
    r.parts.peer_connection = [&r](rtc::Configuration configuration) {
      r.rtc.log->record("create, video tasks running: " + std::to_string(r.video_tasks_running()));
      return r.rtc.create(std::move(configuration));
    };
  });
  RelayViewer viewer(run.url);
  ASSERT_TRUE(viewer.connected());
  auto first = run.serve(viewer, "first");
  ASSERT_NE(first, nullptr);
  auto old_channel = first->open_data_channel("file-transfer", 1);
  ASSERT_NE(old_channel, nullptr);
  ASSERT_TRUE(run.wait_video_tasks(1, 1));

  auto second = run.serve(viewer, "second");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(only(run.rtc.log->events(),
                 {"create, video tasks running: 0", "create, video tasks running: 1",
                  "pc1 set_local_description", "pc1 close", "pc1 closing, video tasks running: 0",
                  "pc1 closing, video tasks running: 1", "pc1 closed", "pc2 created",
                  "pc2 set_local_description", "pc2 close"}),
            (std::vector<std::string>{"create, video tasks running: 0", "pc1 set_local_description",
                                      "pc1 close", "pc1 closing, video tasks running: 0",
                                      "pc1 closed", "create, video tasks running: 0", "pc2 created",
                                      "pc2 set_local_description"}))
      << run.dump();
  EXPECT_TRUE(first->closed());
  EXPECT_FALSE(second->closed());
  EXPECT_EQ(run.lines(), (std::vector<std::string>{
                             "Connecting to signaling server at " + run.url, "WebSocket connected!",
                             "Received new SDP Offer. Re-initializing "
                             "WebRTC Context...",
                             "New DataChannel file-transfer 1",
                             "New File Transfer DataChannel opened!", OFFER_LINE, ABORT_LINE}));
  // The old session's channel refuses to send; its viewer is no longer served.
  auto refused = rt::block_on(old_channel->send_text("late"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "DataChannel is not opened");
  EXPECT_TRUE(run.wait_video_tasks(2, 1));

  // Candidates now reach the new session only.
  ASSERT_TRUE(
      viewer.send(R"({"candidate":{"candidate":"candidate:9 1 udp 1 10.0.0.9 9 typ host"}})"));
  ASSERT_TRUE(run.wait_line(CANDIDATE_LINE));
  ASSERT_TRUE(wait_until([&] { return second->remote_candidates().size() == 1; }, 10s));
  EXPECT_TRUE(first->remote_candidates().empty());
}

TEST(EngineStates, AnOfferThatCannotBeAppliedEndsItsSessionAndTheHostServesTheNext) {
  struct Case {
    const char *what;
    std::string sdp_name; // empty: not SDP at all
    FakePeerConnectionScript script;
    std::string line;
    std::vector<std::string> calls;
  };
  auto failing = [](auto member, const char *text) {
    FakePeerConnectionScript s;
    s.*member = text;
    return s;
  };
  const std::vector<Case> cases{
      {"text that is not SDP",
       "",
       {},
       "Failed to apply SDP offer: Failed to parse SDP: not a session description",
       {"pc1 created", "pc1 add_track", "pc1 close", "pc1 closed"}},
      {"remote description refused",
       "bad",
       failing(&FakePeerConnectionScript::set_remote_description_error, "m-line mismatch"),
       "Failed to apply SDP offer: m-line mismatch",
       {"pc1 created", "pc1 add_track", "pc1 set_remote_description", "pc1 close", "pc1 closed"}},
      {"no answer made",
       "bad",
       failing(&FakePeerConnectionScript::create_answer_error, "no answer"),
       "Failed to apply SDP offer: no answer",
       {"pc1 created", "pc1 add_track", "pc1 set_remote_description", "pc1 create_answer",
        "pc1 close", "pc1 closed"}},
      {"local description refused",
       "bad",
       failing(&FakePeerConnectionScript::set_local_description_error, "no local description"),
       "Failed to apply SDP offer: no local description",
       {"pc1 created", "pc1 add_track", "pc1 set_remote_description", "pc1 create_answer",
        "pc1 set_local_description", "pc1 close", "pc1 closed"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EngineRun run([&](EngineRun &r) { r.rtc.script_next(c.script); });
    RelayViewer viewer(run.url);
    ASSERT_TRUE(viewer.connected());
    ASSERT_TRUE(viewer.send(c.sdp_name.empty() ? std::string(R"({"type":"offer","sdp":"garbage"})")
                                               : offer_message(c.sdp_name)));
    // Handled before the next is sent: an offer still waiting when a newer one arrives is dropped.
    ASSERT_TRUE(run.wait_line(c.line)) << run.dump();
    // The next offer is served, and no answer went out before its own.
    auto next = run.serve(viewer, "next");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(viewer.heard().size(), 1u);
    EXPECT_EQ(run.count(c.line), 1) << run.dump();
    EXPECT_EQ(run.count(OFFER_LINE), 2);
    EXPECT_EQ(run.count(ABORT_LINE), 0);
    auto log = run.rtc.log->events();
    std::vector<std::string> first(log.begin(), std::find(log.begin(), log.end(), "pc2 created"));
    EXPECT_EQ(first, c.calls);
    // The refused session's video task has ended; the next one's runs.
    EXPECT_TRUE(run.video->wait_for([&] { return run.video->capturers_alive == 1; }));
    EXPECT_FALSE(run.engine.task().finished());
  }
}

TEST(EngineStates, ASessionThatCannotBeBuiltAnswersNothingAndTheNextOfferTriesAgain) {
  struct Case {
    const char *what;
    std::function<void(EngineRun &)> prepare;
    std::string error;
    bool connection_made; // the refused session got as far as its peer connection
  };
  const std::vector<Case> cases{
      {"no peer connection",
       [](EngineRun &r) { r.rtc.fail_next_create("certificate generation failed"); },
       "certificate generation failed", false},
      {"no input simulator", [](EngineRun &r) { r.simulator_failures = 1; },
       "no input for this host", true},
      {"no track",
       [](EngineRun &r) {
         FakePeerConnectionScript s;
         s.add_track_error = "no video section";
         r.rtc.script_next(s);
       },
       "no video section", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EngineRun run(c.prepare);
    RelayViewer viewer(run.url);
    ASSERT_TRUE(viewer.connected());
    ASSERT_TRUE(viewer.send(offer_message("refused")));
    // Sent on only once this one has failed: sent at once, it could reach the host while the
    // first still waits, replace it unseen and meet the failure meant for the first.
    ASSERT_TRUE(run.wait_line("Failed to initialize WebRTC context! Error: " + c.error))
        << run.dump();
    auto next = run.serve(viewer, "next");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(viewer.heard().size(), 1u);
    EXPECT_EQ(run.lines(),
              (std::vector<std::string>{"Connecting to signaling server at " + run.url,
                                        "WebSocket connected!", OFFER_LINE,
                                        "Failed to initialize WebRTC context! Error: " + c.error,
                                        OFFER_LINE}));
    EXPECT_EQ(next->remote_sdp(), json::parse(offer_message("next"))["sdp"].get<std::string>());
    // Only the served session has a video task, and what the refused one made is closed again.
    EXPECT_TRUE(run.wait_video_tasks(1, 1));
    if (c.connection_made) {
      EXPECT_TRUE(wait_until([&] { return run.rtc.pc(1)->closed(); }, 10s)) << run.dump();
    }
  }
}

// Offers that reach the host while it is busy with another: only the newest is ever handled, so a
// test that sends two at once may see the first vanish and the second meet what it meant for the
// first. Here the host is held building a session until both have been read.
TEST(EngineStates, AnOfferOvertakenWhileTheHostIsBusyIsNeverHandled) {
  auto [open_tx, open_rx] = rt::make_queue<char>(2);
  auto gate = std::make_shared<rt::Receiver<char>>(std::move(open_rx));
  EngineRun run([gate](EngineRun &r) {
    r.parts.peer_connection = [&r, gate](rtc::Configuration configuration) {
      return create_when_opened(r.rtc, gate, std::move(configuration));
    };
    r.rtc.fail_next_create("meant for the held offer");
  });
  RelayViewer viewer(run.url);
  ASSERT_TRUE(viewer.connected());
  ASSERT_TRUE(viewer.send(offer_message("held")));
  ASSERT_TRUE(run.wait_line(OFFER_LINE));
  ASSERT_TRUE(viewer.send(offer_message("overtaken")));
  ASSERT_TRUE(viewer.send(offer_message("newest")));
  ASSERT_TRUE(wait_until([&] { return run.engine.stats().messages_read == 3; }, 10s));
  EXPECT_EQ(run.engine.stats().offers_dropped, 1u);
  // One session each for the held offer and the newest; none for the overtaken one.
  ASSERT_TRUE(open_tx.try_send(0));
  ASSERT_TRUE(open_tx.try_send(0));
  ASSERT_TRUE(run.wait_line("Failed to initialize WebRTC context! Error: meant for the held offer"))
      << run.dump();
  ASSERT_TRUE(viewer.wait_heard(1)) << run.dump();
  // The failure fell on the held offer; the overtaken one never reached a session.
  EXPECT_EQ(run.count(OFFER_LINE), 2) << run.dump();
  ASSERT_EQ(run.rtc.made(), 1);
  EXPECT_EQ(run.rtc.pc(1)->remote_sdp(),
            json::parse(offer_message("newest"))["sdp"].get<std::string>());
  EXPECT_EQ(viewer.heard(), std::vector<std::string>{answer_message(*run.rtc.pc(1))});
}

TEST(EngineStates, AViewerWhoseConnectionIsGoneEndsItsSession) {
  // What is still running as the line is printed; outlives the run, whose end prints it again.
  std::atomic<int> running_at_line{-1};
  std::atomic<bool> closed_at_line{false};
  std::shared_ptr<FakePeerConnection> first;
  EngineRun run;
  RelayViewer viewer(run.url);
  ASSERT_TRUE(viewer.connected());
  first = run.serve(viewer, "first");
  ASSERT_NE(first, nullptr);
  auto input = first->open_data_channel("input-channel", 0);
  ASSERT_NE(input, nullptr);
  run.on_line([&](std::string_view line) {
    if (line == GONE_LINE && running_at_line < 0) {
      running_at_line = run.video_tasks_running();
      closed_at_line = first->closed();
    }
  });

  ASSERT_TRUE(first->report_gone());
  ASSERT_TRUE(run.wait_line(GONE_LINE)) << run.dump();
  EXPECT_EQ(running_at_line.load(), 0);
  EXPECT_TRUE(closed_at_line.load());
  // Its input channel no longer injects anything.
  EXPECT_FALSE(input->deliver(std::string(R"({"type":"mousemove","x":0.5,"y":0.5})")));
  EXPECT_TRUE(run.injected->take().empty());
  // A closed connection reports nothing more.
  EXPECT_FALSE(first->report_gone());

  // The next viewer is served with no session to end first.
  auto second = run.serve(viewer, "second");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(run.count(ABORT_LINE), 0);
  EXPECT_EQ(run.count(GONE_LINE), 1);
  EXPECT_EQ(only(run.rtc.log->events(), {"pc1 close", "pc1 closed", "pc2 created", "pc2 close"}),
            (std::vector<std::string>{"pc1 close", "pc1 closed", "pc2 created"}));
  EXPECT_TRUE(run.wait_video_tasks(2, 1));
}

TEST(EngineStates, CandidatesWithoutASessionAreIgnoredAndTheRestGoToTheCurrentOne) {
  EngineRun run([](EngineRun &r) {
    FakePeerConnectionScript s;
    s.add_ice_candidate_error = "no such transport"; // refused, and the host goes on
    r.rtc.script_next(s);
  });
  RelayViewer viewer(run.url);
  ASSERT_TRUE(viewer.connected());
  // Before any offer: nothing to give them to, and nothing kept for later.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(
        viewer.send(R"({"candidate":{"candidate":"candidate:1 1 udp 1 10.0.0.1 1 typ host"}})"));
  auto pc = run.serve(viewer, "first");
  ASSERT_NE(pc, nullptr);
  EXPECT_EQ(run.count(CANDIDATE_LINE), 0);

  const std::vector<std::string> texts = {
      R"({"candidate":{"candidate":"candidate:2 1 udp 9 10.0.0.2 5000 typ host","sdpMid":"0",)"
      R"("sdpMLineIndex":0,"usernameFragment":"uf"}})",
      R"({"candidate":5})",                // unreadable: the line only
      R"({"candidate":{"candidate":""}})", // the end of the viewer's candidates
      R"({"type":"answer","sdp":"v=0"})",  // not for the host
      R"({"candidate":{"candidate":"candidate:3 1 udp 9 10.0.0.3 5000 typ host"}})",
  };
  for (auto &t : texts)
    ASSERT_TRUE(viewer.send(t));
  ASSERT_TRUE(run.wait_line(CANDIDATE_LINE, 4)) << run.dump();
  ASSERT_TRUE(wait_until([&] { return pc->remote_candidates().size() == 3; }, 10s));
  auto got = pc->remote_candidates();
  EXPECT_EQ(got[0].candidate, "candidate:2 1 udp 9 10.0.0.2 5000 typ host");
  EXPECT_EQ(got[0].sdp_mid, "0");
  EXPECT_EQ(got[0].sdp_mline_index, 0);
  EXPECT_EQ(got[0].username_fragment, "uf");
  EXPECT_EQ(got[1].candidate, "");
  EXPECT_EQ(got[2].candidate, "candidate:3 1 udp 9 10.0.0.3 5000 typ host");
  EXPECT_EQ(got[2].sdp_mid, std::nullopt);
  EXPECT_EQ(got[2].sdp_mline_index, std::nullopt);
  EXPECT_EQ(got[2].username_fragment, std::nullopt);

  // Nothing else was said or done.
  auto lines = run.lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
            std::vector<std::string>(4, CANDIDATE_LINE));
  EXPECT_EQ(viewer.heard().size(), 1u);
  EXPECT_FALSE(pc->closed());
}

TEST(EngineStates, ChannelsGoWhereTheirLabelSays) {
  EngineRun run;
  RelayViewer viewer(run.url);
  ASSERT_TRUE(viewer.connected());
  auto pc = run.serve(viewer, "first");
  ASSERT_NE(pc, nullptr);

  auto input = pc->open_data_channel("input-channel", 0);
  ASSERT_NE(input, nullptr);
  ASSERT_TRUE(input->deliver(std::string(R"({"type":"mousemove","x":0.5,"y":0.25})")));
  ASSERT_TRUE(input->deliver(std::string(R"({"type":"mousedown","button":"left"})")));
  EXPECT_EQ(run.injected->take(),
            (std::vector<test::InjectedEvent>{
                test::InjectedEvent::move(960, 270),
                test::InjectedEvent::button_event(MouseButton::Left, Direction::Press)}));

  auto files = pc->open_data_channel("file-transfer", 1);
  ASSERT_NE(files, nullptr);
  auto published = rt::block_on([&]() -> rt::Async<std::shared_ptr<rtc::DataChannel>> {
    auto slot = co_await run.file_channel->lock();
    co_return *slot;
  });
  EXPECT_EQ(published, files);
  auto lines = run.lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
            (std::vector<std::string>{"New DataChannel input-channel 0",
                                      "New DataChannel file-transfer 1",
                                      "New File Transfer DataChannel opened!"}));
}

TEST(EngineStates, ALostRelayIsFoundAgainWhileTheViewerKeepsItsSession) {
  EngineRun run;
  auto viewer = std::make_unique<RelayViewer>(run.url);
  ASSERT_TRUE(viewer->connected());
  auto first = run.serve(*viewer, "first");
  ASSERT_NE(first, nullptr);

  unsigned short port = run.relay->port();
  run.relay->stop();
  // A relay that ends reads as a close without its handshake, or as a reset when it went with
  // bytes of ours unread; either is the relay lost.
  ASSERT_TRUE(wait_until(
      [&] {
        for (auto &l : run.lines())
          if (l.starts_with("Signaling connection lost (") && l.ends_with("); reconnecting in 1 s"))
            return true;
        return false;
      },
      10s))
      << run.dump();
  EXPECT_FALSE(first->closed());
  EXPECT_EQ(run.video_tasks_running(), 1);

  run.relay = std::make_unique<test::RelayProcess>(port);
  ASSERT_TRUE(run.wait_line("WebSocket connected!", 2)) << run.dump();
  viewer = std::make_unique<RelayViewer>(run.url);
  ASSERT_TRUE(viewer->connected());
  // The kept session is the one a new offer replaces.
  auto second = run.serve(*viewer, "second");
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(first->closed());
  // The line is printed on its own thread, maybe after the answer went out.
  ASSERT_TRUE(run.wait_line(ABORT_LINE)) << run.dump();
  EXPECT_EQ(run.count(ABORT_LINE), 1);
  EXPECT_EQ(run.count(GONE_LINE), 0);
  EXPECT_FALSE(run.engine.task().finished());
}

// A video loop behind its frame interval goes from frame to frame without waiting; started on the
// engine's own stack it would hold the engine there, and the viewer would get no answer.
TEST(EngineStates, AVideoLoopBehindItsFrameIntervalDoesNotHoldUpTheEngine) {
  EngineRun run([](EngineRun &r) {
    std::lock_guard lock(r.video->m);
    r.video->capture_after_script = std::vector<std::uint8_t>(4 * 2 * 4, 0x80);
    // Longer busy than the frame interval, for longer than an answer may take.
    for (int i = 0; i < 500; ++i)
      r.video->encodes.push_back({std::vector<std::uint8_t>{0, 0, 0, 1, 0x65}, 40ms});
  });
  RelayViewer viewer(run.url);
  ASSERT_TRUE(viewer.connected());
  ASSERT_NE(run.serve(viewer, "first"), nullptr);
  EXPECT_TRUE(run.video->wait_for([&] { return run.video->encode_times.size() >= 3; }));
  // The next offer still finds the engine free, ends the busy session and is answered.
  ASSERT_NE(run.serve(viewer, "second"), nullptr);
  EXPECT_TRUE(run.wait_line(ABORT_LINE)) << run.dump();
}

} // namespace
