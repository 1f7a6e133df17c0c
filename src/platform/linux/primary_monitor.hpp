#pragma once
// The primary monitor's rectangle on an X screen, shared by the capturer and the input simulator
// so that the picture and the pointer agree on where it is.
#include <X11/Xlib.h>

namespace qb {

struct MonitorRect {
  int x = 0, y = 0;
  int width = 0, height = 0;
};

// RandR's primary monitor where there is one, else the whole X screen; always inside the screen.
MonitorRect primary_monitor_rect(Display *dpy, int screen);

} // namespace qb
