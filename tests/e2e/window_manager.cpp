// Only X11 here: its headers define names (Status, None, True) that the rest of the tests use.
#include "window_manager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace hollin::e2e {
namespace {

// Calls `act` on each shown top-level window of process `pid`; how many it was called on.
template <class Act>
int for_each_shown_window(Display* d, pid_t pid, Act&& act) {
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Window root = DefaultRootWindow(d), root_back = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  int done = 0;
  if (XQueryTree(d, root, &root_back, &parent, &children, &count) == 0) return 0;
  for (unsigned i = 0; i < count; ++i) {
    Window w = children[i];
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, w, &attrs) == 0 || attrs.map_state != IsViewable) continue;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    bool owned = XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                                    &data) == Success &&
                 data != nullptr && format == 32 && items == 1 &&
                 *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid);
    if (data != nullptr) XFree(data);
    if (owned && act(w)) ++done;
  }
  if (children != nullptr) XFree(children);
  return done;
}

}  // namespace

int ask_windows_to_close(pid_t pid) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 0;
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);
  int asked = for_each_shown_window(d, pid, [&](Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = protocols;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(delete_window);
    e.xclient.data.l[1] = CurrentTime;
    return XSendEvent(d, w, False, NoEventMask, &e) != 0;
  });
  XFlush(d);
  XCloseDisplay(d);
  return asked;
}

std::vector<unsigned long> take_windows_off_screen(pid_t pid) {
  std::vector<unsigned long> taken;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return taken;
  for_each_shown_window(d, pid, [&](Window w) {
    XUnmapWindow(d, w);
    taken.push_back(w);
    return true;
  });
  XSync(d, False);
  XCloseDisplay(d);
  return taken;
}

void put_windows_back(const std::vector<unsigned long>& windows) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  for (unsigned long w : windows) XMapWindow(d, w);
  XSync(d, False);
  XCloseDisplay(d);
}

}  // namespace hollin::e2e
