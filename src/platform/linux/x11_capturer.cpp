// Capture of the primary monitor from the X server of $DISPLAY: MIT-SHM for the pixels, DAMAGE to
// learn whether anything changed since the last capture.
#include "core/console.hpp"
#include "platform/desktop_capturer.hpp"
#include "platform/linux/primary_monitor.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace qb {
namespace {

constexpr std::chrono::milliseconds CAPTURE_WAIT{10};

// Xlib's default error handlers end the process. Errors on our own connections are recorded
// instead and turned into error values by the call that caused them; other connections keep
// whatever handlers they had.
class XErrorTrap {
public:
  static XErrorTrap &instance() {
    static XErrorTrap *trap = new XErrorTrap(); // never destroyed: Xlib keeps the handler
    return *trap;
  }

  void watch(Display *dpy) {
    std::lock_guard lock(m_);
    errors_[dpy] = {};
  }
  void forget(Display *dpy) {
    std::lock_guard lock(m_);
    errors_.erase(dpy);
  }
  // The first error recorded on `dpy` since the last call, as its X error text; empty if none.
  std::string take(Display *dpy) {
    std::lock_guard lock(m_);
    auto it = errors_.find(dpy);
    if (it == errors_.end())
      return {};
    return std::exchange(it->second, {});
  }

private:
  XErrorTrap() {
    previous_ = XSetErrorHandler(&XErrorTrap::handle);
    previous_io_ = XSetIOErrorHandler(&XErrorTrap::handle_io);
  }

  // A lost connection of ours goes on to the connection's exit handler, which marks the capturer
  // lost instead of ending the process.
  static int handle_io(Display *dpy) {
    auto &self = instance();
    {
      std::lock_guard lock(self.m_);
      if (self.errors_.count(dpy))
        return 0;
    }
    return self.previous_io_ ? self.previous_io_(dpy) : 0;
  }

  static int handle(Display *dpy, XErrorEvent *ev) {
    auto &self = instance();
    {
      std::lock_guard lock(self.m_);
      auto it = self.errors_.find(dpy);
      if (it != self.errors_.end()) {
        if (it->second.empty()) {
          char text[256] = {};
          XGetErrorText(dpy, ev->error_code, text, sizeof text);
          it->second = std::string(text) + " (request " + std::to_string(ev->request_code) + "." +
                       std::to_string(ev->minor_code) + ")";
        }
        return 0;
      }
    }
    return self.previous_ ? self.previous_(dpy, ev) : 0;
  }

  std::mutex m_;
  std::map<Display *, std::string> errors_;
  XErrorHandler previous_ = nullptr;
  XIOErrorHandler previous_io_ = nullptr;
};

bool intersects(const XRectangle &a, const MonitorRect &b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

class X11Capturer final : public DesktopCapturer {
public:
  ~X11Capturer() override {
    if (lost_) {
      // Nothing can be sent any more; only local resources are freed.
      XErrorTrap::instance().forget(dpy_);
      XCloseDisplay(dpy_);
      if (image_)
        XDestroyImage(image_);
      if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char *>(-1))
        shmdt(shm_.shmaddr);
      return;
    }
    if (damage_)
      XDamageDestroy(dpy_, damage_);
    if (region_)
      XFixesDestroyRegion(dpy_, region_);
    if (attached_)
      XShmDetach(dpy_, &shm_);
    if (image_)
      XDestroyImage(image_); // frees only the header: the pixels are the segment's
    if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char *>(-1))
      shmdt(shm_.shmaddr);
    if (shm_.shmid >= 0 && !removed_)
      shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (dpy_) {
      XSync(dpy_, False);
      XErrorTrap::instance().forget(dpy_);
      XCloseDisplay(dpy_);
    }
  }

