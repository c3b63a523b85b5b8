#include "commands/maintenance/scheduler.h"

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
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

struct Claim {
  MemorySchedule schedule;  // as the pass left it
  MemorySchedule before;    // as it was before the pass
  size_t index;             // its place in the list then
};

struct ClaimedSchedules {
  std::vector<Claim> claimed;
  std::vector<Waiting> waiting;
  // The list held two schedules of one identity (only a schedules file brings such twins).
  bool twins = false;
};

void put_into_waiting(MemorySchedule& s, int64_t retry) {
  s.running = false;
  s.lastStatus = "waiting";
  s.lastError.reset();
  s.nextRunAt = retry;
}

bool has_twins(const std::vector<MemorySchedule>& list) {
  std::unordered_set<std::string> seen;
  for (const auto& s : list) {
    std::string key = normalize_op(s.op).value_or(s.op);
    key += '\n';
    key += s.pierPath;
    if (!seen.insert(std::move(key)).second) return true;
  }
  return false;
}

// The first schedule with the claim's identity. No operation adds a second schedule of an identity
// that the list holds, so without twins the schedule at the claim's place, when it still has the
// identity, is that one; else the list is searched.
MemorySchedule* find_claimed(std::vector<MemorySchedule>& list, const ClaimedSchedules& c, const Claim& claim,
                             const std::string& op) {
  const std::string& pier = claim.schedule.pierPath;
  if (!c.twins && claim.index < list.size() && is_schedule(list[claim.index], pier, op)) return &list[claim.index];
  for (auto& s : list)
    if (is_schedule(s, pier, op)) return &s;
  return nullptr;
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
      put_into_waiting(s, retry);
      out.waiting.push_back({s, retry});
    } else {
      s.running = true;
      s.lastStatus = "running";
      s.lastError.reset();
      busy.insert(s.pierPath);
      out.claimed.push_back({s, before.back().second, i});
    }
  }
  if (before.empty()) return out;
  if (auto written = persist_schedules(state, *list); !written) {
    // Nothing has started: leaving the marks would show "running" (and hide the schedule from
    // every later pass) until the program restarts.
    for (auto& [i, old] : before) (*list)[i] = std::move(old);
    return std::move(written).take_error();
  }
  if (!out.claimed.empty()) out.twins = has_twins(*list);
  return out;
}

// What a pass sends after a change of its own: a run of outcomes with no operation started between
// them shares one write of the schedules file, and everything sent after the first of those changes
// waits for that write, so that each outcome still comes before the next claim and in the order of
// the pass. The write happens before the next run shows anything (run_memory_op's before_run) and
// at the end of the pass.
class Outbox {
 public:
  Outbox(const AppHandle& app, ShipState& state) : app_(app), state_(state) {}

  void line(const std::string& pier, std::string text) {
    if (!pending_) emit_log(app_, pier, text);
    else items_.push_back({Item::Line, pier, std::move(text)});
  }
  // A schedule changed in memory, to be announced after the write. When that write fails the
  // announcement is dropped, and for a busy claim (`ends_pass`) the pass ends there.
  void changed(const std::string& pier, const std::string& op, bool ends_pass, size_t claim) {
    pending_ = true;
    items_.push_back({ends_pass ? Item::SaveEndsPass : Item::Save, {}, {}, claim});
    items_.push_back({Item::Updated, pier, op});
  }

  struct Ended {
    std::string error;
    size_t claim;  // the busy claim whose write failed
  };
  // Writes what is pending and sends what waited for it. After a failed write the lines go out up
  // to the first busy claim, which ends the pass.
  std::optional<Ended> flush() {
    if (!pending_) return std::nullopt;
    pending_ = false;
    std::vector<Item> items = std::move(items_);
    items_.clear();
    Status written = [&] {
      auto list = state_.schedules.lock();
      return persist_schedules(state_, *list);
    }();
    for (const Item& it : items) {
      switch (it.kind) {
        case Item::Line: emit_log(app_, it.pier, it.text); break;
        case Item::Updated:
          if (written) emit_schedule_updated(app_, it.pier, it.text);
          break;
        case Item::SaveEndsPass:
          if (!written) return Ended{written.error(), it.claim};
          break;
        case Item::Save: break;
      }
    }
    return std::nullopt;
  }

