#include "commands/maintenance/scheduler.h"

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "commands/maintenance/memory_helpers.h"
#include "commands/maintenance/memory_op.h"
#include "commands/maintenance/memory_sched.h"
#include "commands/maintenance/schedule_store.h"
#include "commands/maintenance/schedule_times.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "state/memory_schedule.h"

namespace hollin::commands {
namespace {

std::atomic<int64_t> g_pause_ms{30'000};

int64_t now_seconds() { return std::max<int64_t>(unix_now(), 0); }

bool is_due(const MemorySchedule& s, int64_t now) {
  return s.enabled && !s.running && s.nextRunAt && *s.nextRunAt <= now;
}

struct Waiting {
  MemorySchedule schedule;
  int64_t retry_at;
};

struct ClaimedSchedules {
  std::vector<MemorySchedule> claimed;
  std::vector<Waiting> waiting;
  // The claimed schedules as they were before the pass, to put back what was never started.
  std::vector<MemorySchedule> claimed_before;
};

bool same_identity(const MemorySchedule& s, const MemorySchedule& other) {
  return s.pierPath == other.pierPath && normalize_op(s.op) == normalize_op(other.op);
}

// Puts the run fields of each schedule back as they were before the pass, where the schedule is
// still marked running by the pass.
void restore_unstarted(std::vector<MemorySchedule>& list, const std::vector<MemorySchedule>& before) {
  for (const auto& old : before) {
    for (auto& s : list) {
      if (!same_identity(s, old)) continue;
      if (s.running) {
        s.running = old.running;
        s.lastStatus = old.lastStatus;
        s.lastError = old.lastError;
        s.nextRunAt = old.nextRunAt;
      }
      break;
    }
  }
}

// Steps 2 to 7 of a pass: the claims under the schedules lock, and the file write.
Result<ClaimedSchedules> claim_due(ShipState& state, int64_t now) {
  std::set<std::string> busy = state.busy_piers.lock()->texts();
  ClaimedSchedules out;
  auto list = state.schedules.lock();
  std::vector<std::pair<size_t, MemorySchedule>> before;
  for (size_t i = 0; i < list->size(); ++i) {
    MemorySchedule& s = (*list)[i];
    if (!is_due(s, now)) continue;
    before.emplace_back(i, s);
    if (busy.count(s.pierPath)) {
      int64_t retry = compute_busy_retry_at(now, s.pierPath, s.op);
      s.running = false;
      s.lastStatus = "waiting";
      s.lastError.reset();
      s.nextRunAt = retry;
      out.waiting.push_back({s, retry});
    } else {
      out.claimed_before.push_back(s);
      s.running = true;
      s.lastStatus = "running";
      s.lastError.reset();
      busy.insert(s.pierPath);
      out.claimed.push_back(s);
    }
  }
  if (before.empty()) return out;
  if (auto written = persist_schedules(state, *list); !written) {
    // Nothing has started: leaving the marks would show "running" (and hide the schedule from
    // every later pass) until the program restarts.
    for (auto& [i, old] : before) (*list)[i] = std::move(old);
    return std::move(written).take_error();
  }
  return out;
}

}  // namespace

Status run_scheduler_tick(const AppHandle& app) {
  ShipState& state = app->state();
  auto claims = claim_due(state, now_seconds());
  if (!claims) return std::move(claims).take_error();
  ClaimedSchedules& c = claims.value();

  for (const auto& s : c.claimed) emit_schedule_updated(app, s.pierPath, s.op);
  for (const auto& w : c.waiting) emit_schedule_updated(app, w.schedule.pierPath, w.schedule.op);
  for (const auto& w : c.waiting) {
    int64_t delay = w.retry_at - now_seconds();
    if (delay < 91) delay = 90;
    emit_log(app, w.schedule.pierPath, "[hollin] Scheduled " + w.schedule.op +
                                           " is waiting for the ship to become free; retrying in about " +
                                           std::to_string(delay) + "s");
  }

  for (size_t i = 0; i < c.claimed.size(); ++i) {
    const MemorySchedule& s = c.claimed[i];
    emit_log(app, s.pierPath, "[hollin] Scheduled maintenance due: " + s.op + " every " +
                                  std::to_string(s.intervalDays) + " day(s)");
    MemoryOpStart start = run_memory_op(s.op, s.pierPath, app, state);
    if (start.started()) continue;
    if (start.kind != MemoryOpStart::Kind::Busy) {
      emit_log(app, s.pierPath, "[hollin] Failed to start scheduled " + s.op + ": " + start.error);
      if (!start.recorded) record_schedule_result(app, s.pierPath, s.op, false, start.error);
      continue;
    }
    int64_t retry = compute_busy_retry_at(now_seconds(), s.pierPath, s.op);
    if (auto op = normalize_op(s.op)) {
      bool found = false;
      {
        auto list = state.schedules.lock();
        for (auto& sched : *list) {
          if (sched.pierPath != s.pierPath || normalize_op(sched.op) != op) continue;
          sched.running = false;
          sched.lastStatus = "waiting";
          sched.lastError.reset();
          sched.nextRunAt = retry;
          found = true;
          break;
        }
        if (found) {
          if (auto written = persist_schedules(state, *list); !written) {
            // The claims not started yet go back, as after a failed write at the start of the pass.
            std::vector<MemorySchedule> unstarted(c.claimed_before.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                                  c.claimed_before.end());
            restore_unstarted(*list, unstarted);
            return std::move(written).take_error();
          }
        }
      }
      if (found) emit_schedule_updated(app, s.pierPath, *op);
    }
    emit_log(app, s.pierPath, "[hollin] Scheduled " + s.op + " is waiting for the ship to become free; retrying soon");
  }
  return ok();
}

std::chrono::milliseconds scheduler_pause() { return std::chrono::milliseconds(g_pause_ms.load()); }

void set_scheduler_pause(std::chrono::milliseconds pause) { g_pause_ms.store(pause.count()); }

void run_scheduler_loop(const AppHandle& app, uint64_t passes) {
  for (uint64_t n = 0; n < passes; ++n) {
    if (n > 0) sleep_ms(g_pause_ms.load());
    if (auto tick = run_scheduler_tick(app); !tick) eprintln("[hollin] Memory scheduler tick failed: " + tick.error());
  }
}

void start_memory_scheduler_loop(AppHandle app) {
  if (auto started = spawn_detached("Failed to start the maintenance scheduler",
                                    [app = std::move(app)] { run_scheduler_loop(app); });
      !started)
    eprintln("[hollin] " + started.error());
}

}  // namespace hollin::commands
