// The link watch: ICE's own verdict with a grace period, and the silence rule for what ICE misses.
#include "rtc/link_watch.hpp"

namespace qb::rtc::detail {

namespace {

// How often a connected link is checked for packets from the viewer.
constexpr std::chrono::seconds SILENCE_CHECK_INTERVAL{1};

} // namespace

LinkWatch::LinkWatch(GstElement *webrtc, GstElement *pipeline, std::shared_ptr<Inbound> inbound,
                     std::chrono::steady_clock::duration grace, LostHandler on_lost)
    : webrtc_(webrtc), pipeline_(pipeline), inbound_(std::move(inbound)), grace_(grace),
      on_lost_(std::move(on_lost)) {}

LinkWatch::~LinkWatch() { stop(); }

void LinkWatch::start() {
  ice_signal_ = connect_weak(webrtc_, "notify::ice-connection-state", &on_ice_connection_state,
                             weak_from_this());
}

void LinkWatch::stop() {
  {
    std::lock_guard lock(m_);
    if (stopped_)
      return;
    stopped_ = true;
    if (disconnect_timer_)
      disconnect_timer_->cancel();
    disconnect_timer_.reset();
    if (silence_timer_)
      silence_timer_->cancel();
    silence_timer_.reset();
  }
  if (ice_signal_)
    g_signal_handler_disconnect(webrtc_, std::exchange(ice_signal_, 0));
}

// A disconnected ICE link may come back by itself; only one that stays down means the viewer
// is gone.
void LinkWatch::on_ice_connection_state(GstElement *element, GParamSpec *, gpointer data) {
  GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(element, "ice-connection-state", &state, nullptr);
  std::weak_ptr<LinkWatch> weak = *static_cast<std::weak_ptr<LinkWatch> *>(data);
  auto self = weak.lock();
  if (!self)
    return;
  // In order: a disconnect and its recovery must not be seen the other way round.
  asio::post(self->state_serial_, [weak, state] {
    if (auto self = weak.lock())
      self->ice_state_changed(state);
  });
}

void LinkWatch::ice_state_changed(GstWebRTCICEConnectionState state) {
  std::lock_guard lock(m_);
  if (stopped_)
    return;
  if (state == GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED) {
    if (disconnect_timer_)
      return;
    disconnect_timer_ = std::make_shared<asio::steady_timer>(rt::executor());
    disconnect_timer_->expires_after(grace_);
    std::weak_ptr<LinkWatch> weak = weak_from_this();
    disconnect_timer_->async_wait([weak, timer = disconnect_timer_](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self)
        return;
      {
        std::lock_guard lock(self->m_);
        if (self->disconnect_timer_ != timer)
          return;
      }
      self->lost();
    });
  } else if (disconnect_timer_) {
    disconnect_timer_->cancel();
    disconnect_timer_.reset();
  }
}

// libnice never reports a chosen pair as disconnected, and without consent freshness it never
// declares it failed either: a viewer whose link went dead without a close would keep its
// session for ever. A viewer that receives our video sends RTCP reports about once a second,
// so a link that stays silent for the grace period is one whose viewer is gone. While the
// host's own handlers are behind, the receive path may be held back on purpose, so the link
// looks silent then although the viewer is sending: the clock starts again after each step
// the handlers take and while they have anything left to take.
void LinkWatch::watch_silence() {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(m_);
    if (stopped_ || silence_timer_)
      return;
    silence_timer_ = std::make_shared<asio::steady_timer>(rt::executor());
    timer = silence_timer_;
  }
  count_inbound_packets();
  silence_tick(timer, {}, std::chrono::steady_clock::now());
}

// Counts what the ICE transport hands up (DTLS, SRTP, SRTCP; libnice keeps STUN to itself). A
// pipeline that changes while it is walked is walked again, so each pad is marked once it counts.
void LinkWatch::count_inbound_packets() {
  static const GQuark counted = g_quark_from_static_string("qb-link-watch-counted");
  for_each_element(GST_BIN(pipeline_), [this](GstElement *element) {
    GstElementFactory *factory = gst_element_get_factory(element);
    if (!factory || g_strcmp0(GST_OBJECT_NAME(factory), "nicesrc") != 0)
      return;
    GstPad *pad = gst_element_get_static_pad(element, "src");
    if (!pad)
      return;
    if (!g_object_get_qdata(G_OBJECT(pad), counted)) {
      g_object_set_qdata(G_OBJECT(pad), counted, GINT_TO_POINTER(1));
      gst_pad_add_probe(
          pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
          [](GstPad *, GstPadProbeInfo *, gpointer data) {
            (*static_cast<std::shared_ptr<std::atomic<std::uint64_t>> *>(data))
                ->fetch_add(1, std::memory_order_relaxed);
            return GST_PAD_PROBE_OK;
          },
          new std::shared_ptr<std::atomic<std::uint64_t>>(inbound_packets_),
          [](gpointer data) {
            delete static_cast<std::shared_ptr<std::atomic<std::uint64_t>> *>(data);
          });
    }
    gst_object_unref(pad);
  });
}

void LinkWatch::silence_tick(std::shared_ptr<asio::steady_timer> timer, Heard seen,
                             std::chrono::steady_clock::time_point heard) {
  auto now = std::chrono::steady_clock::now();
  Heard count{inbound_packets_->load(std::memory_order_relaxed), inbound_->progress()};
  if (count != seen || inbound_->behind()) {
    seen = count;
    heard = now;
  } else if (now - heard >= grace_) {
    lost();
    return;
  }
  timer->expires_after(SILENCE_CHECK_INTERVAL);
  std::weak_ptr<LinkWatch> weak = weak_from_this();
  timer->async_wait([weak, timer, seen, heard](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self)
      return;
    {
      std::lock_guard lock(self->m_);
      if (self->stopped_)
        return;
    }
    self->silence_tick(timer, seen, heard);
  });
}

void LinkWatch::lost() {
  {
    std::lock_guard lock(m_);
    if (stopped_)
      return;
  }
  if (on_lost_)
    on_lost_();
}

} // namespace qb::rtc::detail
