// qb-e2e-xprobe: the X client that the end-to-end test runs on the host's display, so the test
// sees the host's screen and input from the desktop's side, as a user's program would.
//
//   qb-e2e-xprobe pattern [MS]     full-screen colour grid; prints "ready" once it is on screen;
//                                  with MS, paints the same grid again every MS milliseconds
//   qb-e2e-xprobe text             full-screen field that takes the keyboard focus; prints one
//                                  JSON line per key or button event
//   qb-e2e-xprobe counter LOG [S]  full-screen moving stripes with a frame counter drawn as blocks,
//                                  a new value every 1/60 s; appends "value monotonic_ms" to LOG,
//                                  stamped on CLOCK_MONOTONIC before the value is drawn; S stripes
//                                  (0: counter alone)
//   qb-e2e-xprobe pointer          prints "x y" of the pointer
//   qb-e2e-xprobe keys             prints the keycodes held down, one line, space separated
//   qb-e2e-xprobe close TITLE      asks the windows of that title to close, as a window manager
//                                  would; prints how many
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

// The grid drawn by "pattern" and checked by the test: 4 columns x 2 rows over the screen.
constexpr unsigned long kGrid[8] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00,
                                    0x00ffff, 0xff00ff, 0xffffff, 0x000000};

// Counter layout, shared with the page-side decoder in tests/e2e/viewer_probe.mjs.
constexpr int kBits = 16;
constexpr int kBlock = 64;
constexpr int kCounterX = 0, kCounterY = 0;

volatile std::sig_atomic_t stop = 0;
void on_signal(int) { stop = 1; }

// CLOCK_MONOTONIC, the clock the benchmark maps the viewer's frame times onto.
double monotonic_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

struct Display_ {
  Display *dpy = nullptr;
  int screen = 0;
  int width = 0, height = 0;
  Window root = 0;
};

Display_ open_display() {
  Display_ d;
  d.dpy = XOpenDisplay(nullptr);
  if (!d.dpy) {
    std::fprintf(stderr, "xprobe: cannot open display\n");
    std::exit(2);
  }
  d.screen = DefaultScreen(d.dpy);
  d.width = DisplayWidth(d.dpy, d.screen);
  d.height = DisplayHeight(d.dpy, d.screen);
  d.root = RootWindow(d.dpy, d.screen);
  return d;
}

// Override-redirect keeps the window above every other one on a display without a window manager.
Window full_screen(const Display_ &d, long events, bool override_redirect) {
  XSetWindowAttributes a{};
  a.override_redirect = override_redirect;
  a.background_pixel = WhitePixel(d.dpy, d.screen);
  a.event_mask = events | ExposureMask | StructureNotifyMask;
  Window w = XCreateWindow(d.dpy, d.root, 0, 0, d.width, d.height, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XMapRaised(d.dpy, w);
  for (XEvent e;;) {
    XNextEvent(d.dpy, &e);
    if (e.type == MapNotify && e.xmap.window == w)
      break;
  }
  return w;
}

void fill(const Display_ &d, Window w, GC gc, unsigned long rgb, int x, int y, int wd, int ht) {
  XSetForeground(d.dpy, gc, rgb);
  XFillRectangle(d.dpy, w, gc, x, y, wd, ht);
}

void draw_grid(const Display_ &d, Window w, GC gc) {
  int cw = d.width / 4, ch = d.height / 2;
  for (int i = 0; i < 8; ++i)
    fill(d, w, gc, kGrid[i], (i % 4) * cw, (i / 4) * ch, cw, ch);
}

int run_pattern(int repaint_ms) {
  auto d = open_display();
  Window w = full_screen(d, 0, true);
  GC gc = XCreateGC(d.dpy, w, 0, nullptr);
  draw_grid(d, w, gc);
  XSync(d.dpy, False);
  std::printf("ready\n");
  std::fflush(stdout);
  auto next = std::chrono::steady_clock::now();
  while (!stop) {
    while (XPending(d.dpy)) {
      XEvent e;
      XNextEvent(d.dpy, &e);
      if (e.type == Expose)
        draw_grid(d, w, gc);
    }
    if (repaint_ms > 0 && std::chrono::steady_clock::now() >= next) {
      draw_grid(d, w, gc);
      next += std::chrono::milliseconds(repaint_ms);
    }
    XSync(d.dpy, False);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(repaint_ms > 0 ? std::min(repaint_ms, 50) : 50));
  }
  return 0;
}

