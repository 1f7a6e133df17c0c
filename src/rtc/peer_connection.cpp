// The peer connection over GStreamer's webrtcbin. webrtcbin calls every signal and promise callback
// on its own thread; blocking there stalls negotiation and every data channel, so callbacks only
// copy what they were given and post the work to the run-time.
#define GST_USE_UNSTABLE_API
#include "rtc/peer_connection.hpp"
#include "rtc/bundle_offer.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sctp/sctpreceivemeta.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace qb::rtc {
namespace {

namespace asio = boost::asio;

void ensure_gst();
struct PcCore;
void forget_operations_thread(GThread *thread, const PcCore *core);

std::string take_error(GError *error, const char *fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error)
    g_error_free(error);
  return text;
}

struct StructureFree {
  void operator()(GstStructure *s) const { gst_structure_free(s); }
};
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;

// What a webrtcbin promise answered.
struct Reply {
  std::optional<std::string> error;
  StructurePtr structure;
  GThread *thread = nullptr; // the thread that answered: webrtcbin's own for its operations
};

struct PendingPromise {
  rt::Executor executor;
  asio::any_completion_handler<void(Reply)> handler;
  bool completed = false;

  void complete(Reply reply) {
    completed = true;
    asio::post(executor, [h = std::move(handler), r = std::move(reply)]() mutable {
      std::move(h)(std::move(r));
    });
  }
};

void on_promise_changed(GstPromise *promise, gpointer data) {
  auto *pending = static_cast<PendingPromise *>(data);
  Reply reply;
  reply.thread = g_thread_self();
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    reply.error = "WebRTC operation was interrupted";
  } else if (const GstStructure *s = gst_promise_get_reply(promise)) {
    if (gst_structure_has_field(s, "error")) {
      GError *error = nullptr;
      gst_structure_get(s, "error", G_TYPE_ERROR, &error, nullptr);
      reply.error = take_error(error, "WebRTC operation failed");
    } else {
      reply.structure.reset(gst_structure_copy(s));
    }
  }
  pending->complete(std::move(reply));
}

void free_pending_promise(gpointer data) {
  auto *pending = static_cast<PendingPromise *>(data);
  if (!pending->completed)
    pending->complete(Reply{"WebRTC operation was dropped", nullptr});
  delete pending;
}

// Emits an action that takes a promise and resumes the caller on its own executor with the reply.
template <class Emit> rt::Async<Reply> await_promise(Emit emit) {
  rt::Executor ex = co_await asio::this_coro::executor;
  auto initiate = [ex, &emit](auto handler) {
    auto *pending = new PendingPromise{ex, std::move(handler)};
    GstPromise *promise =
        gst_promise_new_with_change_func(&on_promise_changed, pending, &free_pending_promise);
    emit(promise);
    gst_promise_unref(promise);
  };
  Reply reply = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Reply)>(
      initiate, asio::use_awaitable);
  co_return reply;
}

// Connects a signal whose user data is a heap-held weak reference, freed with the connection.
template <class T, class Fn>
gulong connect_weak(gpointer instance, const char *signal, Fn callback, std::weak_ptr<T> target) {
  return g_signal_connect_data(
      instance, signal, G_CALLBACK(callback), new std::weak_ptr<T>(std::move(target)),
      [](gpointer data, GClosure *) { delete static_cast<std::weak_ptr<T> *>(data); },
      GConnectFlags(0));
}

template <class T> std::shared_ptr<T> lock_weak(gpointer data) {
  return static_cast<std::weak_ptr<T> *>(data)->lock();
}

// Runs a handler's job while the coroutine frame owns a copy of the handler (and so its captures).
template <class Handler, class Arg> rt::Async<void> run_job(Handler handler, Arg arg) {
  auto job = handler(std::move(arg));
  co_await std::move(job);
}

// ---------------------------------------------------------------------------------------------
// Data channels

// What a connection's SCTP association has handed to its channels and their handlers have not yet
// taken. sctpdec hands every message on at once, whatever the handlers' pace, so the association's
// receive thread waits at sctpdec's input while too much is queued: nothing new is taken in or
// acknowledged, and the sender stops once its window of unacknowledged data is full. Nothing is
// dropped or reordered, and webrtcbin's own thread never waits; the connection's other channels
// pause with it, as they share the association.
// webrtcbin also gives text messages as C strings, cut at a NUL, and mixes up the two kinds of
// empty message; what each message really was is kept here, by stream, as sctpdec hands it on.
struct Inbound {
  static constexpr std::size_t QUEUE_LIMIT = 2 * 1024 * 1024;
  // RFC 8831's numbers. webrtcbin reads 56 as empty binary and 57 as an empty text, the other
  // way round, so an empty text from a browser would reach us as binary data.
  static constexpr std::uint32_t PPID_STRING = 51, PPID_STRING_PARTIAL = 54, PPID_STRING_EMPTY = 56,
                                 PPID_BINARY_EMPTY = 57;

