// Data channels over webrtcbin: messages handed on in order and whole, with the association's
// receive held back while the handlers are behind.
#include "core/console.hpp"
#include "rtc/data_channel_core.hpp"
#include "rtc/detached_job.hpp"
#include "rtc/sctp_encoder_pad.hpp"

#include <boost/asio/post.hpp>
#include <gst/sctp/sctpreceivemeta.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace qb::rtc::detail {

// ---------------------------------------------------------------------------------------------
// The ordered queue

void MessageQueue::push(DataMessage message) {
  std::lock_guard lock(m_);
  pending_.push_back(std::move(message));
  start_drain_locked();
}

void MessageQueue::set_handler(DataChannel::MessageHandler handler) {
  std::lock_guard lock(m_);
  if (gone_)
    return;
  handler_ = std::move(handler);
  start_drain_locked();
}

void MessageQueue::peer_gone() {
  DataChannel::MessageHandler old;
  std::lock_guard lock(m_);
  gone_ = true;
  if (!draining_)
    old = std::move(handler_);
}

std::size_t MessageQueue::queued_bytes() {
  std::lock_guard lock(m_);
  std::size_t bytes = 0;
  for (auto &message : pending_)
    bytes += message_size(message);
  return bytes;
}

// Posted: spawned straight from a run-time thread, the drain would start at once on that thread,
// inside this call and under its lock, which the drain's first step takes.
void MessageQueue::start_drain_locked() {
  if (draining_ || !handler_ || pending_.empty())
    return;
  draining_ = true;
  asio::post(serial_, [self = shared_from_this()] {
    asio::co_spawn(self->serial_, drain(self), report_to_hook);
  });
}

rt::Async<void> MessageQueue::drain(std::shared_ptr<MessageQueue> self) {
  for (;;) {
    DataChannel::MessageHandler h;
    std::optional<DataMessage> next;
    {
      std::lock_guard lock(self->m_);
      if (self->pending_.empty() || !self->handler_) {
        self->draining_ = false;
        if (self->gone_)
          h = std::move(self->handler_);
        co_return;
      }
      next = std::move(self->pending_.front());
      self->pending_.pop_front();
      h = self->handler_;
    }
    std::size_t size = message_size(*next);
    // A job that throws must not end the drain: the queue would stay marked as draining and
    // never hand anything on again.
    std::exception_ptr failure;
    try {
      auto job = h(std::move(*next));
      co_await std::move(job);
    } catch (...) {
      failure = std::current_exception();
    }
    self->handled(size);
    if (failure)
      report_failure(failure);
  }
}

void MessageQueue::report_failure(std::exception_ptr failure) {
  std::string what;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception &e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  console_line("Data channel message handler failed: " + what);
}

// ---------------------------------------------------------------------------------------------
// What the association has handed on

void Inbound::add(std::size_t bytes) {
  std::lock_guard lock(m);
  queued += bytes;
}

void Inbound::remove(std::size_t bytes) {
  {
    std::lock_guard lock(m);
    queued -= std::min(bytes, queued);
    ++handled;
  }
  room.notify_all();
}

void Inbound::release() {
  {
    std::lock_guard lock(m);
    released = true;
    texts.clear();
  }
  room.notify_all();
}

void Inbound::wait_for_room(GstPad *pad) {
  std::unique_lock lock(m);
  // A pad being deactivated waits for this thread, so that ends the wait too.
  while (queued >= QUEUE_LIMIT && !released && !GST_PAD_IS_FLUSHING(pad))
    room.wait_for(lock, std::chrono::milliseconds(100));
}

std::uint64_t Inbound::progress() {
  std::lock_guard lock(m);
  return handled;
}

bool Inbound::behind() {
  std::lock_guard lock(m);
  return queued > 0;
}

void Inbound::record(int stream, DataMessage message) {
  std::lock_guard lock(m);
  if (!released)
    texts[stream].push_back(std::move(message));
}

DataMessage Inbound::take_text(int stream, const char *cut) {
  std::string_view given = cut ? cut : "";
  std::lock_guard lock(m);
  if (auto next = take_locked(stream)) {
    if (auto *whole = std::get_if<std::string>(&*next)) {
      if (whole->starts_with(given) &&
          (whole->size() == given.size() || (*whole)[given.size()] == 0))
        return std::move(*next);
    } else if (!cut) {
      return std::move(*next); // an empty binary message
    }
    texts.erase(stream); // out of step (a stream used again): trust webrtcbin from here
  }
  return std::string(given);
}

