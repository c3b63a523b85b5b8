#include "commands/maintenance/scheduler.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "commands/maintenance/maintenance_fixtures.h"
#include "commands/maintenance/memory_helpers.h"
#include "commands/maintenance/memory_sched.h"
#include "commands/maintenance/schedule_store.h"
#include "commands/maintenance/schedule_times.h"
#include "platform/local_time.h"

namespace hollin::commands {
namespace {

using std::chrono::milliseconds;

// 2023-11-14 00:30 UTC; the zone is UTC.
constexpr int64_t kNow = 1'699'921'800;
constexpr int64_t kDay0 = 1'699'920'000;

// Runs a hook when a given event goes out (before it is recorded), to change the world between
// the steps of a pass.
class HookApp final : public App {
 public:
  explicit HookApp(std::shared_ptr<test::RecordingApp> inner) : inner_(std::move(inner)) {}
  void emit_text(std::string_view event, std::string payload) override {
    if (on_event && event == hook_event) std::exchange(on_event, nullptr)(payload);
    inner_->emit_text(event, std::move(payload));
  }
  std::string resource_dir() const override { return inner_->resource_dir(); }
  std::string exe_path() const override { return inner_->exe_path(); }
  ShipState& state() override { return inner_->state(); }

  std::string hook_event;
  std::function<void(const std::string&)> on_event;

 private:
  std::shared_ptr<test::RecordingApp> inner_;
};

struct Scheduler : test::MaintenanceSandbox {
  FakeZone zone{0};
  ScopedLocalZone use_zone{zone};
  std::shared_ptr<HookApp> hook = std::make_shared<HookApp>(app);
  std::string pier2 = dir.sub("bus");

