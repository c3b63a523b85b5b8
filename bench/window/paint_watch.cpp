/*
 * Times a window's appearance and drawing by listening to the X server's map and damage events.
 * PaintWatch does this on the caller's thread: follow() or attach() names a process, run() pumps
 * events, a matching map selects the window, and damage on it leads to a pixel grab that the
 * waiting probes test. Its state moves forward while run() is pumping, apart from what attach()
 * finds directly. DrawRecorder has a separate connection and thread, and its results are handed
 * over by the join in stop(). The free functions at the end cut those results down to a stretch of
 * time.
 */
#include "paint_watch.h"

// Before the X headers, whose macros (Status, None) would change its names.
#include "platform/fs.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>
#include <sstream>

namespace bench {

namespace {

// A window that went away between two requests is no failure here.
int ignore_errors(::Display*, XErrorEvent*) { return 0; }

pid_t parent_of(pid_t pid) {
  // A process that has just ended reads as nothing.
  std::string s = hollin::fs::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // The process name sits in parentheses and may itself hold spaces or ')', so parsing starts
  // after the last one: "42 (a) b) S 7" gives state S and parent 7.
  size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(s.substr(close + 2));
  char state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

bool is_under(pid_t pid, pid_t root) {
  // The pid itself is tested first, then up to 15 ancestors; a failed lookup gives -1, which ends
  // the walk too.
  for (int hops = 0; pid > 1 && hops < 16; ++hops, pid = parent_of(pid))
    if (pid == root) return true;
  return false;
}

}  // namespace

// A width of 20 and height of 10 with step 8 samples x 0, 8, 16 and y 0, 8, so 6 points. The step
// must be above zero, as both loops advance by it. An empty grid gives 0.
double Pixels::share(uint32_t colour, int top, int bottom, int step) const {
  if (bottom < 0 || bottom > height) bottom = height;
  unsigned seen = 0, same = 0;
  for (int y = std::max(0, top); y < bottom; y += step)
    for (int x = 0; x < width; x += step) {
      ++seen;
      same += at(x, y) == colour;
    }
  return seen == 0 ? 0 : static_cast<double>(same) / seen;
}

struct PaintWatch::X {
  ::Display* dpy = nullptr;
  // Base number of the extension's events, assigned by the server; XDamageNotify is added to it to
  // recognise a report.
  int damage_event = 0;
  Atom wm_pid = 0;
  Window window = 0;
  Damage damage = 0;
  int width = 0, height = 0;
};

PaintWatch::PaintWatch(const std::string& display) : x_(std::make_unique<X>()) {
  // Xlib's default handler ends the process on a protocol error. The handler set here applies to
  // the whole process, so to DrawRecorder's connection as well.
  XSetErrorHandler(ignore_errors);
  x_->dpy = XOpenDisplay(display.c_str());
  if (x_->dpy == nullptr) {
    error_ = "cannot open the display " + display;
    return;
  }
  int damage_error = 0;
  if (!XDamageQueryExtension(x_->dpy, &x_->damage_event, &damage_error)) {
    error_ = "the X server has no damage extension";
    XCloseDisplay(x_->dpy);
    x_->dpy = nullptr;
    return;
  }
  x_->wm_pid = XInternAtom(x_->dpy, "_NET_WM_PID", False);
  XSelectInput(x_->dpy, DefaultRootWindow(x_->dpy), SubstructureNotifyMask);
  // Waits until the server has the event selection, so a program started after the constructor
  // returns cannot map its window unseen.
  XSync(x_->dpy, False);
}

PaintWatch::~PaintWatch() {
  if (x_->dpy != nullptr) XCloseDisplay(x_->dpy);
}

bool PaintWatch::ok() const { return x_->dpy != nullptr; }

void PaintWatch::follow(pid_t pid, std::vector<std::function<bool(const Pixels&)>> probes) {
  if (x_->damage != 0 && ok()) XDamageDestroy(x_->dpy, x_->damage);
  x_->damage = 0;
  x_->window = 0;
  pid_ = pid;
  probes_.clear();
  for (auto& p : probes) probes_.push_back({std::move(p), std::nullopt});
  mapped_.reset();
  counting_ = false;
  repaints_ = 0;
}

void PaintWatch::attach(pid_t pid) {
  follow(pid, {});
  if (!ok()) return;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(x_->dpy, DefaultRootWindow(x_->dpy), &root, &parent, &children, &n)) return;
  for (unsigned i = 0; i < n && x_->window == 0; ++i) {
    XWindowAttributes a{};
    // Unmapped windows are passed over; handle_map() applies the remaining tests, and the loop
    // ends once it has accepted one.
    if (XGetWindowAttributes(x_->dpy, children[i], &a) && a.map_state == IsViewable) handle_map(children[i]);
  }
  if (children != nullptr) XFree(children);
}

void PaintWatch::count_repaints() {
  counting_ = true;
  repaints_ = 0;
}

void PaintWatch::handle_map(unsigned long window) {
  // The first accepted window is kept: later maps, including the one show() causes, change
  // nothing.
  if (x_->window != 0 || pid_ <= 0) return;
  XWindowAttributes a{};
  // Leaves out windows such as menus and tooltips, which bypass window management, and small
  // helper windows.
  if (!XGetWindowAttributes(x_->dpy, window, &a) || a.override_redirect || a.width < 200 || a.height < 200) return;
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  pid_t owner = -1;
  // Xlib hands back format 32 items as longs, even where a long has 64 bits, hence the cast below.
  if (XGetWindowProperty(x_->dpy, window, x_->wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
          Success &&
      data != nullptr && n == 1 && format == 32)
    owner = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  if (data != nullptr) XFree(data);
  if (owner <= 0 || !is_under(owner, pid_)) return;
  mapped_ = Clock::now();
  x_->window = window;
  x_->width = a.width;
  x_->height = a.height;
  XSelectInput(x_->dpy, window, StructureNotifyMask);
  x_->damage = XDamageCreate(x_->dpy, window, XDamageReportNonEmpty);
  // Content drawn before the damage object existed may bring no report, so the probes look once
  // straight away. This counts as a repaint if counting is on.
  handle_damage();
}

std::optional<Pixels> PaintWatch::grab() {
  if (x_->window == 0) return std::nullopt;
  // Fails when the window is not viewable or the stored size exceeds the real one; the error
  // handler then lets this come back as null.
  XImage* img = XGetImage(x_->dpy, x_->window, 0, 0, static_cast<unsigned>(x_->width),
                          static_cast<unsigned>(x_->height), AllPlanes, ZPixmap);
  if (img == nullptr) return std::nullopt;
  Pixels p;
  p.width = img->width;
  p.height = img->height;
  p.rgb.resize(static_cast<size_t>(p.width) * static_cast<size_t>(p.height));
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      // Reads 32-bit pixels straight from the row, which is far quicker than a call per pixel;
      // other layouts go through XGetPixel.
      unsigned long px = img->bits_per_pixel == 32
                             ? reinterpret_cast<uint32_t*>(img->data + static_cast<ptrdiff_t>(y) * img->bytes_per_line)[x]
                             : XGetPixel(img, x, y);
      p.rgb[static_cast<size_t>(y) * static_cast<size_t>(p.width) + static_cast<size_t>(x)] =
          static_cast<uint32_t>(px & 0xffffff);
    }
  XDestroyImage(img);
  return p;
}

void PaintWatch::handle_damage() {
  // Under the NonEmpty level no further report comes until the damage is emptied. Emptying it
  // before the grab means that drawing during the grab raises a new one.
  if (x_->damage != 0) XDamageSubtract(x_->dpy, x_->damage, 0, 0);
  if (counting_) ++repaints_;
  bool waiting = std::any_of(probes_.begin(), probes_.end(), [](const Probe& p) { return !p.at; });
  if (!waiting) return;
  // Taken before the grab so that copying and testing the pixels does not add to the measured
  // time.
  auto now = Clock::now();
  auto pixels = grab();
  if (!pixels) return;
  for (auto& p : probes_)
    if (!p.at && p.holds(*pixels)) p.at = now;
}

unsigned long PaintWatch::window() const { return x_->window; }

// The stored size stays as it was until run() handles the ConfigureNotify, so a grab() before that
// uses the old size.
void PaintWatch::resize(int width, int height) {
  if (x_->window == 0) return;
  XResizeWindow(x_->dpy, x_->window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(x_->dpy, False);
}

void PaintWatch::hide() {
  if (x_->window == 0) return;
  XUnmapWindow(x_->dpy, x_->window);
  XSync(x_->dpy, False);
}

void PaintWatch::show() {
  if (x_->window == 0) return;
  XMapWindow(x_->dpy, x_->window);
  XSync(x_->dpy, False);
}

void PaintWatch::run(Clock::time_point deadline, const std::function<bool()>& until) {
  if (!ok()) return;
  for (;;) {
    while (XPending(x_->dpy) > 0) {
      XEvent e;
      XNextEvent(x_->dpy, &e);
      if (e.type == MapNotify) {
        handle_map(e.xmap.window);
      } else if (e.type == ConfigureNotify && e.xconfigure.window == x_->window) {
        x_->width = e.xconfigure.width;
        x_->height = e.xconfigure.height;
      } else if (e.type == DestroyNotify && e.xdestroywindow.window == x_->window) {
        // The server frees the damage object along with its window, so the handle is just
        // forgotten. With no window held, the next matching map is accepted.
        x_->window = 0;
        x_->damage = 0;
      } else if (e.type == x_->damage_event + XDamageNotify) {
        auto* d = reinterpret_cast<XDamageNotifyEvent*>(&e);
        if (d->drawable == x_->window) handle_damage();
      }
      if (until && until()) return;
    }
    // Tested ahead of the deadline, so a condition that already holds needs no waiting.
    if (until && until()) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    // Wakes at least every 100 ms, because until() may depend on something that sends no X event.
    pollfd p{ConnectionNumber(x_->dpy), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
  }
}

void init_x_threads() { XInitThreads(); }

DrawRecorder::DrawRecorder(const std::string& display, unsigned long window) : display_(display), window_(window) {
  if (window_ == 0) return;
  thread_ = std::thread([this] { loop(); });
  while (!ready_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

DrawRecorder::~DrawRecorder() { (void)stop(); }

// The join comes before draws_ is read, as the thread writes it without a lock. A second call
// skips the join and returns the same draws.
std::vector<Clock::time_point> DrawRecorder::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  return draws_;
}

void DrawRecorder::loop() {
  ::Display* dpy = XOpenDisplay(display_.c_str());
  int damage_event = 0, damage_error = 0, fixes_event = 0, fixes_error = 0;
  Damage damage = 0;
  // Where the damage lies is read from the server as a region: the pixels drawn since the last
  // report, each counted once however many rectangles of the frame covered it.
  XserverRegion parts = 0;
  if (dpy != nullptr && XDamageQueryExtension(dpy, &damage_event, &damage_error)) {
    damage = XDamageCreate(dpy, window_, XDamageReportNonEmpty);
    if (XFixesQueryExtension(dpy, &fixes_event, &fixes_error)) parts = XFixesCreateRegion(dpy, nullptr, 0);
    XSync(dpy, False);
    // Set before ready_, whose atomic store makes this plain bool visible to the waiting
    // constructor.
    ok_ = true;
  }
  // Set on failure too, or the constructor would wait forever.
  ready_ = true;
  while (ok_ && !stop_.load()) {
    while (XPending(dpy) > 0) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type != damage_event + XDamageNotify) continue;
      // Empties the damage and moves what was there into parts; without a region it is just
      // dropped.
      XDamageSubtract(dpy, damage, 0, parts);
      auto now = Clock::now();
      Damaged d{now};
      if (parts != 0) {
        int n = 0;
        XRectangle bounds{};
        if (XRectangle* rects = XFixesFetchRegionAndBounds(dpy, parts, &n, &bounds)) {
          for (int i = 0; i < n; ++i) {
            d.pixels += static_cast<double>(rects[i].width) * rects[i].height;
            d.parts.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
          }
          XFree(rects);
        }
        d.x = bounds.x;
        d.y = bounds.y;
        d.width = bounds.width;
        d.height = bounds.height;
      }
      damage_.push_back(d);
      // Measured from the last draw kept, not the last report: reports at 0, 2 and 4 ms give draws
      // at 0 and 4.
      if (draws_.empty() || now - draws_.back() >= std::chrono::milliseconds(kSameDrawMs)) draws_.push_back(now);
    }
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    (void)::poll(&p, 1, 20);
  }
  if (dpy != nullptr) {
    if (parts != 0) XFixesDestroyRegion(dpy, parts);
    if (damage != 0) XDamageDestroy(dpy, damage);
    XCloseDisplay(dpy);
  }
}

// Draws at 0.2 and 0.5 s in a stretch from 0 to 1 s give 0.2, 0.3 and 0.5. The draws must be in
// time order, and the gaps add up to the whole stretch.
std::vector<double> draw_gaps(const std::vector<Clock::time_point>& draws, Clock::time_point from, Clock::time_point to) {
  std::vector<double> gaps;
  Clock::time_point last = from;
  for (auto t : draws) {
    if (t < from || t > to) continue;
    gaps.push_back(std::chrono::duration<double>(t - last).count());
    last = t;
  }
  gaps.push_back(std::chrono::duration<double>(to - last).count());
  return gaps;
}

// Both ends are included, so a report exactly on the border of two adjoining stretches counts in
// each.
double pixels_within(const std::vector<Damaged>& damage, Clock::time_point from, Clock::time_point to) {
  double sum = 0;
  for (const auto& d : damage)
    if (d.at >= from && d.at <= to) sum += d.pixels;
  return sum;
}

size_t draws_within(const std::vector<Clock::time_point>& draws, Clock::time_point from, Clock::time_point to) {
  return static_cast<size_t>(std::count_if(draws.begin(), draws.end(), [&](auto t) { return t >= from && t <= to; }));
}

}  // namespace bench