  void add(std::size_t bytes) {
    std::lock_guard lock(m);
    queued += bytes;
  }
  void remove(std::size_t bytes) {
    {
      std::lock_guard lock(m);
      queued -= std::min(bytes, queued);
    }
    room.notify_all();
  }
  // Nothing more is handled or the pipeline stops: the receive thread must not wait any longer.
  void release() {
    {
      std::lock_guard lock(m);
      released = true;
      texts.clear();
    }
    room.notify_all();
  }
  void wait_for_room(GstPad *pad) {
    std::unique_lock lock(m);
    // A pad being deactivated waits for this thread, so that ends the wait too.
    while (queued >= QUEUE_LIMIT && !released && !GST_PAD_IS_FLUSHING(pad))
      room.wait_for(lock, std::chrono::milliseconds(100));
  }
  void record(int stream, DataMessage message) {
    std::lock_guard lock(m);
    if (!released)
      texts[stream].push_back(std::move(message));
  }
  // The message that webrtcbin gave as the text `cut`.
  DataMessage take_text(int stream, const char *cut) {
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
  // The message that webrtcbin gave as empty binary data.
  DataMessage take_empty(int stream) {
    std::lock_guard lock(m);
    if (auto next = take_locked(stream)) {
      if (auto *text = std::get_if<std::string>(&*next); !text || text->empty())
        return std::move(*next);
      texts.erase(stream);
    }
    return std::vector<std::uint8_t>();
  }
  std::optional<DataMessage> take_locked(int stream) {
    auto it = texts.find(stream);
    if (it == texts.end() || it->second.empty())
      return std::nullopt;
    DataMessage next = std::move(it->second.front());
    it->second.pop_front();
    return next;
  }

  std::mutex m;
  std::condition_variable room;
  std::size_t queued = 0;
  bool released = false;
  // By stream: every text and every empty message, as sctpdec hands them on.
  std::map<int, std::deque<DataMessage>> texts;
};

std::size_t message_size(const DataMessage &message) {
  if (auto *t = std::get_if<std::string>(&message))
    return t->size();
  return std::get<std::vector<std::uint8_t>>(message).size();
}

struct ChannelCore : std::enable_shared_from_this<ChannelCore> {
  ChannelCore(GstWebRTCDataChannel *c, std::shared_ptr<Inbound> in)
      : channel(GST_WEBRTC_DATA_CHANNEL(g_object_ref(c))), serial(rt::make_serial()),
        inbound(std::move(in)) {
    g_object_get(channel, "id", &stream, nullptr);
  }
  ~ChannelCore() {
    disconnect();
    g_object_unref(channel);
    std::size_t left = 0;
    for (auto &message : pending)
      left += message_size(message);
    inbound->remove(left);
  }

  void connect() {
    std::weak_ptr<ChannelCore> self = weak_from_this();
    signals.push_back(connect_weak(channel, "on-message-string", &on_string, self));
    signals.push_back(connect_weak(channel, "on-message-data", &on_data, self));
  }
  void disconnect() {
    for (gulong id : std::exchange(signals, {}))
      g_signal_handler_disconnect(channel, id);
  }

  static void on_string(GstWebRTCDataChannel *, gchar *text, gpointer data) {
    if (auto self = lock_weak<ChannelCore>(data))
      self->deliver(self->inbound->take_text(self->stream, text));
  }
  static void on_data(GstWebRTCDataChannel *, GBytes *bytes, gpointer data) {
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

  // Queues a message; the drain hands queued messages to the handler one at a time, in order.
  void deliver(DataMessage message) {
    inbound->add(message_size(message));
    std::lock_guard lock(m);
    pending.push_back(std::move(message));
    start_drain_locked();
  }

  void set_handler(DataChannel::MessageHandler h) {
    std::lock_guard lock(m);
    if (gone)
      return;
    handler = std::move(h);
    start_drain_locked();
  }

  void start_drain_locked() {
    if (draining || !handler || pending.empty())
      return;
    draining = true;
    auto self = shared_from_this();
    asio::co_spawn(serial, drain(self), asio::detached);
  }

  // The peer has gone: once what has arrived is handled, the handler (and what it holds, such
  // as the session's input simulator) is let go.
  void peer_gone() {
    transport_alive = false;
    DataChannel::MessageHandler old;
    {
      std::lock_guard lock(m);
      gone = true;
      if (!draining)
        old = std::move(handler);
    }
  }

  static rt::Async<void> drain(std::shared_ptr<ChannelCore> self) {
    for (;;) {
      DataChannel::MessageHandler h;
      std::optional<DataMessage> next;
      {
        std::lock_guard lock(self->m);
        if (self->pending.empty() || !self->handler) {
          self->draining = false;
          if (self->gone)
            h = std::move(self->handler);
          co_return;
        }
        next = std::move(self->pending.front());
        self->pending.pop_front();
        h = self->handler;
      }
      std::size_t size = message_size(*next);
      auto job = h(std::move(*next));
      co_await std::move(job);
      self->inbound->remove(size);
    }
  }

  GstWebRTCDataChannel *channel;
  rt::Executor serial;
  std::shared_ptr<Inbound> inbound;
  int stream = -1; // the channel's SCTP stream
  std::vector<gulong> signals;
  std::atomic<bool> transport_alive{true};
  std::mutex m;
  std::deque<DataMessage> pending;
  DataChannel::MessageHandler handler;
  bool draining = false;
  bool gone = false;
};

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

// ---------------------------------------------------------------------------------------------
// The sample track

class SampleTrack final : public VideoTrack {
public:
  SampleTrack(std::string mime, std::string id, std::string stream)
      : mime_type(std::move(mime)), track_id(std::move(id)), stream_id(std::move(stream)) {}
  ~SampleTrack() override { unbind(); }

  rt::Async<Result<>> write_sample(std::shared_ptr<const std::vector<std::uint8_t>> data,
                                   std::chrono::milliseconds duration) override {
    std::lock_guard lock(m_);
    if (!appsrc_ || !data || data->empty())
      co_return Result<>{};
    if (negotiated_ && connected_) {
      push_locked(data, duration);
      co_return Result<>{};
    }
    // Not connected yet: nothing goes out (what would go now is lost), but the pictures since the
    // last key frame are kept, so that a desktop that does not change still reaches the viewer.
    if (is_key_frame(*data))
      held_.clear();
    if (is_key_frame(*data) || !held_.empty())
      held_.push_back({std::move(data), duration});
    if (held_.size() > MAX_HELD_SAMPLES)
      held_.clear();
    co_return Result<>{};
  }

  bool take_key_frame_request() override { return key_frame_wanted_->exchange(false); }