  Scheduler() {
    clock.set_now(kNow);
    test::record_channel_threads_only();
    add_ship();
    ShipInfo bus = test::registered_ship(pier2);
    bus.name = "bus";
    bus.binaryPath = runtime;
    state->ships.lock()->push_back(bus);
    piers.push_back(pier2);
    // Every run started here fails fast in the worker, which is all the pass needs.
    ops("pack exit 1\nmeld exit 1\nroll exit 1\nchop exit 1\n");
  }
  MemorySchedule due(const std::string& pier_path, const std::string& op, int64_t at = kNow) {
    MemorySchedule s = test::schedule_of(pier_path, op);
    s.nextRunAt = at;
    return s;
  }
  void seed(std::vector<MemorySchedule> list) {
    *state->schedules.lock() = list;
    ASSERT_TRUE(persist_schedules(*state, list).ok());
  }
  std::vector<MemorySchedule> list() { return *state->schedules.lock(); }
  // Waits for the runs the pass started to end, so nothing is left running after the test.
  void wait_runs(size_t n) { ASSERT_TRUE(test::wait_for_count(*app, "memory-op-done", n, std::chrono::seconds(30))); }
  // The updates and the scheduler's own lines, in the order they went out: "update op@pier" and
  // "log pier: line".
  std::vector<std::string> pass_events() {
    std::vector<std::string> out;
    for (auto& e : app->events()) {
      auto j = e.json();
      if (e.name == "memory-schedule-updated") {
        out.push_back("update " + j["op"].get<std::string>() + "@" + j["pierPath"].get<std::string>());
      } else if (e.name == "ship-log") {
        const std::string line = j["line"].get<std::string>();
        if (line.rfind("[hollin] Scheduled", 0) == 0 || line.rfind("[hollin] Failed to start", 0) == 0)
          out.push_back("log " + j["pier_path"].get<std::string>() + ": " + line);
      }
    }
    return out;
  }
  std::vector<std::string> updates() {
    std::vector<std::string> out;
    for (auto& e : app->events_named("memory-schedule-updated")) out.push_back(e.json()["op"].get<std::string>() + "@" + e.json()["pierPath"].get<std::string>());
    return out;
  }
};

TEST(SchedulerTick, ClaimsWhatIsDueAndLeavesTheRest) {
  Scheduler s;
  MemorySchedule late = s.due(s.pier, "pack", kNow + 1);
  MemorySchedule disabled = s.due(s.pier, "meld", kDay0);
  disabled.enabled = false;
  MemorySchedule running = s.due(s.pier, "roll", kDay0);
  running.running = true;
  MemorySchedule never = s.due(s.pier, "chop");
  never.nextRunAt.reset();
  s.seed({late, disabled, running, never});
  std::string before = test::read_text(schedules_path(*s.state));
  s.app->clear();

  ASSERT_TRUE(run_scheduler_tick(s.hook).ok());
  EXPECT_EQ(s.list(), (std::vector<MemorySchedule>{late, disabled, running, never}));
  EXPECT_TRUE(s.app->events().empty());
  EXPECT_EQ(test::read_text(schedules_path(*s.state)), before);
}

// pack and meld of one pier both due: pack is claimed and started, meld waits 90 to 120 s; a pier
// that is busy already waits too; the other pier's due schedule starts beside them.
TEST(SchedulerTick, OneClaimPerPierTheRestWaits) {
  Scheduler s;
  ASSERT_TRUE(begin_active_memory_op(*s.state, s.pier2).ok());  // e.g. a runtime update
  s.seed({s.due(s.pier, "pack"), s.due(s.pier, "meld", kDay0), s.due(s.pier2, "chop"), s.due(s.pier2, "pack")});
  s.app->clear();

  ASSERT_TRUE(run_scheduler_tick(s.hook).ok());
  auto l = s.list();
  // pack ran and ended (it fails in the worker): its result is recorded.
  s.wait_runs(1);
  l = s.list();
  EXPECT_EQ(l[0].lastStatus, "error");
  for (size_t i : {1u, 2u, 3u}) {
    SCOPED_TRACE(l[i].op + "@" + l[i].pierPath);
    EXPECT_FALSE(l[i].running);
    EXPECT_EQ(l[i].lastStatus, "waiting");
    EXPECT_FALSE(l[i].lastError);
    EXPECT_EQ(l[i].nextRunAt, compute_busy_retry_at(kNow, l[i].pierPath, l[i].op));
    EXPECT_GE(*l[i].nextRunAt, kNow + 90);
    EXPECT_LE(*l[i].nextRunAt, kNow + 120);
    EXPECT_FALSE(l[i].lastRunAt);
    int64_t delay = *l[i].nextRunAt - kNow;
    EXPECT_TRUE(s.logged("[hollin] Scheduled " + l[i].op +
                         " is waiting for the ship to become free; retrying in about " +
                         std::to_string(delay < 91 ? 90 : delay) + "s"));
  }
  auto ups = s.updates();
  ASSERT_GE(ups.size(), 4u);
  // Claimed first, then the waiting ones in list order; then the run's own marks.
  EXPECT_EQ(std::vector<std::string>(ups.begin(), ups.begin() + 4),
            (std::vector<std::string>{"pack@" + s.pier, "meld@" + s.pier, "chop@" + s.pier2, "pack@" + s.pier2}));
  EXPECT_TRUE(s.logged("[hollin] Scheduled maintenance due: pack every 1 day(s)"));
  EXPECT_EQ(schedules_from_file_text(test::read_text(schedules_path(*s.state))).value(), s.list());

  // After the retry time, with the pier free again, meld is claimed.
  finish_active_memory_op(*s.state, s.pier2);
  s.clock.set_now(kNow + 121);
  ASSERT_TRUE(run_scheduler_tick(s.hook).ok());
  s.wait_runs(3);
  l = s.list();
  EXPECT_EQ(l[1].lastStatus, "error");  // meld ran (and failed in the worker)
  EXPECT_EQ(l[2].lastStatus, "error");  // chop of the other pier ran
  EXPECT_EQ(l[3].lastStatus, "waiting");  // and its pack had to wait for it
}

// Errors that are not "busy" count as a failed run, recorded at once, whatever words their text
// holds: a pier in a folder named "work in progress" is not retried for ever.
TEST(SchedulerTick, StartFailuresAreRecorded) {
  Scheduler s;
  for (std::string pier : {s.dir.sub("gone/zod"), s.dir.sub("work in progress/zod")}) {
    SCOPED_TRACE(pier);
    s.seed({s.due(pier, "pack")});
    s.app->clear();
    const int64_t failed_at = kNow + 5;
    s.clock.set_now(failed_at);
    ASSERT_TRUE(run_scheduler_tick(s.hook).ok());
    MemorySchedule got = s.list().front();
    EXPECT_FALSE(got.running);
    EXPECT_EQ(got.lastStatus, "error");
    EXPECT_EQ(got.lastError, "No ship found at " + pier);
    EXPECT_EQ(got.lastRunAt, failed_at);
    EXPECT_EQ(got.nextRunAt, kDay0 + 86400 + 3 * 3600);  // the next day at its start time
    EXPECT_TRUE(s.logged("[hollin] Failed to start scheduled pack: No ship found at " + pier));
    EXPECT_EQ(s.updates(), (std::vector<std::string>{"pack@" + pier, "pack@" + pier}));
    s.clock.set_now(kNow);
  }
}

// A pier claimed between the pass's copy of the busy set and its start: the schedule waits again,
// or, when it has been removed meanwhile, nothing changes and only the line is sent.
TEST(SchedulerTick, BusyAtTheStartWaitsAgain) {
  for (bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "schedule removed meanwhile" : "schedule still there");
    Scheduler s;
    s.seed({s.due(s.pier, "pack")});
    s.app->clear();
    s.hook->hook_event = "memory-schedule-updated";
    s.hook->on_event = [&](const std::string&) {
      ASSERT_TRUE(begin_active_memory_op(*s.state, s.pier).ok());
      if (removed) s.state->schedules.lock()->clear();
    };
    s.clock.set_now(kNow + 7);
    ASSERT_TRUE(run_scheduler_tick(s.hook).ok());
    EXPECT_TRUE(s.logged("[hollin] Scheduled pack is waiting for the ship to become free; retrying soon"));
    if (removed) {
      EXPECT_TRUE(s.list().empty());
      EXPECT_EQ(s.updates().size(), 1u);  // the claim's only
    } else {
      MemorySchedule got = s.list().front();
      EXPECT_FALSE(got.running);
      EXPECT_EQ(got.lastStatus, "waiting");
      EXPECT_EQ(got.nextRunAt, compute_busy_retry_at(kNow + 7, s.pier, "pack"));
      EXPECT_EQ(s.updates().size(), 2u);
    }
    EXPECT_TRUE(s.app->events_named("memory-op-done").empty());
  }
}

// A pass whose file write fails starts nothing and leaves the schedules as they were, so that the
// next pass claims them.
TEST(SchedulerTick, FailedWriteRestoresThePass) {
  Scheduler s;
  ASSERT_TRUE(begin_active_memory_op(*s.state, s.pier2).ok());
  std::vector<MemorySchedule> seeded{s.due(s.pier, "pack"), s.due(s.pier2, "meld")};
  s.seed(seeded);
  s.app->clear();
  Status r = [&] {
    test::FileSizeLimit limit(16);
    return run_scheduler_tick(s.hook);
  }();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "File too large (os error 27)");
  EXPECT_EQ(s.list(), seeded);
  EXPECT_TRUE(s.app->events().empty());

