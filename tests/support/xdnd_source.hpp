#pragma once
// Drags URLs from another X client onto a window, as a file manager does (the XDND protocol,
// version 5): enter, positions until the target answers, then the drop or, when it refuses, leave.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <optional>
#include <string>

namespace qb::test {

struct XdndOutcome {
  bool accepted = false; // the target took the drag over it and was sent the drop
  bool finished = false; // it said it was done with the drop
};

class XdndSource {
public:
  explicit XdndSource(const std::string &display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~XdndSource() {
    if (dpy_)
      XCloseDisplay(dpy_);
  }
  XdndSource(const XdndSource &) = delete;
  XdndSource &operator=(const XdndSource &) = delete;

  // Drops `uri_list` on the middle of the first window of the screen that takes drops; nothing
  // when there is none or the exchange does not end within `limit`.
  std::optional<XdndOutcome> drop(const std::string &uri_list, std::chrono::seconds limit) {
    if (!dpy_)
      return std::nullopt;
    Window root = DefaultRootWindow(dpy_);
    Window target = aware_window(root);
    if (!target)
      return std::nullopt;
    XWindowAttributes attributes{};
    XGetWindowAttributes(dpy_, target, &attributes);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(dpy_, target, root, attributes.width / 2, attributes.height / 2, &x, &y,
                          &child);

    Window source = XCreateSimpleWindow(dpy_, root, 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(dpy_, atom("XdndSelection"), source, CurrentTime);
    const long position = (long(x) << 16) | long(y);
    send(target, "XdndEnter", {long(source), 5L << 24, long(atom("text/uri-list")), 0, 0});
    send(target, "XdndPosition",
         {long(source), 0, position, CurrentTime, long(atom("XdndActionCopy"))});

    XdndOutcome outcome;
    int refusals = 0;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!XPending(dpy_)) {
        pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        poll(&fd, 1, int(std::max<long>(1, left.count())));
        continue;
      }
      XEvent ev{};
      XNextEvent(dpy_, &ev);
      if (ev.type == SelectionRequest) {
        answer(ev.xselectionrequest, uri_list);
      } else if (ev.type == ClientMessage && ev.xclient.message_type == atom("XdndStatus") &&
                 !outcome.accepted) {
        if (ev.xclient.data.l[1] & 1) {
          outcome.accepted = true;
          send(target, "XdndDrop", {long(source), 0, CurrentTime, 0, 0});
        } else if (++refusals < 20) {
          // A target may answer later moves once it knows what the drag holds.
          send(target, "XdndPosition",
               {long(source), 0, position, CurrentTime, long(atom("XdndActionCopy"))});
        } else {
          send(target, "XdndLeave", {long(source), 0, 0, 0, 0});
          XDestroyWindow(dpy_, source);
          XSync(dpy_, False);
          return outcome;
        }
      } else if (ev.type == ClientMessage && ev.xclient.message_type == atom("XdndFinished")) {
        outcome.finished = true;
        XDestroyWindow(dpy_, source);
        XSync(dpy_, False);
        return outcome;
      }
    }
    return std::nullopt;
  }

private:
  Atom atom(const char *name) { return XInternAtom(dpy_, name, False); }

  void send(Window to, const char *type, std::initializer_list<long> data) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.display = dpy_;
    ev.xclient.window = to;
    ev.xclient.message_type = atom(type);
    ev.xclient.format = 32;
    int i = 0;
    for (long v : data)
      ev.xclient.data.l[i++] = v;
    XSendEvent(dpy_, to, False, NoEventMask, &ev);
    XFlush(dpy_);
  }

  void answer(const XSelectionRequestEvent &request, const std::string &uri_list) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = dpy_;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    Atom property = request.property ? request.property : request.target;
    if (request.target == atom("text/uri-list")) {
      XChangeProperty(dpy_, request.requestor, property, request.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char *>(uri_list.data()),
                      int(uri_list.size()));
      reply.xselection.property = property;
    } else {
      reply.xselection.property = None;
    }
    XSendEvent(dpy_, request.requestor, False, NoEventMask, &reply);
    XFlush(dpy_);
  }

  // The first window, from the top down, that says it takes drops.
  Window aware_window(Window root) {
    Window parent = 0, ignored = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy_, root, &ignored, &parent, &children, &count))
      return 0;
    Window found = 0;
    for (unsigned i = count; i-- > 0 && !found;) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(dpy_, children[i], &a) || a.map_state != IsViewable)
        continue;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char *value = nullptr;
      if (XGetWindowProperty(dpy_, children[i], atom("XdndAware"), 0, 1, False, AnyPropertyType,
                             &type, &format, &items, &after, &value) == Success &&
          type != None)
        found = children[i];
      if (value)
        XFree(value);
    }
    if (children)
      XFree(children);
    return found;
  }

  Display *dpy_;
};

} // namespace qb::test