DataMessage Inbound::take_empty(int stream) {
  std::lock_guard lock(m);
  if (auto next = take_locked(stream)) {
    if (auto *text = std::get_if<std::string>(&*next); !text || text->empty())
      return std::move(*next);
    texts.erase(stream);
  }
  return std::vector<std::uint8_t>();
}

std::optional<DataMessage> Inbound::take_locked(int stream) {
  auto it = texts.find(stream);
  if (it == texts.end() || it->second.empty())
    return std::nullopt;
  DataMessage next = std::move(it->second.front());
  it->second.pop_front();
  return next;
}

namespace {

// sctpenc's pad type, once it has made a pad; invalid if its instances are not the mirror's size.
GType encoder_pad_type() {
  static std::atomic<GType> type{G_TYPE_INVALID};
  if (GType known = type.load(std::memory_order_relaxed))
    return known;
  GType t = g_type_from_name("GstSctpEncPad");
  GTypeQuery query{};
  if (t)
    g_type_query(t, &query);
  if (!t || query.instance_size != sizeof(EncoderPad))
    return G_TYPE_INVALID;
  type.store(t, std::memory_order_relaxed);
  return t;
}

std::atomic<bool> wakes_refused{false};
std::atomic<std::uint64_t> wakes{0};

// Marks a pad whose layout has been checked.
GQuark checked_quark() {
  static const GQuark quark = g_quark_from_static_string("qb-sctp-wake-checked");
  return quark;
}

// sctpenc names each pad after its stream ("sink_<id>") and keeps the id in the pad, where the
// mirror says; a pad whose field there holds another number is not laid out as the mirror is.
bool mirror_holds(GstPad *pad) {
  gchar *name = gst_object_get_name(GST_OBJECT(pad));
  unsigned id = 0;
  char rest = 0;
  bool named = name && std::sscanf(name, "sink_%u%c", &id, &rest) == 1 && id <= 65534;
  g_free(name);
  return named && reinterpret_cast<EncoderPad *>(pad)->stream_id == id;
}

void refuse_wakes() {
  if (!wakes_refused.exchange(true))
    console_line(
        "SCTP sender wake off: this GStreamer's sctpenc pads are not laid out as expected");
}

} // namespace

void Inbound::wake_senders() {
  if (wakes_refused.load(std::memory_order_relaxed))
    return;
  GstElement *element = static_cast<GstElement *>(g_weak_ref_get(&encoder));
  if (!element)
    return;
  // Refs taken under the element's lock, the pads' own locks after it, as sctpenc does itself.
  std::vector<GstPad *> pads;
  GST_OBJECT_LOCK(element);
  for (GList *l = element->sinkpads; l; l = l->next)
    pads.push_back(GST_PAD(gst_object_ref(l->data)));
  GST_OBJECT_UNLOCK(element);
  for (GstPad *pad : pads) {
    GType type = encoder_pad_type();
    if (type != G_TYPE_INVALID && G_TYPE_CHECK_INSTANCE_TYPE(pad, type) &&
        !wakes_refused.load(std::memory_order_relaxed)) {
      bool checked = g_object_get_qdata(G_OBJECT(pad), checked_quark()) != nullptr;
      if (!checked && mirror_holds(pad)) {
        g_object_set_qdata(G_OBJECT(pad), checked_quark(), GINT_TO_POINTER(1));
        checked = true;
      }
      if (checked) {
        auto *p = reinterpret_cast<EncoderPad *>(pad);
        g_mutex_lock(&p->lock);
        g_cond_signal(&p->cond);
        g_mutex_unlock(&p->lock);
        wakes.fetch_add(1, std::memory_order_relaxed);
      } else {
        refuse_wakes();
      }
    }
    gst_object_unref(pad);
  }
  gst_object_unref(element);
}

std::uint64_t sctp_sender_wakes() { return wakes.load(std::memory_order_relaxed); }

