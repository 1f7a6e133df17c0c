// Preloaded into a test program: every start of an SCTP decoder's stream task first waits 20 ms.
// That widens the moment between a new stream's pad being added and its task starting, where a
// stop of the decoder must not slip in; the wait injects the fault, it synchronises nothing.
#include <dlfcn.h>
#include <gst/gst.h>

gboolean gst_pad_start_task(GstPad *pad, GstTaskFunction func, gpointer user_data,
                            GDestroyNotify notify) {
  using Start = gboolean (*)(GstPad *, GstTaskFunction, gpointer, GDestroyNotify);
  static const auto real = reinterpret_cast<Start>(dlsym(RTLD_NEXT, "gst_pad_start_task"));
  if (GstObject *parent = gst_pad_get_parent(pad)) {
    if (g_str_has_prefix(GST_OBJECT_NAME(parent), "sctpdec") &&
        g_str_has_prefix(GST_OBJECT_NAME(pad), "src_"))
      g_usleep(20000);
    gst_object_unref(parent);
  }
  return real(pad, func, user_data, notify);
}
