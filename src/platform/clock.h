// The one clock that every fixed pause and wall-clock reading goes through, so tests can check the
// durations without waiting for them. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace hollin {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
  // Wall-clock time as Unix seconds.
  virtual int64_t unix_now() = 0;
};

// The process-wide clock: the real one unless a test installed another.
Clock& clock();
// Installs `c` (nullptr restores the real clock). The caller keeps `c` alive while it is installed.
void set_clock(Clock* c);

inline void sleep_ms(int64_t ms) { clock().sleep_for(std::chrono::milliseconds(ms)); }
inline int64_t unix_now() { return clock().unix_now(); }

class RealClock final : public Clock {
 public:
  void sleep_for(std::chrono::milliseconds d) override;
  int64_t unix_now() override;
};

// Records every pause and moves its own time forward instead of waiting. `real_pause` is actually
// slept per call, so that threads under test still get a chance to run.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t start_unix = 1'700'000'000,
                     std::chrono::milliseconds real_pause = std::chrono::milliseconds(1));
  void sleep_for(std::chrono::milliseconds d) override;
  int64_t unix_now() override;
  void set_now(int64_t unix);
  std::vector<std::chrono::milliseconds> sleeps() const;
  void clear_sleeps();

 private:
  mutable std::mutex mu_;
  int64_t now_ms_;
  std::chrono::milliseconds real_pause_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Installs a clock for the lifetime of the guard.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& c) { set_clock(&c); }
  ~ScopedClock() { set_clock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace hollin
