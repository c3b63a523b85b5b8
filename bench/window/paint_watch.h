// Watching a program's window from outside, through the X server: when its top-level window maps,
// when its pixels first show what a probe looks for, and how often it is drawn. The program runs as
// a person starts it, with nothing of its own to say when it has painted.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// The window's pixels, as 0xRRGGBB.
struct Pixels {
  int width = 0, height = 0;
  std::vector<uint32_t> rgb;
  uint32_t at(int x, int y) const { return rgb[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]; }
  // The share of points of a grid (every `step` px) within [top, bottom) whose colour is `colour`.
  double share(uint32_t colour, int top = 0, int bottom = -1, int step = 8) const;
};

class PaintWatch {
 public:
  // Connects to the X server; ok() tells whether it worked (a server without the damage
  // extension does not).
  explicit PaintWatch(const std::string& display);
  ~PaintWatch();
  PaintWatch(const PaintWatch&) = delete;
  PaintWatch& operator=(const PaintWatch&) = delete;
  bool ok() const;
  const std::string& error() const { return error_; }

  struct Probe {
    std::function<bool(const Pixels&)> holds;
    std::optional<Clock::time_point> at;  // the first damage after which it held
  };

  // From now on follows the first top-level window of `pid` (or of a process under it) that maps,
  // with these probes; earlier state is dropped.
  void follow(pid_t pid, std::vector<std::function<bool(const Pixels&)>> probes);
  // The same for a window that is already there.
  void attach(pid_t pid);
  // Handles the server's events until `until()` holds or the deadline passes.
  void run(Clock::time_point deadline, const std::function<bool()>& until = nullptr);
  // Draws of the window counted from now on (its damage reports).
  void count_repaints();

  std::optional<Clock::time_point> mapped() const { return mapped_; }
  const std::vector<Probe>& probes() const { return probes_; }
  unsigned repaints() const { return repaints_; }
  // The window's pixels now (for looking at what a probe saw).
  std::optional<Pixels> grab();
  // The followed window (0: none yet), and a new size for it (there is no window manager to ask).
  unsigned long window() const;
  void resize(int width, int height);
  // Takes the window off the screen and shows it again, as minimising it and bringing it back does
  // (there is no window manager to ask).
  void hide();
  void show();

 private:
  struct X;
  void handle_map(unsigned long window);
  void handle_damage();

  std::unique_ptr<X> x_;
  std::string error_;
  pid_t pid_ = -1;
  std::vector<Probe> probes_;
  std::optional<Clock::time_point> mapped_;
  bool counting_ = false;
  unsigned repaints_ = 0;
};

// Call first, before any connection to the X server: a DrawRecorder uses Xlib on a thread of its own.
void init_x_threads();

// One damage report: when it came and how many pixels of the window it covered (the area of the
// region drawn since the report before, each pixel once).
struct Damaged {
  struct Part {
    int x = 0, y = 0, width = 0, height = 0;
  };
  Clock::time_point at;
  double pixels = 0;
  int x = 0, y = 0, width = 0, height = 0;  // the region's bounds in the window
  std::vector<Part> parts;                  // the region's rectangles, which do not overlap
};

// When a window is drawn, timed as it happens: a thread and an X connection of its own take the
// window's damage reports, whatever the caller is busy with meanwhile (a WebDriver call, say).
// Reports less than kSameDrawMs apart are one draw (the pieces of one frame).
class DrawRecorder {
 public:
  static constexpr int kSameDrawMs = 3;
  DrawRecorder(const std::string& display, unsigned long window);
  ~DrawRecorder();
  DrawRecorder(const DrawRecorder&) = delete;
  DrawRecorder& operator=(const DrawRecorder&) = delete;
  bool ok() const { return ok_; }
  // Stops recording and gives the draws so far, oldest first.
  std::vector<Clock::time_point> stop();
  // After stop(): every damage report, oldest first (without a region to read, each counts 0).
  const std::vector<Damaged>& damage() const { return damage_; }

 private:
  void loop();
  std::string display_;
  unsigned long window_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  bool ok_ = false;
  std::vector<Clock::time_point> draws_;  // the thread's until it is joined
  std::vector<Damaged> damage_;           // the same
  std::thread thread_;
};

// Gaps between draws within [from, to], the two ends counting as draws: a window that draws
// nothing has one gap as long as the stretch.
std::vector<double> draw_gaps(const std::vector<Clock::time_point>& draws, Clock::time_point from, Clock::time_point to);
// The pixels that damage reports within [from, to] covered, added up.
double pixels_within(const std::vector<Damaged>& damage, Clock::time_point from, Clock::time_point to);
// Draws within [from, to].
size_t draws_within(const std::vector<Clock::time_point>& draws, Clock::time_point from, Clock::time_point to);

}  // namespace bench