std::string utf8(unsigned cp) {
  std::string s;
  if (cp < 0x80) {
    s += char(cp);
  } else if (cp < 0x800) {
    s += char(0xc0 | (cp >> 6));
    s += char(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    s += char(0xe0 | (cp >> 12));
    s += char(0x80 | ((cp >> 6) & 0x3f));
    s += char(0x80 | (cp & 0x3f));
  } else {
    s += char(0xf0 | (cp >> 18));
    s += char(0x80 | ((cp >> 12) & 0x3f));
    s += char(0x80 | ((cp >> 6) & 0x3f));
    s += char(0x80 | (cp & 0x3f));
  }
  return s;
}

// The character a keysym types: Latin-1 keysyms are their code point, 0x01xxxxxx are Unicode.
std::string keysym_text(KeySym sym) {
  if (sym >= 0x20 && sym <= 0x7e)
    return std::string(1, char(sym));
  if (sym >= 0xa0 && sym <= 0xff)
    return utf8(unsigned(sym));
  if ((sym & 0xff000000) == 0x01000000)
    return utf8(unsigned(sym & 0x00ffffff));
  if (sym == XK_Return)
    return "\n";
  return {};
}

std::string json_text(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\')
      out += '\\', out += char(c);
    else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else
      out += char(c);
  }
  return out + "\"";
}