  finish_active_memory_op(*s.state, s.pier2);
  ASSERT_TRUE(run_scheduler_tick(s.hook).ok());
  s.wait_runs(2);
}

// The pass writes no list that would not read back: with more schedules in memory than the file
// may hold, the claims' write is refused, nothing starts and the file stays as it was.
TEST(SchedulerTick, AListPastTheBoundIsNotWritten) {
  Scheduler s;
  std::vector<MemorySchedule> seeded{s.due(s.pier, "pack")};
  while (seeded.size() < kMaxSchedules) seeded.push_back(test::schedule_of(s.dir.sub("gone/" + std::to_string(seeded.size())), "pack"));
  s.seed(seeded);
  const std::string before = test::read_text(schedules_path(*s.state));
  std::vector<MemorySchedule> past = seeded;
  past.push_back(test::schedule_of(s.dir.sub("one-more"), "pack"));
  *s.state->schedules.lock() = past;
  s.app->clear();
  Status r = run_scheduler_tick(s.hook);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), schedules_full_text());
  EXPECT_EQ(s.list(), past);
  EXPECT_EQ(test::read_text(schedules_path(*s.state)), before);
  EXPECT_TRUE(s.app->events().empty());
}

// Counts the schedules files that a folder receives (each save renames one into place).
class SavesSeen {
 public:
  explicit SavesSeen(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO), 0);
  }
  ~SavesSeen() { ::close(fd_); }
  size_t count() {
    alignas(inotify_event) char buf[1 << 16];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len && std::string(e->name) == kSchedulesFile) ++count_;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count_;
  }

 private:
  int fd_;
  size_t count_ = 0;
};