  void bind(GstElement *appsrc, GstElement *payloader) {
    std::lock_guard lock(m_);
    appsrc_ = GST_ELEMENT(gst_object_ref(appsrc));
    payloader_ = GST_ELEMENT(gst_object_ref(payloader));
    // The viewer's PLI and FIR come back up the branch as a force-key-unit event; appsrc would
    // drop it, so it is caught on the way.
    if (GstPad *pad = gst_element_get_static_pad(appsrc_, "src")) {
      probe_ = gst_pad_add_probe(
          pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &on_upstream_event,
          new std::shared_ptr<std::atomic<bool>>(key_frame_wanted_),
          [](gpointer p) { delete static_cast<std::shared_ptr<std::atomic<bool>> *>(p); });
      probe_pad_ = pad;
    }
  }
  // The answer fixed the payload type.
  void negotiated(int payload_type) {
    std::lock_guard lock(m_);
    if (!payloader_)
      return;
    g_object_set(payloader_, "pt", static_cast<guint>(payload_type), nullptr);
    negotiated_ = true;
    flush_held_locked();
  }
  // DTLS is up: the kept pictures go first, then samples flow.
  void connected() {
    std::lock_guard lock(m_);
    connected_ = true;
    flush_held_locked();
    // A fresh key frame right away: what was sent while the viewer's side was still being set up
    // may never have been decoded.
    key_frame_wanted_->store(true);
  }
  void unbind() {
    std::lock_guard lock(m_);
    negotiated_ = false;
    connected_ = false;
    held_.clear();
    if (probe_pad_) {
      gst_pad_remove_probe(probe_pad_, probe_);
      gst_object_unref(std::exchange(probe_pad_, nullptr));
    }
    if (appsrc_)
      gst_object_unref(std::exchange(appsrc_, nullptr));
    if (payloader_)
      gst_object_unref(std::exchange(payloader_, nullptr));
  }
  bool bound() {
    std::lock_guard lock(m_);
    return appsrc_ != nullptr;
  }

  const std::string mime_type, track_id, stream_id;

private:
  // About two seconds of pictures at the encoder's key-frame interval, and a bound for any other.
  static constexpr std::size_t MAX_HELD_SAMPLES = 120;

  // An access unit that holds an IDR picture or a sequence parameter set (Annex B).
  static bool is_key_frame(const std::vector<std::uint8_t> &au) {
    for (std::size_t i = 0; i + 3 < au.size(); ++i) {
      if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
        int type = au[i + 3] & 0x1f;
        if (type == 5 || type == 7)
          return true;
        i += 2;
      }
    }
    return false;
  }

  static GstPadProbeReturn on_upstream_event(GstPad *, GstPadProbeInfo *info, gpointer data) {
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM) {
      const GstStructure *s = gst_event_get_structure(event);
      if (s && gst_structure_has_name(s, "GstForceKeyUnit"))
        static_cast<std::shared_ptr<std::atomic<bool>> *>(data)->get()->store(true);
    }
    return GST_PAD_PROBE_OK;
  }

  void flush_held_locked() {
    if (!appsrc_ || !negotiated_ || !connected_)
      return;
    for (auto &[data, duration] : std::exchange(held_, {}))
      push_locked(data, duration);
  }

  void push_locked(std::shared_ptr<const std::vector<std::uint8_t>> data,
                   std::chrono::milliseconds duration) {
    auto *keep = new std::shared_ptr<const std::vector<std::uint8_t>>(data);
    GstBuffer *buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t *>(data->data()), data->size(), 0,
        data->size(), keep, [](gpointer p) {
          delete static_cast<std::shared_ptr<const std::vector<std::uint8_t>> *>(p);
        });
    GST_BUFFER_DURATION(buffer) =
        static_cast<GstClockTime>(std::chrono::nanoseconds(duration).count());
    // Time stamps from the pipeline clock, kept apart so that kept pictures sent in a burst
    // still have distinct RTP time stamps.
    GstClockTime now = 0;
    if (GstClock *clock = gst_element_get_clock(appsrc_)) {
      GstClockTime t = gst_clock_get_time(clock);
      GstClockTime base = gst_element_get_base_time(appsrc_);
      now = t > base ? t - base : 0;
      gst_object_unref(clock);
    }
    if (GST_CLOCK_TIME_IS_VALID(last_pts_) && now <= last_pts_)
      now = last_pts_ + GST_MSECOND;
    last_pts_ = now;
    GST_BUFFER_PTS(buffer) = now;
    // Not flowing (closed or shutting down) counts as dropped, like a sample before negotiation.
    gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
  }

  std::mutex m_;
  GstElement *appsrc_ = nullptr;
  GstElement *payloader_ = nullptr;
  bool negotiated_ = false;
  bool connected_ = false;
  std::vector<
      std::pair<std::shared_ptr<const std::vector<std::uint8_t>>, std::chrono::milliseconds>>
      held_;
  GstClockTime last_pts_ = GST_CLOCK_TIME_NONE;
  // Shared with the pad probe, which may run on a streaming thread as the track goes.
  std::shared_ptr<std::atomic<bool>> key_frame_wanted_ = std::make_shared<std::atomic<bool>>(false);
  GstPad *probe_pad_ = nullptr;
  gulong probe_ = 0;
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The payload type of the first H.264 format of the answer's first video section.
std::optional<int> h264_payload_type(const GstSDPMessage *sdp) {
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia *media = gst_sdp_message_get_media(sdp, i);
    if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0)
      continue;
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
      int pt = std::atoi(gst_sdp_media_get_format(media, f));
      GstCaps *caps = gst_sdp_media_get_caps_from_media(media, pt);
      if (!caps)
        continue;
      const gchar *name =
          gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name");
      bool h264 = name && iequals(name, "H264");
      gst_caps_unref(caps);
      if (h264)
        return pt;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The peer connection