int run_text() {
  auto d = open_display();
  Window w =
      full_screen(d, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask, true);
  XSetInputFocus(d.dpy, w, RevertToPointerRoot, CurrentTime);
  XSync(d.dpy, False);
  std::printf("{\"ev\":\"ready\"}\n");
  std::fflush(stdout);
  while (!stop) {
    while (XPending(d.dpy)) {
      XEvent e;
      XNextEvent(d.dpy, &e);
      // The host's input side borrows a spare keycode for characters missing from the map.
      if (e.type == MappingNotify)
        XRefreshKeyboardMapping(&e.xmapping);
      if (e.type == KeyPress || e.type == KeyRelease) {
        // The level that the key's state selects, as a text field would read it.
        char buf[32];
        KeySym sym = NoSymbol;
        XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
        const char *name = XKeysymToString(sym);
        std::printf("{\"ev\":\"%s\",\"keycode\":%u,\"keysym\":%s,\"text\":%s}\n",
                    e.type == KeyPress ? "keydown" : "keyup", e.xkey.keycode,
                    json_text(name ? name : "").c_str(), json_text(keysym_text(sym)).c_str());
      } else if (e.type == ButtonPress || e.type == ButtonRelease) {
        std::printf("{\"ev\":\"%s\",\"button\":%u,\"x\":%d,\"y\":%d}\n",
                    e.type == ButtonPress ? "buttondown" : "buttonup", e.xbutton.button,
                    e.xbutton.x_root, e.xbutton.y_root);
      }
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

void draw_counter(const Display_ &d, Window w, GC gc, unsigned value) {
  // Row one: the bits, most significant first; row two: their complement, so a frame caught
  // half-drawn or smeared by the encoder never decodes to a wrong value.
  for (int i = 0; i < kBits; ++i) {
    bool bit = (value >> (kBits - 1 - i)) & 1;
    fill(d, w, gc, bit ? 0xffffff : 0x000000, kCounterX + i * kBlock, kCounterY, kBlock, kBlock);
    fill(d, w, gc, bit ? 0x000000 : 0xffffff, kCounterX + i * kBlock, kCounterY + kBlock, kBlock,
         kBlock);
  }
}

void draw_stripes(const Display_ &d, Window w, GC gc, int count, unsigned frame) {
  if (count <= 0)
    return;
  int top = kCounterY + 2 * kBlock;
  int sw = (d.width + count - 1) / count;
  int shift = int(frame * 7) % sw;
  for (int i = -1; i < count; ++i) {
    unsigned long c = kGrid[(unsigned(i + 1) + frame / 30) % 6];
    fill(d, w, gc, c, i * sw + shift, top, sw, d.height - top);
  }
}

// Covers the screen in grey and says it is ready; then, until stopped, once every `period`:
// drains the events, calls draw(display, window, gc, frame), waits until the server has it all and
// calls shown(frame, the monotonic time in ms taken just before drawing).
template <class Draw, class Shown>
void animate_on_grey(std::chrono::microseconds period, Draw draw, Shown shown) {
  auto d = open_display();
  Window w = full_screen(d, 0, true);
  GC gc = XCreateGC(d.dpy, w, 0, nullptr);
  fill(d, w, gc, 0x808080, 0, 0, d.width, d.height);
  XSync(d.dpy, False);
  std::printf("ready\n");
  std::fflush(stdout);
  auto next = std::chrono::steady_clock::now();
  for (unsigned frame = 1; !stop; ++frame) {
    while (XPending(d.dpy)) {
      XEvent e;
      XNextEvent(d.dpy, &e);
    }
    // Stamped before drawing: the time the change starts, so all of the way to the viewer's
    // screen (the X server included) counts.
    const double drawn_at = monotonic_ms();
    draw(d, w, gc, frame);
    XSync(d.dpy, False);
    shown(frame, drawn_at);
    next += period;
    std::this_thread::sleep_until(next);
  }
}

int run_counter(const char *log_path, int stripes) {
  std::FILE *log = std::fopen(log_path, "a");
  if (!log) {
    std::fprintf(stderr, "xprobe: cannot open %s\n", log_path);
    return 2;
  }
  animate_on_grey(
      std::chrono::microseconds(16667),
      [&](const Display_ &d, Window w, GC gc, unsigned frame) {
        draw_stripes(d, w, gc, stripes, frame);
        draw_counter(d, w, gc, frame & 0xffff);
      },
      [&](unsigned frame, double drawn_at) {
        std::fprintf(log, "%u %.3f\n", frame & 0xffff, drawn_at);
        std::fflush(log);
      });
  std::fclose(log);
  return 0;
}

// A typical desktop: a still background with one 640x480 window whose content changes 30 times a
// second (moving stripes), as a video or an animation in an application window.
int run_window() {
  const int ww = 640, wh = 480, sw = 80;
  animate_on_grey(
      std::chrono::microseconds(33333),
      [&](const Display_ &d, Window w, GC gc, unsigned frame) {
        const int wx = (d.width - ww) / 3, wy = (d.height - wh) / 3;
        int shift = int(frame * 7) % sw;
        for (int i = -1; i < ww / sw; ++i) {
          int x0 = std::max(0, i * sw + shift), x1 = std::min(ww, (i + 1) * sw + shift);
          if (x1 > x0)
            fill(d, w, gc, kGrid[(unsigned(i + 1) + frame / 30) % 6], wx + x0, wy, x1 - x0, wh);
        }
      },
      [](unsigned, double) {});
  return 0;
}

int run_pointer() {
  auto d = open_display();
  Window r, c;
  int rx, ry, wx, wy;
  unsigned mask;
  XQueryPointer(d.dpy, d.root, &r, &c, &rx, &ry, &wx, &wy, &mask);
  std::printf("%d %d\n", rx, ry);
  XCloseDisplay(d.dpy);
  return 0;
}

int run_keys() {
  auto d = open_display();
  char map[32];
  XQueryKeymap(d.dpy, map);
  std::string out;
  for (int code = 0; code < 256; ++code)
    if (map[code / 8] & (1 << (code % 8)))
      out += (out.empty() ? "" : " ") + std::to_string(code);
  std::printf("%s\n", out.c_str());
  XCloseDisplay(d.dpy);
  return 0;
}

XErrorHandler default_error_handler = nullptr;

// Windows come and go while the tree is walked (a page's helper windows, tooltips): one that is
// gone by the time it is asked about is skipped, not an error.
int skip_gone_windows(Display *dpy, XErrorEvent *error) {
  if (error->error_code == BadWindow)
    return 0;
  return default_error_handler(dpy, error);
}

// Asks every window titled `title` to close, as a window manager's close button does (the
// WM_DELETE_WINDOW protocol); prints how many were asked.
int run_close(const std::string &title) {
  auto d = open_display();
  default_error_handler = XSetErrorHandler(&skip_gone_windows);
  Atom protocols = XInternAtom(d.dpy, "WM_PROTOCOLS", False);
  Atom delete_window = XInternAtom(d.dpy, "WM_DELETE_WINDOW", False);
  int asked = 0;
  std::vector<Window> todo{d.root};
  while (!todo.empty()) {
    Window w = todo.back();
    todo.pop_back();
    char *name = nullptr;
    if (w != d.root && XFetchName(d.dpy, w, &name) && name) {
      bool match = title == name;
      XFree(name);
      if (match) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = protocols;
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(delete_window);
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d.dpy, w, False, NoEventMask, &e);
        ++asked;
      }
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d.dpy, w, &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n; ++i)
        todo.push_back(children[i]);
      if (children)
        XFree(children);
    }
  }
  XSync(d.dpy, False);
  std::printf("%d\n", asked);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "pattern")
    return run_pattern(argc > 2 ? std::atoi(argv[2]) : 0);
  if (mode == "text")
    return run_text();
  if (mode == "counter" && argc > 2)
    return run_counter(argv[2], argc > 3 ? std::atoi(argv[3]) : 24);
  if (mode == "window")
    return run_window();
  if (mode == "pointer")
    return run_pointer();
  if (mode == "keys")
    return run_keys();
  if (mode == "close" && argc > 2)
    return run_close(argv[2]);
  std::fprintf(stderr,
               "usage: qb-e2e-xprobe pattern [MS]|text|counter LOG [STRIPES]|window|pointer|"
               "keys|close TITLE\n");
  return 2;
}