 private:
  struct Item {
    enum Kind { Line, Updated, Save, SaveEndsPass } kind;
    std::string pier, text;  // Updated: text is the op
    size_t claim = 0;
  };
  const AppHandle& app_;
  ShipState& state_;
  bool pending_ = false;
  std::vector<Item> items_;
};

}  // namespace

Status run_scheduler_tick(const AppHandle& app) {
  ShipState& state = app->state();
  auto claims = claim_due(state, now_seconds());
  if (!claims) return std::move(claims).take_error();
  ClaimedSchedules& c = claims.value();

  for (const auto& cl : c.claimed) emit_schedule_updated(app, cl.schedule.pierPath, cl.schedule.op);
  for (const auto& w : c.waiting) emit_schedule_updated(app, w.schedule.pierPath, w.schedule.op);
  for (const auto& w : c.waiting) {
    int64_t delay = w.retry_at - now_seconds();
    if (delay < 91) delay = 90;
    emit_log(app, w.schedule.pierPath, "[hollin] Scheduled " + w.schedule.op +
                                           " is waiting for the ship to become free; retrying in about " +
                                           std::to_string(delay) + "s");
  }

  // A failed write that a busy claim waited for ends the pass: the claims after it count as never
  // started and are put back as they were, so that a later pass claims them again (those whose
  // outcome the write held, and those not reached that are still marked by this pass).
  auto end_pass = [&](const Outbox::Ended& ended, size_t reached) -> Status {
    auto list = state.schedules.lock();
    for (size_t k = ended.claim + 1; k < c.claimed.size(); ++k) {
      const Claim& claim = c.claimed[k];
      auto op = normalize_op(claim.schedule.op);
      if (!op) continue;
      MemorySchedule* found = find_claimed(*list, c, claim, *op);
      if (!found || (k >= reached && !found->running)) continue;
      found->running = claim.before.running;
      found->lastStatus = claim.before.lastStatus;
      found->lastError = claim.before.lastError;
      found->nextRunAt = claim.before.nextRunAt;
      found->lastRunAt = claim.before.lastRunAt;
    }
    return Err(ended.error);
  };

  Outbox out(app, state);
  for (size_t k = 0; k < c.claimed.size(); ++k) {
    const Claim& claim = c.claimed[k];
    const MemorySchedule& s = claim.schedule;
    out.line(s.pierPath, "[hollin] Scheduled maintenance due: " + s.op + " every " + std::to_string(s.intervalDays) +
                             " day(s)");
    std::optional<Outbox::Ended> ended;
    MemoryOpHooks hooks;
    hooks.before_run = [&] {
      ended = out.flush();
      return !ended;
    };
    hooks.caller_records_failure = true;
    MemoryOpStart start = run_memory_op(s.op, s.pierPath, app, state, hooks);
    if (start.kind == MemoryOpStart::Kind::Withdrawn) return end_pass(*ended, k);
    if (start.started()) continue;
    const bool busy = start.kind == MemoryOpStart::Kind::Busy;
    if (!busy) out.line(s.pierPath, "[hollin] Failed to start scheduled " + s.op + ": " + start.error);
    if (auto op = normalize_op(s.op)) {
      int64_t now = now_seconds();
      auto list = state.schedules.lock();
      if (MemorySchedule* found = find_claimed(*list, c, claim, *op)) {
        if (busy) put_into_waiting(*found, compute_busy_retry_at(now, s.pierPath, s.op));
        else apply_schedule_result(*found, false, start.error, now);
        out.changed(s.pierPath, *op, busy, k);
      }
    }
    if (busy)
      out.line(s.pierPath, "[hollin] Scheduled " + s.op + " is waiting for the ship to become free; retrying soon");
  }
  if (auto ended = out.flush()) return end_pass(*ended, c.claimed.size());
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