// A fresh self-signed ECDSA P-256 certificate and its key, as PEM. webrtcbin's DTLS elements would
// otherwise share one process-wide certificate between all peer connections.
Result<std::string> make_dtls_certificate() {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  if (!key)
    return fail("Failed to generate the DTLS key");
  X509 *cert = X509_new();
  std::string pem;
  bool ok = cert != nullptr;
  if (ok) {
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_set_version(cert, 2);
    X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("quillbeam"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    ok = ok && X509_set_pubkey(cert, key) && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) {
    BIO *bio = BIO_new(BIO_s_mem());
    ok = bio && PEM_write_bio_X509(bio, cert) &&
         PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    if (ok) {
      char *data = nullptr;
      long len = BIO_get_mem_data(bio, &data);
      pem.assign(data, static_cast<std::size_t>(len));
    }
    BIO_free(bio);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok)
    return fail("Failed to generate the DTLS certificate");
  return pem;
}

// "sha-256 AB:CD:..." of the certificate in a PEM text.
std::string certificate_fingerprint(const std::string &pem) {
  BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509 *cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  std::string text;
  if (cert && X509_digest(cert, EVP_sha256(), digest, &length)) {
    static const char *hex = "0123456789ABCDEF";
    text = "sha-256 ";
    for (unsigned int i = 0; i < length; ++i) {
      if (i)
        text.push_back(':');
      text.push_back(hex[digest[i] >> 4]);
      text.push_back(hex[digest[i] & 15]);
    }
  }
  X509_free(cert);
  BIO_free(bio);
  return text;
}

// webrtcbin derives the fingerprint from the whole PEM text it holds, key included, so the
// answer's fingerprint lines are written again from the certificate alone.
std::string with_fingerprint(std::string sdp, const std::string &fingerprint) {
  if (fingerprint.empty())
    return sdp;
  const std::string key = "a=fingerprint:";
  for (std::size_t at = sdp.find(key); at != std::string::npos; at = sdp.find(key, at)) {
    std::size_t value = at + key.size();
    std::size_t end = sdp.find_first_of("\r\n", value);
    if (end == std::string::npos)
      end = sdp.size();
    sdp.replace(value, end - value, fingerprint);
    at = value + fingerprint.size();
  }
  return sdp;
}

struct PcCore : std::enable_shared_from_this<PcCore> {
  // The last handle can go on one of webrtcbin's own threads (a callback holding it for a moment),
  // where stopping the pipeline would wait for that very thread; so it stops on a thread of its
  // own.
  ~PcCore() { shutdown(/*stop_here=*/false); }

  void connect() {
    std::weak_ptr<PcCore> self = weak_from_this();
    signals.push_back(connect_weak(webrtc, "on-ice-candidate", &on_ice_candidate, self));
    signals.push_back(connect_weak(webrtc, "on-data-channel", &on_data_channel, self));
    signals.push_back(connect_weak(webrtc, "notify::connection-state", &on_connection_state, self));
    signals.push_back(
        connect_weak(webrtc, "notify::ice-connection-state", &on_ice_connection_state, self));
    signals.push_back(
        connect_weak(webrtc, "notify::ice-gathering-state", &on_gathering_state, self));
    element_signal = connect_inbound(pipeline, "deep-element-added", &on_element_added, inbound);
  }

  template <class Fn>
  static gulong connect_inbound(gpointer instance, const char *signal, Fn callback,
                                std::shared_ptr<Inbound> inbound) {
    return g_signal_connect_data(
        instance, signal, G_CALLBACK(callback), new std::shared_ptr<Inbound>(std::move(inbound)),
        [](gpointer data, GClosure *) { delete static_cast<std::shared_ptr<Inbound> *>(data); },
        GConnectFlags(0));
  }

  // webrtcbin makes its SCTP decoder while it applies the offer.
  static void on_element_added(GstBin *, GstBin *, GstElement *element, gpointer data) {
    GstElementFactory *factory = gst_element_get_factory(element);
    if (!factory ||
        g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "sctpdec") != 0)
      return;
    auto &inbound = *static_cast<std::shared_ptr<Inbound> *>(data);
    if (GstPad *sink = gst_element_get_static_pad(element, "sink")) {
      gst_pad_add_probe(sink,
                        GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                        &on_association_input, new std::shared_ptr<Inbound>(inbound),
                        [](gpointer p) { delete static_cast<std::shared_ptr<Inbound> *>(p); });
      gst_object_unref(sink);
    }
    connect_inbound(element, "pad-added", &on_stream_pad, inbound);
  }

  static GstPadProbeReturn on_association_input(GstPad *pad, GstPadProbeInfo *, gpointer data) {
    (*static_cast<std::shared_ptr<Inbound> *>(data))->wait_for_room(pad);
    return GST_PAD_PROBE_OK;
  }

  struct StreamTexts {
    std::shared_ptr<Inbound> inbound;
    int stream;
  };

  // One source pad per SCTP stream, "src_<stream id>", made before its first message passes.
  static void on_stream_pad(GstElement *, GstPad *pad, gpointer data) {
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

  static GstPadProbeReturn on_stream_buffer(GstPad *, GstPadProbeInfo *info, gpointer data) {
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

  static void on_ice_candidate(GstElement *, guint mline, gchar *line, gpointer data) {
    std::weak_ptr<PcCore> weak = *static_cast<std::weak_ptr<PcCore> *>(data);
    std::optional<IceCandidate> candidate(IceCandidate{mline, line ? line : ""});
    asio::post(rt::executor(), [weak, candidate] {
      if (auto self = weak.lock())
        self->run_candidate_job(candidate);
    });
  }

  static void on_gathering_state(GstElement *element, GParamSpec *, gpointer data) {
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(element, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
      return;
    std::weak_ptr<PcCore> weak = *static_cast<std::weak_ptr<PcCore> *>(data);
    asio::post(rt::executor(), [weak] {
      if (auto self = weak.lock())
        self->run_candidate_job(std::nullopt);
    });
  }

  static void on_data_channel(GstElement *, GstWebRTCDataChannel *channel, gpointer data) {
    auto self = lock_weak<PcCore>(data);
    if (!self)
      return;
    // Listen at once, so no message is lost before the handler has set the channel's own handler.
    auto core = std::make_shared<ChannelCore>(channel, self->inbound);
    core->connect();
    {
      std::lock_guard lock(self->m);
      if (self->closed)
        return;
      self->channels.push_back(core);
    }
    std::weak_ptr<PcCore> weak = self;
    asio::post(rt::executor(), [weak, core] {
      auto pc = weak.lock();
      if (!pc)
        return;
      PeerConnection::DataChannelHandler h;
      {
        std::lock_guard lock(pc->m);
        if (pc->closed)
          return;
        h = pc->data_channel_handler;
      }
      if (!h)
        return;
      std::shared_ptr<DataChannel> handle = std::make_shared<GstDataChannel>(core);
      asio::co_spawn(rt::executor(), run_job(std::move(h), std::move(handle)), asio::detached);
    });
  }

  // The viewer closing its connection closes the DTLS transport; then nothing more can arrive, and
  // the handlers are let go so that what they hold (the session's input simulator, which releases
  // the keys it holds) does not outlive the viewer.
  void watch_transport() {
    GstWebRTCDTLSTransport *dtls = nullptr;
    GstWebRTCSCTPTransport *sctp = nullptr;
    g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
    if (sctp) {
      g_object_get(sctp, "transport", &dtls, nullptr);
      std::lock_guard lock(m);
      if (!closed && !watched_sctp) {
        watched_sctp = sctp;
        sctp_signal = connect_weak(sctp, "notify::state", &on_sctp_state,
                                   std::weak_ptr<PcCore>(weak_from_this()));
        sctp = nullptr;
      }
    }
    if (sctp)
      gst_object_unref(sctp);
    if (!dtls) {
      GstWebRTCRTPTransceiver *t = nullptr;
      g_signal_emit_by_name(webrtc, "get-transceiver", 0, &t);
      if (t) {
        GstWebRTCRTPSender *sender = nullptr;
        g_object_get(t, "sender", &sender, nullptr);
        if (sender) {
          g_object_get(sender, "transport", &dtls, nullptr);
          gst_object_unref(sender);
        }
        gst_object_unref(t);
      }
    }
    if (!dtls)
      return;
    std::lock_guard lock(m);
    if (closed || watched_transport) {
      gst_object_unref(dtls);
      return;
    }
    watched_transport = dtls;
    transport_signal = connect_weak(dtls, "notify::state", &on_transport_state,
                                    std::weak_ptr<PcCore>(weak_from_this()));
  }

  static void on_transport_state(GObject *transport, GParamSpec *, gpointer data) {
    GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
    g_object_get(transport, "state", &state, nullptr);
    if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) {
      std::weak_ptr<PcCore> weak = *static_cast<std::weak_ptr<PcCore> *>(data);
      asio::post(rt::executor(), [weak] {
        if (auto self = weak.lock())
          self->transport_connected();
      });
      return;
    }
    if (state != GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED &&
        state != GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED)
      return;
    post_peer_gone(data);
  }

  static void on_sctp_state(GObject *transport, GParamSpec *, gpointer data) {
    GstWebRTCSCTPTransportState state = GST_WEBRTC_SCTP_TRANSPORT_STATE_NEW;
    g_object_get(transport, "state", &state, nullptr);
    if (state == GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED)
      post_peer_gone(data);
  }

  static void on_connection_state(GstElement *element, GParamSpec *, gpointer data) {
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(element, "connection-state", &state, nullptr);
    auto self = lock_weak<PcCore>(data);
    if (!self)
      return;
    // Only a connection that was up can be lost; early failures while checking may still recover.
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED)
      self->was_connected = true;
    else if (self->was_connected && (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
                                     state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED))
      post_peer_gone(data);
  }

  // A disconnected ICE link may come back by itself; only one that stays down means the viewer
  // is gone.
  static void on_ice_connection_state(GstElement *element, GParamSpec *, gpointer data) {
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(element, "ice-connection-state", &state, nullptr);
    std::weak_ptr<PcCore> weak = *static_cast<std::weak_ptr<PcCore> *>(data);
    auto self = weak.lock();
    if (!self)
      return;
    // In order: a disconnect and its recovery must not be seen the other way round.
    asio::post(self->state_serial, [weak, state] {
      if (auto self = weak.lock())
        self->ice_state_changed(state);
    });
  }

  void ice_state_changed(GstWebRTCICEConnectionState state) {
    std::lock_guard lock(m);
    if (closed)
      return;
    if (state == GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED) {
      if (disconnect_timer)
        return;
      disconnect_timer = std::make_shared<asio::steady_timer>(rt::executor());
      disconnect_timer->expires_after(PeerConnection::ICE_DISCONNECTED_GRACE);
      std::weak_ptr<PcCore> weak = weak_from_this();
      disconnect_timer->async_wait([weak, timer = disconnect_timer](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self)
          return;
        {
          std::lock_guard lock(self->m);
          if (self->disconnect_timer != timer)
            return;
        }
        self->peer_gone();
      });
    } else if (disconnect_timer) {
      disconnect_timer->cancel();
      disconnect_timer.reset();
    }
  }

  static void post_peer_gone(gpointer data) {
    std::weak_ptr<PcCore> weak = *static_cast<std::weak_ptr<PcCore> *>(data);
    asio::post(rt::executor(), [weak] {
      if (auto self = weak.lock())
        self->peer_gone();
    });
  }

  void transport_connected() {
    std::shared_ptr<SampleTrack> t;
    {
      std::lock_guard lock(m);
      if (closed)
        return;
      t = track;
    }
    if (t)
      t->connected();
  }

  void peer_gone() {
    PeerConnection::CandidateHandler old_candidates;
    PeerConnection::DataChannelHandler old_channels_handler;
    PeerConnection::GoneHandler gone;
    std::vector<std::shared_ptr<ChannelCore>> list;
    {
      std::lock_guard lock(m);
      if (closed)
        return;
      old_candidates = std::move(candidate_handler);
      old_channels_handler = std::move(data_channel_handler);
      gone = std::move(gone_handler);
      gone_handler = nullptr;
      list = channels;
    }
    inbound->release();
    for (auto &c : list)
      c->peer_gone();
    if (gone)
      gone();
  }

  void run_candidate_job(std::optional<IceCandidate> candidate) {
    PeerConnection::CandidateHandler h;
    {
      std::lock_guard lock(m);
      if (closed)
        return;
      h = candidate_handler;
    }
    if (h)
      asio::co_spawn(candidate_serial, run_job(std::move(h), std::move(candidate)), asio::detached);
  }

  void shutdown(bool stop_here = true) {
    std::vector<std::shared_ptr<ChannelCore>> old_channels;
    std::shared_ptr<SampleTrack> old_track;
    {
      std::lock_guard lock(m);
      if (closed)
        return;
      closed = true;
      old_channels = std::move(channels);
      old_track = std::move(track);
      candidate_handler = nullptr;
      data_channel_handler = nullptr;
      gone_handler = nullptr;
      if (disconnect_timer)
        disconnect_timer->cancel();
      disconnect_timer.reset();
    }
    if (operations_thread)
      forget_operations_thread(std::exchange(operations_thread, nullptr), this);
    for (gulong id : std::exchange(signals, {}))
      g_signal_handler_disconnect(webrtc, id);
    if (element_signal)
      g_signal_handler_disconnect(pipeline, std::exchange(element_signal, 0));
    inbound->release();
    if (watched_transport) {
      g_signal_handler_disconnect(watched_transport, transport_signal);
      gst_object_unref(std::exchange(watched_transport, nullptr));
    }
    if (watched_sctp) {
      g_signal_handler_disconnect(watched_sctp, sctp_signal);
      gst_object_unref(std::exchange(watched_sctp, nullptr));
    }
    for (auto &c : old_channels) {
      c->transport_alive = false;
      c->disconnect();
    }
    if (old_track)
      old_track->unbind();
    GstElement *p = pipeline;
    auto stop = [p] {
      gst_element_set_state(p, GST_STATE_NULL);
      gst_object_unref(p);
    };
    if (stop_here)
      stop();
    else
      std::thread(stop).detach();
  }

  GstElement *pipeline = nullptr;
  GstElement *webrtc = nullptr; // owned by the pipeline
  rt::Executor candidate_serial = rt::make_serial();
  rt::Executor state_serial = rt::make_serial();
  std::vector<gulong> signals;
  std::mutex m;
  bool closed = false;
  PeerConnection::CandidateHandler candidate_handler;
  PeerConnection::DataChannelHandler data_channel_handler;
  PeerConnection::GoneHandler gone_handler;
  std::shared_ptr<asio::steady_timer> disconnect_timer; // runs while ICE is disconnected
  std::vector<std::shared_ptr<ChannelCore>> channels;
  std::shared_ptr<Inbound> inbound = std::make_shared<Inbound>();
  gulong element_signal = 0;
  std::shared_ptr<SampleTrack> track;
  std::string certificate;              // this connection's own DTLS certificate and key, PEM
  std::string fingerprint;              // of that certificate, as the SDP writes it
  GThread *operations_thread = nullptr; // webrtcbin's thread that runs this connection's operations
  GstWebRTCDTLSTransport *watched_transport = nullptr;
  gulong transport_signal = 0;
  GstWebRTCSCTPTransport *watched_sctp = nullptr;
  gulong sctp_signal = 0;
  std::atomic<bool> was_connected{false};
};