namespace {

template <class Fn>
gulong connect_inbound(gpointer instance, const char *signal, Fn callback,
                       std::shared_ptr<Inbound> inbound) {
  return g_signal_connect_data(
      instance, signal, G_CALLBACK(callback), new std::shared_ptr<Inbound>(std::move(inbound)),
      [](gpointer data, GClosure *) { delete static_cast<std::shared_ptr<Inbound> *>(data); },
      GConnectFlags(0));
}

GstPadProbeReturn on_association_input(GstPad *pad, GstPadProbeInfo *, gpointer data) {
  (*static_cast<std::shared_ptr<Inbound> *>(data))->wait_for_room(pad);
  return GST_PAD_PROBE_OK;
}

struct StreamTexts {
  std::shared_ptr<Inbound> inbound;
  int stream;
};

GstPadProbeReturn on_stream_buffer(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *texts = static_cast<StreamTexts *>(data);
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstSctpReceiveMeta *meta = buffer ? gst_sctp_buffer_get_receive_meta(buffer) : nullptr;
  if (!meta)
    return GST_PAD_PROBE_OK;
  if (meta->ppid == Inbound::PPID_STRING_EMPTY) {
    texts->inbound->record(texts->stream, std::string());
  } else if (meta->ppid == Inbound::PPID_BINARY_EMPTY) {
    texts->inbound->record(texts->stream, std::vector<std::uint8_t>());
  } else if (meta->ppid == Inbound::PPID_STRING || meta->ppid == Inbound::PPID_STRING_PARTIAL) {
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      texts->inbound->record(texts->stream,
                             std::string(reinterpret_cast<const char *>(map.data), map.size));
      gst_buffer_unmap(buffer, &map);
    }
  }
  return GST_PAD_PROBE_OK;
}

// One source pad per SCTP stream, "src_<stream id>", made before its first message passes.
void on_stream_pad(GstElement *, GstPad *pad, gpointer data) {
  gchar *name = gst_pad_get_name(pad);
  int stream = -1;
  if (name && std::strncmp(name, "src_", 4) == 0)
    stream = std::atoi(name + 4);
  g_free(name);
  if (stream < 0)
    return;
  auto *texts = new StreamTexts{*static_cast<std::shared_ptr<Inbound> *>(data), stream};
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &on_stream_buffer, texts,
                    [](gpointer p) { delete static_cast<StreamTexts *>(p); });
}

// sctpdec's own chain, then a wake for the encoder: the SACKs that free room arrive here.
struct DecoderChain {
  GstPadChainFunction original;
  std::shared_ptr<Inbound> inbound;
};

GstFlowReturn chain_then_wake(GstPad *pad, GstObject *parent, GstBuffer *buffer) {
  auto *chain = static_cast<DecoderChain *>(pad->chaindata);
  GstFlowReturn ret = chain->original(pad, parent, buffer);
  chain->inbound->wake_senders();
  return ret;
}

void wrap_decoder_chain(GstPad *sink, const std::shared_ptr<Inbound> &inbound) {
  GstPadChainFunction original = GST_PAD_CHAINFUNC(sink);
  if (!original || sink->chaindata)
    return; // not the decoder this was written against: leave it alone
  gst_pad_set_chain_function_full(sink, &chain_then_wake, new DecoderChain{original, inbound},
                                  [](gpointer p) { delete static_cast<DecoderChain *>(p); });
}

// webrtcbin makes its SCTP elements while it applies the offer, before any packet flows.
void on_element_added(GstBin *, GstBin *, GstElement *element, gpointer data) {
  GstElementFactory *factory = gst_element_get_factory(element);
  if (!factory)
    return;
  const gchar *name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  auto &inbound = *static_cast<std::shared_ptr<Inbound> *>(data);
  if (g_strcmp0(name, "sctpenc") == 0) {
    g_weak_ref_set(&inbound->encoder, element);
    return;
  }
  if (g_strcmp0(name, "sctpdec") != 0)
    return;
  if (GstPad *sink = gst_element_get_static_pad(element, "sink")) {
    wrap_decoder_chain(sink, inbound);
    gst_pad_add_probe(sink,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      &on_association_input, new std::shared_ptr<Inbound>(inbound),
                      [](gpointer p) { delete static_cast<std::shared_ptr<Inbound> *>(p); });
    gst_object_unref(sink);
  }
  connect_inbound(element, "pad-added", &on_stream_pad, inbound);
}

} // namespace

gulong watch_inbound(GstElement *pipeline, std::shared_ptr<Inbound> inbound) {
  return connect_inbound(pipeline, "deep-element-added", &on_element_added, std::move(inbound));
}

// ---------------------------------------------------------------------------------------------
// The channel

