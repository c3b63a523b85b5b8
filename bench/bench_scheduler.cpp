// One scheduler pass over a schedules file of N due schedules whose piers no ship has (every start
// fails at once, the case where a pass does the most writing per schedule), against a plain read,
// parse and atomic write of the same file, rounds taken in turn in the same run. Each pier also gets
// its two log lines written, as in the program.
// Goal: the ratio stays the same as N grows (a pass linear in the file).
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "commands/maintenance/schedule_store.h"
#include "commands/maintenance/scheduler.h"
#include "platform/app.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "state/memory_schedule.h"
#include "state/ship_state.h"

using namespace hollin;

namespace {

constexpr int kRounds = 5;
constexpr int64_t kNow = 1'700'000'000;

class QuietApp final : public App {
 public:
  explicit QuietApp(std::shared_ptr<ShipState> state) : state_(std::move(state)) {}
  void emit_text(std::string_view, std::string) override { ++events; }
  std::string resource_dir() const override { return ""; }
  std::string exe_path() const override { return ""; }
  ShipState& state() override { return *state_; }
  size_t events = 0;

 private:
  std::shared_ptr<ShipState> state_;
};

std::vector<MemorySchedule> due_schedules(const std::string& root, size_t n) {
  std::vector<MemorySchedule> list;
  list.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    MemorySchedule s;
    s.pierPath = root + "/gone/ship-" + std::to_string(i);
    s.op = "pack";
    s.intervalDays = 1;
    s.enabled = true;
    s.startTime = "03:00";
    s.nextRunAt = kNow - 60;
    list.push_back(std::move(s));
  }
  return list;
}

void measure(size_t n) {
  char tmpl[] = "/tmp/hollin-bench-scheduler-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::printf("  (cannot make a folder for %zu schedules)\n", n);
    return;
  }
  const std::string root = tmpl;
  auto state = std::make_shared<ShipState>(path::join(root, "data"));
  auto app = std::make_shared<QuietApp>(state);
  const std::vector<MemorySchedule> seeded = due_schedules(root, n);
  const std::string file = commands::schedules_path(*state);
  bool failed = false;

  auto ours = [&] {
    // Every schedule due again, the file as the program left it.
    *state->schedules.lock() = seeded;
    if (!commands::persist_schedules(*state, seeded).ok()) failed = true;
    double t = bench::seconds_of([&] {
      if (!commands::run_scheduler_tick(app).ok()) failed = true;
    });
    for (const auto& s : *state->schedules.lock())
      if (s.lastStatus != "error") failed = true;
    return t;
  };
  auto reference = [&] {
    return bench::seconds_of([&] {
      auto text = fs::read_regular_file(file, kMaxDataFileBytes);
      if (!text) {
        failed = true;
        return;
      }
      auto list = schedules_from_file_text(text.value());
      if (!list || !fs::write_file_atomic(file, schedules_to_pretty(list.value()), 0600).ok()) failed = true;
    });
  };
  bench::Pairs p = bench::interleave(kRounds, ours, reference);
  uint64_t bytes = fs::read_regular_file(file, kMaxDataFileBytes).value_or("").size();
  bench::print_pairs(std::to_string(n) + " schedules (" + std::to_string(bytes / 1024) + " KiB)", "read+parse+write",
                     p);
  if (failed) std::printf("  (a round went wrong: the figures above do not count)\n");
  (void)fs::remove_all(root);
}

}  // namespace

int main() {
  FakeClock clock(kNow, std::chrono::milliseconds(0));
  ScopedClock use(clock);
  std::printf("scheduler pass over due schedules of unregistered piers\n");
  for (size_t n : {500, 2000, 8000}) measure(n);
  return 0;
}