// A pass saves the schedules twice whatever their number: once for its claims, once at its end for
// the claims that could not start, which are announced after that save.
TEST(SchedulerTick, APassSavesTwiceWhateverItsSize) {
  Scheduler s;
  std::vector<MemorySchedule> seeded;
  for (int i = 0; i < 40; ++i) seeded.push_back(s.due(s.dir.sub("gone/zod-" + std::to_string(i)), "pack"));
  s.seed(seeded);
  s.app->clear();
  SavesSeen saves(s.state->app_data_dir());
  const int64_t failed_at = kNow + 5;
  s.clock.set_now(failed_at);

  ASSERT_TRUE(run_scheduler_tick(s.hook).ok());
  EXPECT_EQ(saves.count(), 2u);
  auto l = s.list();
  for (size_t i = 0; i < l.size(); ++i) {
    SCOPED_TRACE(l[i].pierPath);
    EXPECT_FALSE(l[i].running);
    EXPECT_EQ(l[i].lastStatus, "error");
    EXPECT_EQ(l[i].lastError, "No ship found at " + seeded[i].pierPath);
    EXPECT_EQ(l[i].lastRunAt, failed_at);
  }
  EXPECT_EQ(schedules_from_file_text(test::read_text(schedules_path(*s.state))).value(), l);
  // Every claim; then, claim by claim, its line, its failure and its result, each before the next
  // claim's line.
  std::vector<std::string> expected;
  for (const auto& sch : seeded) expected.push_back("update pack@" + sch.pierPath);
  for (const auto& sch : seeded) {
    expected.push_back("log " + sch.pierPath + ": [hollin] Scheduled maintenance due: pack every 1 day(s)");
    expected.push_back("log " + sch.pierPath + ": [hollin] Failed to start scheduled pack: No ship found at " +
                       sch.pierPath);
    expected.push_back("update pack@" + sch.pierPath);
  }
  EXPECT_EQ(s.pass_events(), expected);
}

// Each claim's outcome comes before the next claim, in the order of each outcome's own steps: a
// start that failed at once (line, then its result), a pier that became busy (its waiting state,
// then "retrying soon"), a failure after the schedule was marked running (mark, line, result).
TEST(SchedulerTick, EachOutcomeBeforeTheNextClaim) {
  Scheduler s;
  const std::string gone = s.dir.sub("gone/zod");
  s.seed({s.due(gone, "pack"), s.due(s.pier, "pack"), s.due(s.pier2, "meld")});
  s.app->clear();
  s.hook->hook_event = "memory-schedule-updated";  // the first claim's, after the claims' save
  s.hook->on_event = [&](const std::string&) { ASSERT_TRUE(begin_active_memory_op(*s.state, s.pier).ok()); };
  refuse_threads_for_tests(true);  // the meld's worker cannot start
  Status r = run_scheduler_tick(s.hook);
  refuse_threads_for_tests(false);
  ASSERT_TRUE(r.ok()) << r.error();

  const std::string due = ": [hollin] Scheduled maintenance due: ";
  EXPECT_EQ(s.pass_events(), (std::vector<std::string>{
                                 "update pack@" + gone,
                                 "update pack@" + s.pier,
                                 "update meld@" + s.pier2,
                                 "log " + gone + due + "pack every 1 day(s)",
                                 "log " + gone + ": [hollin] Failed to start scheduled pack: No ship found at " + gone,
                                 "update pack@" + gone,
                                 "log " + s.pier + due + "pack every 1 day(s)",
                                 "update pack@" + s.pier,
                                 "log " + s.pier + ": [hollin] Scheduled pack is waiting for the ship to become free; retrying soon",
                                 "log " + s.pier2 + due + "meld every 1 day(s)",
                                 "update meld@" + s.pier2,  // marked running
                                 "log " + s.pier2 + ": [hollin] Failed to start scheduled meld: Failed to start the "
                                                    "maintenance worker: Resource temporarily unavailable",
                                 "update meld@" + s.pier2,
                             }));
  auto l = s.list();
  EXPECT_EQ(l[0].lastStatus, "error");
  EXPECT_EQ(l[1].lastStatus, "waiting");
  EXPECT_EQ(l[2].lastStatus, "error");
  EXPECT_EQ(l[2].lastError, "Failed to start the maintenance worker: Resource temporarily unavailable");
  EXPECT_EQ(schedules_from_file_text(test::read_text(schedules_path(*s.state))).value(), l);
  finish_active_memory_op(*s.state, s.pier);
}