// Each connection's DTLS decoder (which holds its DTLS identity) is made on that connection's own
// webrtcbin thread while the offer is applied; a tracer hook gives it the connection's certificate
// as it is created, before the transport names its connection. Without it, webrtcbin's DTLS
// elements share one process-wide certificate.
struct CertificateRoute {
  const PcCore *owner = nullptr; // only to tell whose entry it is; never used to reach it
  std::weak_ptr<PcCore> core;
};
struct CertificateRouting {
  std::mutex m;
  std::map<GThread *, CertificateRoute> by_thread;
};
CertificateRouting &certificate_routing() {
  static auto *routing = new CertificateRouting;
  return *routing;
}

// A thread's address can come back for a later connection's thread, so only the entry this
// connection made is dropped.
void forget_operations_thread(GThread *thread, const PcCore *core) {
  auto &r = certificate_routing();
  std::lock_guard lock(r.m);
  auto it = r.by_thread.find(thread);
  if (it != r.by_thread.end() && it->second.owner == core)
    r.by_thread.erase(it);
}

struct QbDtlsTracer {
  GstTracer parent;
};
struct QbDtlsTracerClass {
  GstTracerClass parent;
};
G_DEFINE_TYPE(QbDtlsTracer, qb_dtls_tracer, GST_TYPE_TRACER)
void qb_dtls_tracer_class_init(QbDtlsTracerClass *) {}
void qb_dtls_tracer_init(QbDtlsTracer *) {}

