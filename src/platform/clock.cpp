/*
 * Routes pauses and time readings to the installed clock, or to the real one when none is set. The
 * fake clock guards its time and its list of pauses with one mutex, so a pause updates both
 * together.
 */
#include "platform/clock.h"

#include <atomic>
#include <thread>

namespace hollin {
namespace {
// Never destroyed: detached threads may still sleep on it while the process exits.
Clock& real_clock() {
  static auto* c = new RealClock;
  return *c;
}
std::atomic<Clock*> g_clock{nullptr};
}  // namespace

Clock& clock() {
  // Pairs with the release store in set_clock: a thread that sees the new pointer also sees the
  // clock built before it.
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : real_clock();
}
void set_clock(Clock* c) { g_clock.store(c, std::memory_order_release); }

void RealClock::sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }
int64_t RealClock::unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

FakeClock::FakeClock(int64_t start_unix, std::chrono::milliseconds real_pause)
    : now_ms_(start_unix * 1000), real_pause_(real_pause) {}

void FakeClock::sleep_for(std::chrono::milliseconds d) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.push_back(d);
    now_ms_ += d.count();
  }
  // Slept with the lock released, so other threads can use the clock meanwhile.
  if (real_pause_.count() > 0) std::this_thread::sleep_for(real_pause_);
}

int64_t FakeClock::unix_now() {
  std::lock_guard<std::mutex> lock(mu_);
  // Milliseconds left over still count later: from 1700000000, two 600 ms pauses read 1700000000,
  // then 1700000001.
  return now_ms_ / 1000;
}

void FakeClock::set_now(int64_t unix) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ms_ = unix * 1000;
}

std::vector<std::chrono::milliseconds> FakeClock::sleeps() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sleeps_;
}

void FakeClock::clear_sleeps() {
  std::lock_guard<std::mutex> lock(mu_);
  sleeps_.clear();
}

}  // namespace hollin