// A busy pier whose save fails ends the pass there: what came after it in the pass is neither
// sent nor started, and its schedules are as they were before the pass.
TEST(SchedulerTick, AFailedSaveOfABusyPierEndsThePass) {
  Scheduler s;
  const std::string gone = s.dir.sub("gone/zod");
  std::vector<MemorySchedule> seeded{s.due(s.pier, "pack"), s.due(gone, "pack"), s.due(s.pier2, "meld")};
  s.seed(seeded);
  s.app->clear();
  std::optional<test::FileSizeLimit> limit;
  s.hook->hook_event = "memory-schedule-updated";
  s.hook->on_event = [&](const std::string&) {
    ASSERT_TRUE(begin_active_memory_op(*s.state, s.pier).ok());
    limit.emplace(16);
  };
  Status r = run_scheduler_tick(s.hook);
  limit.reset();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "File too large (os error 27)");
  EXPECT_EQ(s.pass_events(), (std::vector<std::string>{
                                 "update pack@" + s.pier,
                                 "update pack@" + gone,
                                 "update meld@" + s.pier2,
                                 "log " + s.pier + ": [hollin] Scheduled maintenance due: pack every 1 day(s)",
                             }));
  auto l = s.list();
  EXPECT_EQ(l[0].lastStatus, "waiting");  // kept in memory
  EXPECT_EQ(l[1], seeded[1]);
  EXPECT_EQ(l[2], seeded[2]);
  EXPECT_FALSE(is_memory_op_active(*s.state, s.pier2));
  EXPECT_TRUE(s.runs().empty());
  EXPECT_TRUE(s.app->events_named("memory-op-done").empty());
  finish_active_memory_op(*s.state, s.pier);
}

// When the save at the end of the pass fails, the changes stay in memory and none is announced;
// the file keeps what the claims' save wrote. As with a failed save of each: a start failure is
// recorded quietly, a busy pier ends the pass with the save's error.
TEST(SchedulerTick, FailedSaveAtTheEndKeepsTheChangesInMemory) {
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy at the start" : "start failed");
    Scheduler s;
    const std::string pier = busy ? s.pier : s.dir.sub("gone/zod");
    s.seed({s.due(pier, "pack")});
    s.app->clear();
    std::optional<test::FileSizeLimit> limit;
    s.hook->hook_event = "memory-schedule-updated";  // the claim's, after its save
    s.hook->on_event = [&](const std::string&) {
      if (busy) {
        ASSERT_TRUE(begin_active_memory_op(*s.state, pier).ok());
      }
      limit.emplace(16);
    };
    Status r = run_scheduler_tick(s.hook);
    limit.reset();
    if (busy) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "File too large (os error 27)");
    } else {
      EXPECT_TRUE(r.ok());
    }
    MemorySchedule got = s.list().front();
    EXPECT_FALSE(got.running);
    EXPECT_EQ(got.lastStatus, busy ? "waiting" : "error");
    auto saved = schedules_from_file_text(test::read_text(schedules_path(*s.state))).value();
    EXPECT_TRUE(saved.front().running);
    EXPECT_EQ(saved.front().lastStatus, "running");
    EXPECT_EQ(s.updates().size(), 1u);  // the claim's only
  }
}

TEST(SchedulerLoop, PassesThirtySecondsApartAndFailuresArePrinted) {
  Scheduler s;
  s.seed({s.due(s.pier, "pack")});
  test::StderrCapture err;
  {
    test::FileSizeLimit limit(16);
    run_scheduler_loop(s.hook, 3);
  }
  EXPECT_EQ(s.clock.sleeps(), (std::vector<milliseconds>{milliseconds(30'000), milliseconds(30'000)}));
  // The failed save prints itself, then the pass prints its failure.
  std::vector<std::string> pass = {"[hollin] Failed to save the schedules: File too large (os error 27)",
                                   "[hollin] Memory scheduler tick failed: File too large (os error 27)"};
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), pass.begin(), pass.end());
  EXPECT_EQ(err.lines(), expected);
}

TEST(SchedulerLoop, ShortenedPauseSeparatesThePasses) {
  Scheduler s;
  ASSERT_EQ(scheduler_pause(), milliseconds(30'000));
  set_scheduler_pause(milliseconds(1'500));
  run_scheduler_loop(s.hook, 3);
  set_scheduler_pause(milliseconds(30'000));
  EXPECT_EQ(s.clock.sleeps(), (std::vector<milliseconds>{milliseconds(1'500), milliseconds(1'500)}));
}

}  // namespace
}  // namespace hollin::commands