void on_element_new(GstTracer *, GstClockTime, GstElement *element) {
  GstElementFactory *factory = gst_element_get_factory(element);
  if (!factory ||
      g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "dtlssrtpdec") != 0)
    return;
  std::shared_ptr<PcCore> core;
  {
    auto &r = certificate_routing();
    std::lock_guard lock(r.m);
    auto it = r.by_thread.find(g_thread_self());
    if (it != r.by_thread.end())
      core = it->second.core.lock();
  }
  if (core)
    g_object_set(element, "pem", core->certificate.c_str(), nullptr);
}

void ensure_gst() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    auto *tracer = static_cast<GstTracer *>(g_object_new(qb_dtls_tracer_get_type(), nullptr));
    gst_tracing_register_hook(tracer, "element-new", G_CALLBACK(&on_element_new));
  });
}

Result<GstWebRTCSessionDescription *> to_gst(const SessionDescription &description) {
  GstSDPMessage *sdp = nullptr;
  if (gst_sdp_message_new_from_text(description.sdp.c_str(), &sdp) != GST_SDP_OK || !sdp)
    return fail("Failed to parse SDP");
  return gst_webrtc_session_description_new(
      description.type == SdpType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER,
      sdp);
}

class GstPeerConnection final : public PeerConnection {
public:
  explicit GstPeerConnection(std::shared_ptr<PcCore> core) : core_(std::move(core)) {}

