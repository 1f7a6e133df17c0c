#pragma once
// The data channels of one connection over webrtcbin; internal to the WebRTC layer.
#ifndef QB_RTC_INTERNAL
#error "data_channel_core.hpp is internal to src/rtc"
#endif
#include "rtc/gst_glue.hpp"
#include "rtc/message_queue.hpp"

#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace qb::rtc::detail {

// What a connection's SCTP association has handed to its channels and their handlers have not yet
// taken. sctpdec hands every message on at once, whatever the handlers' pace, so the association's
// receive thread waits at sctpdec's input while too much is queued: nothing new is taken in or
// acknowledged, and the sender stops once its window of unacknowledged data is full. Nothing is
// dropped or reordered, and webrtcbin's own thread never waits; the connection's other channels
// pause with it, as they share the association.
// webrtcbin also gives text messages as C strings, cut at a NUL, and mixes up the two kinds of
// empty message; what each message really was is kept here, by stream, as sctpdec hands it on.
// It also knows the association's encoder: sctpenc waits up to 100 ms for room in the send
// buffer and only an outgoing packet cuts that short, but a SACK that frees the room sends nothing
// when all queued data is already in flight; so each packet taken in wakes the encoder's senders.
struct Inbound {
  static constexpr std::size_t QUEUE_LIMIT = 2 * 1024 * 1024;

  Inbound() { g_weak_ref_init(&encoder, nullptr); }
  ~Inbound() { g_weak_ref_clear(&encoder); }
  Inbound(const Inbound &) = delete;
  Inbound &operator=(const Inbound &) = delete;
  // RFC 8831's numbers. webrtcbin reads 56 as empty binary and 57 as an empty text, the other
  // way round, so an empty text from a browser would reach us as binary data.
  static constexpr std::uint32_t PPID_STRING = 51, PPID_STRING_PARTIAL = 54, PPID_STRING_EMPTY = 56,
                                 PPID_BINARY_EMPTY = 57;

  void add(std::size_t bytes);
  void remove(std::size_t bytes);
  // Nothing more is handled or the pipeline stops: the receive thread must not wait any longer.
  void release();
  void wait_for_room(GstPad *pad);
  // How far the handlers have got, and whether they are behind: while the host holds unhandled
  // data, its receive path may be held too, so a quiet link then says nothing of the viewer.
  std::uint64_t progress();
  bool behind();
  void record(int stream, DataMessage message);
  // The message that webrtcbin gave as the text `cut`.
  DataMessage take_text(int stream, const char *cut);
  // The message that webrtcbin gave as empty binary data.
  DataMessage take_empty(int stream);
  std::optional<DataMessage> take_locked(int stream);
  // After the association has taken in a packet: a sender waiting for room tries again now.
  void wake_senders();

  std::mutex m;
  std::condition_variable room;
  std::size_t queued = 0;
  std::uint64_t handled = 0; // removals, so a backlog that came and went between looks is seen
  bool released = false;
  // By stream: every text and every empty message, as sctpdec hands them on.
  std::map<int, std::deque<DataMessage>> texts;
  GWeakRef encoder; // sctpenc, once webrtcbin has made it
};

// How many times, in this process, a sender has been woken. The wake stays off for good, with one
// console line, once a pad of sctpenc is found laid out other than the wake's mirror of it.
std::uint64_t sctp_sender_wakes();

// Watches the pipeline for webrtcbin's SCTP decoder, to hold its input back while too much is
// queued and to keep each stream's texts whole; gives the pipeline's signal handler.
gulong watch_inbound(GstElement *pipeline, std::shared_ptr<Inbound> inbound);

struct ChannelCore final : MessageQueue {
  ChannelCore(GstWebRTCDataChannel *c, std::shared_ptr<Inbound> in);
  ~ChannelCore() override;

  void connect();
  void disconnect();
  void deliver(DataMessage message);
  void peer_gone();

  std::shared_ptr<ChannelCore> self() {
    return std::static_pointer_cast<ChannelCore>(shared_from_this());
  }

  GstWebRTCDataChannel *channel;
  std::shared_ptr<Inbound> inbound;
  int stream = -1; // the channel's SCTP stream
  std::vector<gulong> signals;
  std::atomic<bool> transport_alive{true};

private:
  void handled(std::size_t bytes) override { inbound->remove(bytes); }
  static void on_string(GstWebRTCDataChannel *, gchar *text, gpointer data);
  static void on_data(GstWebRTCDataChannel *, GBytes *bytes, gpointer data);
};

// The engine's handle on a channel.
std::shared_ptr<DataChannel> make_data_channel(std::shared_ptr<ChannelCore> core);

} // namespace qb::rtc::detail
