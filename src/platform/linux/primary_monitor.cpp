/*
 * Finds the primary monitor's rectangle through RandR's monitor list, falling back to the whole X
 * screen when RandR is missing, older than 1.5, returns no list or has no usable primary.
 */
#include "platform/linux/primary_monitor.hpp"

#include <X11/extensions/Xrandr.h>

#include <algorithm>

namespace qb {

MonitorRect primary_monitor_rect(Display *dpy, int screen) {
  MonitorRect whole{0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)};
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // XRRGetMonitors needs RandR 1.5.
  if (!XRRQueryExtension(dpy, &event_base, &error_base) || !XRRQueryVersion(dpy, &major, &minor) ||
      major < 1 || (major == 1 && minor < 5))
    return whole;
  int count = 0;
  XRRMonitorInfo *monitors = XRRGetMonitors(dpy, RootWindow(dpy, screen), True, &count);
  if (!monitors)
    return whole;
  MonitorRect result = whole;
  for (int i = 0; i < count; ++i) {
    if (!monitors[i].primary)
      continue;
    // Clamped to the screen: a monitor at x = -100, 1920 wide, on a 3840-wide screen gives x0 = 0,
    // x1 = 1820.
    int x0 = std::clamp(monitors[i].x, 0, whole.width);
    int y0 = std::clamp(monitors[i].y, 0, whole.height);
    int x1 = std::clamp(monitors[i].x + monitors[i].width, 0, whole.width);
    int y1 = std::clamp(monitors[i].y + monitors[i].height, 0, whole.height);
    // A primary lying wholly off the screen leaves the whole screen.
    if (x1 > x0 && y1 > y0)
      result = {x0, y0, x1 - x0, y1 - y0};
    break;
  }
  XRRFreeMonitors(monitors);
  return result;
}

} // namespace qb