  void on_local_candidate(CandidateHandler handler) override {
    std::lock_guard lock(core_->m);
    if (!core_->closed)
      core_->candidate_handler = std::move(handler);
  }
  void on_data_channel(DataChannelHandler handler) override {
    std::lock_guard lock(core_->m);
    if (!core_->closed)
      core_->data_channel_handler = std::move(handler);
  }

  void on_gone(GoneHandler handler) override {
    std::lock_guard lock(core_->m);
    if (!core_->closed)
      core_->gone_handler = std::move(handler);
  }

  rt::Async<Result<>> add_track(std::shared_ptr<VideoTrack> video) override {
    auto track = std::dynamic_pointer_cast<SampleTrack>(video);
    if (!track)
      co_return fail("Track was not made by this WebRTC stack");
    if (!iequals(track->mime_type, "video/h264"))
      co_return fail("Unsupported track codec");
    if (track->bound())
      co_return fail("Track is already added to a peer connection");
    {
      std::lock_guard lock(core_->m);
      if (core_->closed)
        co_return fail("The peer connection is closed");
      if (core_->track)
        co_return fail("The peer connection already has a video track");
      core_->track = track;
    }
    GstElement *src = gst_element_factory_make("appsrc", nullptr);
    GstElement *parse = gst_element_factory_make("h264parse", nullptr);
    GstElement *pay = gst_element_factory_make("rtph264pay", nullptr);
    if (!src || !parse || !pay) {
      for (GstElement *e : {src, parse, pay})
        if (e)
          gst_object_unref(e);
      co_return fail("Missing GStreamer elements for H.264 sending");
    }
    GstCaps *src_caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "caps",
                 src_caps, nullptr);
    gst_caps_unref(src_caps);
    g_object_set(pay, "config-interval", -1, nullptr);
    gst_bin_add_many(GST_BIN(core_->pipeline), src, parse, pay, nullptr);
    if (!gst_element_link_many(src, parse, pay, nullptr))
      co_return fail("Failed to link the H.264 sending branch");

    // The pad must exist before the offer is applied, so the offer's video section takes it.
    GstCaps *rtp_caps =
        gst_caps_from_string("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000");
    GstPadTemplate *templ =
        gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(core_->webrtc), "sink_%u");
    GstPad *sink = gst_element_request_pad(core_->webrtc, templ, "sink_0", rtp_caps);
    gst_caps_unref(rtp_caps);
    if (!sink)
      co_return fail("Failed to add the video track");
    GstWebRTCRTPTransceiver *transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    if (transceiver) {
      // Answer only a format the encoder's output conforms to.
      GstCaps *prefs =
          gst_caps_from_string("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,"
                               "packetization-mode=(string)1,profile=(string)constrained-baseline");
      g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                   "codec-preferences", prefs, nullptr);
      gst_caps_unref(prefs);
      gst_object_unref(transceiver);
    }
    GstPad *pay_src = gst_element_get_static_pad(pay, "src");
    GstPadLinkReturn linked = gst_pad_link(pay_src, sink);
    gst_object_unref(pay_src);
    gst_object_unref(sink);
    if (linked != GST_PAD_LINK_OK)
      co_return fail("Failed to link the video track");
    for (GstElement *e : {pay, parse, src})
      gst_element_sync_state_with_parent(e);
    track->bind(src, pay);
    co_return Result<>{};
  }

  rt::Async<Result<>> set_remote_description(SessionDescription description) override {
    if (description.type == SdpType::Offer)
      description.sdp = share_bundle_transport(description.sdp);
    Result<> r = co_await set_description("set-remote-description", description);
    co_return r;
  }
  rt::Async<Result<>> set_local_description(SessionDescription description) override {
    Result<> r = co_await set_description("set-local-description", description);
    co_return r;
  }

  rt::Async<Result<SessionDescription>> create_answer() override {
    if (is_closed())
      co_return fail("The peer connection is closed");
    GstElement *webrtc = core_->webrtc;
    auto emit = [webrtc](GstPromise *p) {
      g_signal_emit_by_name(webrtc, "create-answer", nullptr, p);
    };
    Reply reply = co_await await_promise(emit);
    if (reply.error)
      co_return fail(*reply.error);
    GstWebRTCSessionDescription *answer = nullptr;
    if (!reply.structure ||
        !gst_structure_get(reply.structure.get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                           &answer, nullptr) ||
        !answer)
      co_return fail("Failed to create an answer");
    gchar *text = gst_sdp_message_as_text(answer->sdp);
    SessionDescription result{SdpType::Answer,
                              with_fingerprint(text ? text : "", core_->fingerprint)};
    g_free(text);
    std::shared_ptr<SampleTrack> track;
    {
      std::lock_guard lock(core_->m);
      track = core_->track;
    }
    if (track) {
      if (auto pt = h264_payload_type(answer->sdp))
        track->negotiated(*pt);
    }
    gst_webrtc_session_description_free(answer);
    core_->watch_transport();
    co_return result;
  }

  rt::Async<Result<>> add_ice_candidate(IceCandidateInit candidate) override {
    if (is_closed())
      co_return fail("The peer connection is closed");
    std::string_view text = candidate.candidate;
    std::string_view prefix = "candidate:";
    std::string_view rest = text.starts_with(prefix) ? text.substr(prefix.size()) : text;
    // An empty candidate only marks the end of the remote candidates.
    if (rest.empty())
      co_return Result<>{};
    std::string line = "candidate:" + std::string(rest);
    g_signal_emit_by_name(core_->webrtc, "add-ice-candidate",
                          static_cast<guint>(candidate.sdp_mline_index.value_or(0)), line.c_str());
    co_return Result<>{};
  }

  rt::Async<Result<>> close() override {
    core_->shutdown();
    co_return Result<>{};
  }

