// Watching a program's window from outside, through the X server: when its top-level window maps,
// when its pixels first show what a probe looks for, and how often it is drawn. The program runs as
// a person starts it, with nothing of its own to say when it has painted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

}  // namespace bench
