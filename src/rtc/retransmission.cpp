// webrtcbin makes one rtprtxsend per transport, with a history of 500 packets; the history here is
// counted in time, so that it holds the same span at any packet size.
#include "rtc/retransmission.hpp"

#include <string_view>

namespace qb::rtc::detail {
namespace {

void set_history(GstElement *element) {
  GstElementFactory *factory = gst_element_get_factory(element);
  if (!factory || std::string_view(GST_OBJECT_NAME(factory)) != "rtprtxsend")
    return;
  g_object_set(element, "max-size-time", static_cast<guint>(RETRANSMISSION_HISTORY.count()),
               "max-size-packets", RETRANSMISSION_HISTORY_PACKETS, nullptr);
}

// The RTX sender comes inside a bin of its own, which is what is added to the session.
void on_element_added(GstBin *, GstBin *, GstElement *element, gpointer) {
  set_history(element);
  if (!GST_IS_BIN(element))
    return;
  GstIterator *it = gst_bin_iterate_recurse(GST_BIN(element));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    set_history(GST_ELEMENT(g_value_get_object(&item)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

} // namespace

void answer_negative_acknowledgements(GstWebRTCRTPTransceiver *transceiver) {
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(transceiver), "do-nack"))
    g_object_set(transceiver, "do-nack", TRUE, nullptr);
}

void name_video_ssrc(GstCaps *preferences, GstElement *payloader) {
  guint ssrc = 0;
  while (ssrc == 0)
    ssrc = g_random_int();
  gst_caps_set_simple(preferences, "ssrc", G_TYPE_UINT, ssrc, nullptr);
  g_object_set(payloader, "ssrc", ssrc, nullptr);
}

void keep_retransmission_history(GstElement *webrtc) {
  g_signal_connect(webrtc, "deep-element-added", G_CALLBACK(&on_element_added), nullptr);
}

} // namespace qb::rtc::detail