  static Result<std::unique_ptr<DesktopCapturer>> create() {
    auto &trap = XErrorTrap::instance();
    const char *name = std::getenv("DISPLAY");
    if (!name || !*name)
      return fail("No X display: DISPLAY is not set");
    std::unique_ptr<X11Capturer> c(new X11Capturer());
    c->dpy_ = XOpenDisplay(name);
    if (!c->dpy_)
      return fail(std::string("Failed to open X display ") + name);
    trap.watch(c->dpy_);
    Display *dpy = c->dpy_;
    // Xlib ends the process when the server goes away; this capturer reports an error instead,
    // like any other capture failure, and stops using the connection.
    XSetIOErrorExitHandler(
        dpy, [](Display *, void *self) { static_cast<X11Capturer *>(self)->lost_ = true; },
        c.get());

    int shm_major = 0, shm_minor = 0;
    Bool pixmaps = False;
    if (!XShmQueryExtension(dpy) || !XShmQueryVersion(dpy, &shm_major, &shm_minor, &pixmaps))
      return fail("X display " + std::string(name) + " has no MIT-SHM extension");
    int damage_error = 0, fixes_event = 0, fixes_error = 0, major = 0, minor = 0;
    if (!XDamageQueryExtension(dpy, &c->damage_event_, &damage_error) ||
        !XDamageQueryVersion(dpy, &major, &minor))
      return fail("X display " + std::string(name) + " has no DAMAGE extension");
    major = 5, minor = 0; // XFixes wants the client's version before any other request
    if (!XFixesQueryExtension(dpy, &fixes_event, &fixes_error) ||
        !XFixesQueryVersion(dpy, &major, &minor) || major < 2)
      return fail("X display " + std::string(name) + " has no XFIXES extension");

    int screen = DefaultScreen(dpy);
    c->root_ = RootWindow(dpy, screen);
    Visual *visual = DefaultVisual(dpy, screen);
    int depth = DefaultDepth(dpy, screen);
    if (visual->c_class != TrueColor || depth != 24 || visual->red_mask != 0xff0000 ||
        visual->green_mask != 0xff00 || visual->blue_mask != 0xff)
      return fail("Unsupported X screen format (depth " + std::to_string(depth) +
                  "): need 24-bit TrueColor");

    // Odd sizes are cropped to even: the colour conversion and the encoder need even sizes.
    c->rect_ = primary_monitor_rect(dpy, screen);
    c->rect_.width &= ~1;
    c->rect_.height &= ~1;
    if (c->rect_.width <= 0 || c->rect_.height <= 0)
      return fail("Primary monitor is too small to capture");

    c->image_ = XShmCreateImage(dpy, visual, depth, ZPixmap, nullptr, &c->shm_, c->rect_.width,
                                c->rect_.height);
    if (!c->image_)
      return fail("Failed to create the MIT-SHM image");
    if (c->image_->bits_per_pixel != 32 || c->image_->byte_order != LSBFirst ||
        c->image_->bytes_per_line < c->rect_.width * 4)
      return fail("Unsupported X image format: need 32-bit B, G, R, X pixels");
    c->shm_.shmid = shmget(IPC_PRIVATE, std::size_t(c->image_->bytes_per_line) * c->image_->height,
                           IPC_CREAT | 0600);
    if (c->shm_.shmid < 0)
      return fail(std::string("Failed to create shared memory: ") + std::strerror(errno));
    c->shm_.shmaddr = static_cast<char *>(shmat(c->shm_.shmid, nullptr, 0));
    if (c->shm_.shmaddr == reinterpret_cast<char *>(-1))
      return fail(std::string("Failed to map shared memory: ") + std::strerror(errno));
    c->image_->data = c->shm_.shmaddr;
    c->shm_.readOnly = False;
    XShmAttach(dpy, &c->shm_);
    XSync(dpy, False);
    // Marked for removal now, so the segment goes away with the last detach even after a crash.
    shmctl(c->shm_.shmid, IPC_RMID, nullptr);
    c->removed_ = true;
    if (auto err = trap.take(dpy); !err.empty())
      return fail("MIT-SHM is not usable on X display " + std::string(name) + ": " + err);
    c->attached_ = true;

    c->damage_ = XDamageCreate(dpy, c->root_, XDamageReportNonEmpty);
    c->region_ = XFixesCreateRegion(dpy, nullptr, 0);
    XSync(dpy, False);
    if (auto err = trap.take(dpy); !err.empty())
      return fail("Failed to watch X display " + std::string(name) + " for changes: " + err);

    console_line("Successfully initialized " + std::string(desktop_capturer_name()) +
                 " capture on primary monitor (" + std::to_string(c->rect_.width) + "x" +
                 std::to_string(c->rect_.height) + ")!");
    return std::unique_ptr<DesktopCapturer>(std::move(c));
  }

  std::uint32_t width() const override { return rect_.width; }
  std::uint32_t height() const override { return rect_.height; }

  Result<std::vector<std::uint8_t>> capture_frame() override {
    auto view = capture_view();
    if (!view)
      return std::unexpected(view.error());
    if (view->unchanged())
      return std::vector<std::uint8_t>{};
    // Rows of the shared image may be padded; only width x 4 bytes of each are the picture. The
    // frame is filled by copying alone (no zeroing first).
    const std::size_t row = std::size_t(rect_.width) * 4;
    std::vector<std::uint8_t> frame;
    if (view->stride == row) {
      frame.assign(view->pixels, view->pixels + row * rect_.height);
    } else {
      frame.reserve(row * rect_.height);
      for (int r = 0; r < rect_.height; ++r) {
        const auto *line = view->pixels + std::size_t(r) * view->stride;
        frame.insert(frame.end(), line, line + row);
      }
    }
    return frame;
  }

