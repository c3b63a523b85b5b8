// Only X11 here: its headers define names (Status, None, True) that the rest of the tests use.
#include "window_manager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace hollin::e2e {

int ask_windows_to_close(pid_t pid) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 0;
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);
  Window root = DefaultRootWindow(d), root_back = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  int asked = 0;
  if (XQueryTree(d, root, &root_back, &parent, &children, &count) != 0) {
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
      if (!owned) continue;
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = w;
      e.xclient.message_type = protocols;
      e.xclient.format = 32;
      e.xclient.data.l[0] = static_cast<long>(delete_window);
      e.xclient.data.l[1] = CurrentTime;
      if (XSendEvent(d, w, False, NoEventMask, &e) != 0) ++asked;
    }
    if (children != nullptr) XFree(children);
  }
  XFlush(d);
  XCloseDisplay(d);
  return asked;
}

}  // namespace hollin::e2e