private:
  bool is_closed() {
    std::lock_guard lock(core_->m);
    return core_->closed;
  }

  rt::Async<Result<>> set_description(const char *action, const SessionDescription &description) {
    if (is_closed())
      co_return fail("The peer connection is closed");
    auto desc = to_gst(description);
    if (!desc)
      co_return std::unexpected(desc.error());
    GstElement *webrtc = core_->webrtc;
    GstWebRTCSessionDescription *d = *desc;
    auto emit = [webrtc, action, d](GstPromise *p) { g_signal_emit_by_name(webrtc, action, d, p); };
    Reply reply = co_await await_promise(emit);
    gst_webrtc_session_description_free(d);
    if (reply.error)
      co_return fail(*reply.error);
    co_return Result<>{};
  }

  std::shared_ptr<PcCore> core_;
};

// A sync handler that drops a message owns it: each one left behind holds its source element, and
// so the whole pipeline.
// Candidates come from the host's own addresses and STUN; a UPnP port mapping is never needed, and
// libnice would otherwise start a UPnP search with its own context and sockets per connection.
void disable_upnp(GstElement *webrtc) {
  GObject *ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice)
    return;
  GObject *agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent"))
    g_object_get(ice, "agent", &agent, nullptr);
  if (agent) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
      g_object_set(agent, "upnp", FALSE, nullptr);
    g_object_unref(agent);
  }
  g_object_unref(ice);
}

GstBusSyncReply drop_message(GstBus *, GstMessage *message, gpointer) {
  gst_message_unref(message);
  return GST_BUS_DROP;
}

} // namespace

Result<SessionDescription> offer_from_sdp(std::string sdp) {
  ensure_gst();
  if (!sdp.starts_with("v="))
    return fail("Failed to parse SDP: not a session description");
  GstSDPMessage *message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK || !message)
    return fail("Failed to parse SDP");
  bool has_media = gst_sdp_message_medias_len(message) > 0;
  gst_sdp_message_free(message);
  if (!has_media)
    return fail("Failed to parse SDP: no media section");
  return SessionDescription{SdpType::Offer, std::move(sdp)};
}

Result<IceCandidateInit> candidate_to_init(const IceCandidate &candidate) {
  std::string_view text = candidate.line;
  if (text.starts_with("a="))
    text.remove_prefix(2);
  if (text.starts_with("candidate:"))
    text.remove_prefix(10);
  std::vector<std::string> f;
  std::istringstream in{std::string(text)};
  for (std::string token; in >> token;)
    f.push_back(token);
  if (f.size() < 8 || f[6] != "typ")
    return fail("Malformed ICE candidate");
  std::string transport = f[2];
  for (char &c : transport)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::optional<std::string> tcptype, raddr, rport;
  for (std::size_t i = 8; i + 1 < f.size(); i += 2) {
    if (f[i] == "tcptype")
      tcptype = f[i + 1];
    else if (f[i] == "raddr")
      raddr = f[i + 1];
    else if (f[i] == "rport")
      rport = f[i + 1];
  }
  std::string line = "candidate:" + f[0] + " " + f[1] + " " + transport + " " + f[3] + " " + f[4] +
                     " " + f[5] + " typ " + f[7];
  if (transport == "tcp" && tcptype)
    line += " tcptype " + *tcptype;
  if (raddr && rport)
    line += " raddr " + *raddr + " rport " + *rport;
  return IceCandidateInit{std::move(line), std::string(), 0, std::nullopt};
}

rt::Async<Result<std::shared_ptr<PeerConnection>>>
PeerConnection::create(Configuration configuration) {
  ensure_gst();
  auto certificate = make_dtls_certificate();
  if (!certificate)
    co_return std::unexpected(certificate.error());
  auto core = std::make_shared<PcCore>();
  core->certificate = std::move(*certificate);
  core->fingerprint = certificate_fingerprint(core->certificate);
  core->pipeline = gst_pipeline_new(nullptr);
  core->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!core->pipeline || !core->webrtc) {
    if (core->webrtc)
      gst_object_unref(core->webrtc);
    if (core->pipeline)
      gst_object_unref(core->pipeline);
    core->closed = true;
    co_return fail("Failed to create the WebRTC peer connection (webrtcbin missing)");
  }
  // The viewer bundles every section on one transport, so every candidate belongs to section 0.
  g_object_set(core->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  for (const auto &url : configuration.ice_servers) {
    if (url.starts_with("stun:")) {
      std::string gst_url = "stun://" + url.substr(url.starts_with("stun://") ? 7 : 5);
      g_object_set(core->webrtc, "stun-server", gst_url.c_str(), nullptr);
      break;
    }
  }
  disable_upnp(core->webrtc);
  gst_bin_add(GST_BIN(core->pipeline), core->webrtc);
  GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(core->pipeline));
  gst_bus_set_sync_handler(bus, &drop_message, nullptr, nullptr);
  gst_object_unref(bus);
  core->connect();
  if (gst_element_set_state(core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    co_return fail("Failed to start the WebRTC peer connection");
  // Any operation answers on webrtcbin's own thread; remember it for the certificate hook.
  GstElement *webrtc = core->webrtc;
  auto ask = [webrtc](GstPromise *p) {
    g_signal_emit_by_name(webrtc, "get-stats", static_cast<GstPad *>(nullptr), p);
  };
  Reply stats = co_await await_promise(ask);
  if (!stats.thread)
    co_return fail("The WebRTC peer connection did not start");
  core->operations_thread = stats.thread;
  {
    auto &r = certificate_routing();
    std::lock_guard lock(r.m);
    r.by_thread[stats.thread] = CertificateRoute{core.get(), core};
  }
  std::shared_ptr<PeerConnection> pc = std::make_shared<GstPeerConnection>(core);
  co_return pc;
}

std::shared_ptr<VideoTrack> make_sample_track(std::string mime_type, std::string track_id,
                                              std::string stream_id) {
  ensure_gst();
  return std::make_shared<SampleTrack>(std::move(mime_type), std::move(track_id),
                                       std::move(stream_id));
}

} // namespace qb::rtc
