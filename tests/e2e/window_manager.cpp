// Only X11 here: its headers define names (Status, None, True) that the rest of the tests use.
#include "window_manager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

namespace hollin::e2e {
namespace {

// A window may go between listing it and looking at it: such errors are ignored, not the end of
// the test program (Xlib's default).
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// One connection for the whole test program: a connection per look, many a second while a test
// waits, costs the display server more than the program under test may be left.
Display* open_display() {
  static Display* const d = [] {
    XSetErrorHandler(ignore_errors);
    return XOpenDisplay(nullptr);
  }();
  return d;
}

// The _NET_WM_PID of window `w`; 0 when it has none.
pid_t process_of(Display* d, Window w) {
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  pid_t pid = 0;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
          Success &&
      data != nullptr && format == 32 && items == 1)
    pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  if (data != nullptr) XFree(data);
  return pid;
}

// Calls `act` on each shown top-level window of process `pid`; how many it was called on.
template <class Act>
int for_each_shown_window(Display* d, pid_t pid, Act&& act) {
  Window root = DefaultRootWindow(d), root_back = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  int done = 0;
  if (XQueryTree(d, root, &root_back, &parent, &children, &count) == 0) return 0;
  for (unsigned i = 0; i < count; ++i) {
    Window w = children[i];
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, w, &attrs) == 0 || attrs.map_state != IsViewable) continue;
    if (process_of(d, w) == pid && act(w)) ++done;
  }
  if (children != nullptr) XFree(children);
  return done;
}

}  // namespace

int ask_windows_to_close(pid_t pid) {
  Display* d = open_display();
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
  XSync(d, False);
  return asked;
}

std::vector<unsigned long> take_windows_off_screen(pid_t pid) {
  std::vector<unsigned long> taken;
  Display* d = open_display();
  if (d == nullptr) return taken;
  for_each_shown_window(d, pid, [&](Window w) {
    XUnmapWindow(d, w);
    taken.push_back(w);
    return true;
  });
  XSync(d, False);
  return taken;
}

void put_windows_back(const std::vector<unsigned long>& windows) {
  Display* d = open_display();
  if (d == nullptr) return;
  for (unsigned long w : windows) XMapWindow(d, w);
  XSync(d, False);
}

int shown_windows(pid_t pid) { return static_cast<int>(windows_of(pid).size()); }

std::vector<unsigned long> windows_of(pid_t pid) {
  std::vector<unsigned long> out;
  Display* d = open_display();
  if (d == nullptr) return out;
  for_each_shown_window(d, pid, [&](Window w) {
    out.push_back(w);
    return true;
  });
  return out;
}

std::string window_class(unsigned long w) {
  Display* d = open_display();
  if (d == nullptr) return "";
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint) == 0) return "";
  std::string found = hint.res_class != nullptr ? hint.res_class : "";
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return found;
}

Cover::Cover() {
  Display* d = open_display();
  if (d == nullptr) return;
  int screen = DefaultScreen(d);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen), 0,
                                 BlackPixel(d, screen), WhitePixel(d, screen));
  unsigned long own = static_cast<unsigned long>(::getpid());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&own), 1);
  XMapRaised(d, w);
  XSync(d, False);
  // Focus goes only to a window that is viewable, which it is once the server has mapped it.
  XWindowAttributes attrs{};
  for (int i = 0; i < 1000 && XGetWindowAttributes(d, w, &attrs) != 0 && attrs.map_state != IsViewable; ++i)
    ::usleep(1000);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  window_ = w;
}

Cover::~Cover() {
  if (window_ == 0) return;
  Display* d = open_display();
  XDestroyWindow(d, window_);
  XSync(d, False);
}

pid_t front_window_process() {
  Display* d = open_display();
  if (d == nullptr) return 0;
  Window root = DefaultRootWindow(d), root_back = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  pid_t front = 0;
  // Children come bottom to top: the last shown one is in front.
  if (XQueryTree(d, root, &root_back, &parent, &children, &count) != 0) {
    for (unsigned i = count; i-- > 0;) {
      XWindowAttributes attrs{};
      if (XGetWindowAttributes(d, children[i], &attrs) == 0 || attrs.map_state != IsViewable) continue;
      front = process_of(d, children[i]);
      break;
    }
    if (children != nullptr) XFree(children);
  }
  return front;
}

pid_t focused_window_process() {
  Display* d = open_display();
  if (d == nullptr) return 0;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  pid_t pid = 0;
  // Up to the top-level window that holds the focused one.
  Window root = DefaultRootWindow(d);
  while (focus != 0 && focus != PointerRoot && focus != root) {
    if ((pid = process_of(d, focus)) != 0) break;
    Window root_back = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(d, focus, &root_back, &parent, &children, &count) == 0) break;
    if (children != nullptr) XFree(children);
    focus = parent;
  }
  return pid;
}

}  // namespace hollin::e2e