  // The shared image holds the whole monitor at all times; a capture fetches only the rows the
  // damage since the last one touched, so those are the rows that changed.
  Result<CapturedView> capture_view() override {
    if (lost_)
      return fail("Connection to the X display was lost");
    if (first_) {
      // The first capture always delivers an image: the viewer needs a picture to start with.
      auto changed = take_damage();
      if (!changed)
        return std::unexpected(changed.error());
      first_ = false;
      return grab({0, rect_.height});
    }
    auto deadline = std::chrono::steady_clock::now() + CAPTURE_WAIT;
    for (;;) {
      auto changed = take_damage();
      if (!changed)
        return std::unexpected(changed.error());
      if (changed->second > changed->first)
        return grab(*changed);
      // The region is empty now, so the next change sends a fresh notify.
      auto waited = wait_for_notify(deadline);
      if (!waited)
        return std::unexpected(waited.error());
      if (!*waited)
        return view(0, 0);
    }
  }

private:
  X11Capturer() { shm_.shmid = -1; }

  // Moves the accumulated damage into region_ and gives the rows of the monitor it touches, as
  // [top, bottom) rounded out to even rows; empty when it misses the monitor.
  Result<std::pair<int, int>> take_damage() {
    drain_events();
    XDamageSubtract(dpy_, damage_, None, region_);
    int count = 0;
    XRectangle *rects = XFixesFetchRegion(dpy_, region_, &count);
    if (lost_) {
      if (rects)
        XFree(rects);
      return fail("Connection to the X display was lost");
    }
    if (auto err = XErrorTrap::instance().take(dpy_); !err.empty()) {
      if (rects)
        XFree(rects);
      return fail("X damage query failed: " + err);
    }
    int top = rect_.height, bottom = 0;
    for (int i = 0; i < count; ++i) {
      if (!intersects(rects[i], rect_))
        continue;
      top = std::min(top, std::max(0, rects[i].y - rect_.y));
      bottom =
          std::max(bottom, std::min<int>(rect_.height, rects[i].y + rects[i].height - rect_.y));
    }
    if (rects)
      XFree(rects);
    if (top >= bottom)
      return std::pair{0, 0};
    // A failed fetch lost its damage: the next one takes the whole monitor.
    if (refetch_all_)
      return std::pair{0, rect_.height};
    return std::pair{top & ~1, std::min(rect_.height, (bottom + 1) & ~1)};
  }

  // Drops queued events; returns true when a damage notify was among them.
  bool drain_events() {
    bool notified = false;
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == damage_event_ + XDamageNotify)
        notified = true;
    }
    return notified;
  }

  // Waits for a damage notify until `deadline`; false on time-out.
  Result<bool> wait_for_notify(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (drain_events())
        return true;
      if (lost_)
        return fail("Connection to the X display was lost");
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return false;
      pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
      int n = poll(&pfd, 1, static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR)
        return fail(std::string("Waiting for the X display failed: ") + std::strerror(errno));
      if (n > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)))
        return fail("Connection to the X display was lost");
    }
  }

  CapturedView view(int top, int bottom) const {
    return {reinterpret_cast<const std::uint8_t *>(shm_.shmaddr),
            std::size_t(image_->bytes_per_line), std::uint32_t(top), std::uint32_t(bottom)};
  }

  // Fetches rows [band.first, band.second) of the monitor into their place in the shared image,
  // through the image header narrowed to them: the server writes at the header's data offset.
  Result<CapturedView> grab(std::pair<int, int> band) {
    const auto [top, bottom] = band;
    image_->data = shm_.shmaddr + std::size_t(top) * image_->bytes_per_line;
    image_->height = bottom - top;
    const bool ok = XShmGetImage(dpy_, root_, image_, rect_.x, rect_.y + top, AllPlanes);
    image_->data = shm_.shmaddr;
    image_->height = rect_.height;
    if (!ok || lost_) {
      refetch_all_ = true;
      if (lost_)
        return fail("Connection to the X display was lost");
      auto err = XErrorTrap::instance().take(dpy_);
      return fail("XShmGetImage failed: " + (err.empty() ? std::string("no reply") : err));
    }
    refetch_all_ = false;
    return view(top, bottom);
  }

  Display *dpy_ = nullptr;
  Window root_ = 0;
  MonitorRect rect_; // the primary monitor on the X screen
  XShmSegmentInfo shm_{};
  XImage *image_ = nullptr;
  bool attached_ = false;
  bool removed_ = false;
  int damage_event_ = 0;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  bool first_ = true;
  bool refetch_all_ = false;
  bool lost_ = false;
};

} // namespace

Result<std::unique_ptr<DesktopCapturer>> create_desktop_capturer() { return X11Capturer::create(); }

std::string_view desktop_capturer_name() { return "X11 MIT-SHM"; }

} // namespace qb