ChannelCore::ChannelCore(GstWebRTCDataChannel *c, std::shared_ptr<Inbound> in)
    : MessageQueue(rt::make_serial()), channel(GST_WEBRTC_DATA_CHANNEL(g_object_ref(c))),
      inbound(std::move(in)) {
  g_object_get(channel, "id", &stream, nullptr);
}

ChannelCore::~ChannelCore() {
  disconnect();
  g_object_unref(channel);
  inbound->remove(queued_bytes());
}

void ChannelCore::connect() {
  std::weak_ptr<ChannelCore> weak = self();
  signals.push_back(connect_weak(channel, "on-message-string", &on_string, weak));
  signals.push_back(connect_weak(channel, "on-message-data", &on_data, weak));
}

void ChannelCore::disconnect() {
  for (gulong id : std::exchange(signals, {}))
    g_signal_handler_disconnect(channel, id);
}

void ChannelCore::on_string(GstWebRTCDataChannel *, gchar *text, gpointer data) {
  if (auto self = lock_weak<ChannelCore>(data))
    self->deliver(self->inbound->take_text(self->stream, text));
}

void ChannelCore::on_data(GstWebRTCDataChannel *, GBytes *bytes, gpointer data) {
  auto self = lock_weak<ChannelCore>(data);
  if (!self)
    return;
  gsize size = 0;
  const auto *p =
      bytes ? static_cast<const std::uint8_t *>(g_bytes_get_data(bytes, &size)) : nullptr;
  if (size == 0)
    self->deliver(self->inbound->take_empty(self->stream));
  else
    self->deliver(std::vector<std::uint8_t>(p, p + size));
}

void ChannelCore::deliver(DataMessage message) {
  inbound->add(message_size(message));
  push(std::move(message));
}

void ChannelCore::peer_gone() {
  transport_alive = false;
  MessageQueue::peer_gone();
}

namespace {

class GstDataChannel final : public DataChannel {
public:
  explicit GstDataChannel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}

  std::string label() const override {
    gchar *label = nullptr;
    g_object_get(core_->channel, "label", &label, nullptr);
    std::string text = label ? label : "";
    g_free(label);
    return text;
  }
  int id() const override {
    gint id = -1;
    g_object_get(core_->channel, "id", &id, nullptr);
    return id;
  }
  ReadyState ready_state() const override {
    if (!core_->transport_alive)
      return ReadyState::Closed;
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(core_->channel, "ready-state", &state, nullptr);
    switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING:
      return ReadyState::Connecting;
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
      return ReadyState::Open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
      return ReadyState::Closing;
    default:
      return ReadyState::Closed;
    }
  }
  std::uint64_t buffered_amount() const override {
    if (!core_->transport_alive)
      return 0;
    guint64 amount = 0;
    g_object_get(core_->channel, "buffered-amount", &amount, nullptr);
    return amount;
  }
  rt::Async<Result<>> send_text(std::string text) override {
    if (ready_state() != ReadyState::Open)
      co_return fail("DataChannel is not opened");
    GError *error = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(core_->channel, text.c_str(), &error))
      co_return fail(take_error(error, "DataChannel send failed"));
    co_return Result<>{};
  }
  rt::Async<Result<>> send_binary(std::vector<std::uint8_t> bytes) override {
    if (ready_state() != ReadyState::Open)
      co_return fail("DataChannel is not opened");
    // The bytes stay where they are: GBytes borrows the vector until the stack has sent them.
    auto *held = new std::vector<std::uint8_t>(std::move(bytes));
    GBytes *data = g_bytes_new_with_free_func(
        held->data(), held->size(),
        [](gpointer p) { delete static_cast<std::vector<std::uint8_t> *>(p); }, held);
    GError *error = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(core_->channel, data, &error);
    g_bytes_unref(data);
    if (!ok)
      co_return fail(take_error(error, "DataChannel send failed"));
    co_return Result<>{};
  }
  void on_message(MessageHandler handler) override { core_->set_handler(std::move(handler)); }

private:
  std::shared_ptr<ChannelCore> core_;
};

} // namespace

std::shared_ptr<DataChannel> make_data_channel(std::shared_ptr<ChannelCore> core) {
  return std::make_shared<GstDataChannel>(std::move(core));
}

} // namespace qb::rtc::detail

namespace qb::rtc {

bool sctp_sender_wakes_seen() { return detail::sctp_sender_wakes() > 0; }

} // namespace qb::rtc
