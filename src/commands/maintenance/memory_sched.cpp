/*
 * Keeps the recurring maintenance schedules held in ShipState and tells the app when they change.
 * A change takes the schedules lock, finds the entry by pier path and op, edits the list in memory
 * and writes the whole list through persist_schedules in the same locked block; the event goes out
 * after the block ends. A run reports through mark_schedule_running at its start and
 * record_schedule_result at its end, and the second call moves the next run time on. The getters
 * hand out copies made under the lock, so no caller keeps a reference into the list.
 */
#include "commands/maintenance/memory_sched.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/maintenance/schedule_store.h"
#include "commands/maintenance/schedule_times.h"
#include "platform/clock.h"

namespace hollin::commands {
namespace {

// Changes the first schedule of the pier and op under the schedules lock and writes the list;
// announces the change once the lock is released and the write has succeeded.
template <class F>
void change_run_state(const AppHandle& app, const std::string& pier_path, const std::string& op, F&& change) {
  // The normalised form serves both the lookup and the event, so listeners see one spelling
  // whatever the caller passed.
  auto norm = normalize_op(op);
  if (!norm) return;
  ShipState& state = app->state();
  {
    // The iterator below is valid only while this lock is held, so lookup, change and write share
    // one block. Both early returns inside it leave without an event.
    auto list = state.schedules.lock();
    auto it = std::find_if(list->begin(), list->end(),
                           [&](const MemorySchedule& s) { return is_schedule(s, pier_path, *norm); });
    if (it == list->end()) return;
    // The callback runs under the schedules lock and must not take that lock itself.
    change(*it);
    if (!persist_schedules(state, *list).ok()) return;
  }
  emit_schedule_updated(app, pier_path, *norm);
}

Err invalid_op(const std::string& op) { return Err("Invalid memory op: " + op); }
Err no_ship(const std::string& pier_path) { return Err("No ship found at " + pier_path); }

// With an empty handle the event is dropped and the change it would announce still stands.
void emit(const AppHandle& app, const char* event, const nlohmann::json& payload) {
  if (app) app->emit(event, payload);
}

// The op must be spelled as normalize_op gives it, because the check for missing defaults compares
// it with the stored op directly.
struct DefaultRow {
  const char* op;
  const char* start;
};
// The start times lie one hour apart, so the defaults of one pier do not share a start time. The
// row order is also the order in which missing schedules are appended and announced.
constexpr DefaultRow kDefaults[] = {{"pack", "00:00"}, {"meld", "01:00"}, {"roll", "02:00"}, {"chop", "03:00"}};

}  // namespace

void mark_schedule_running(const AppHandle& app, const std::string& pier_path, const std::string& op) {
  change_run_state(app, pier_path, op, [](MemorySchedule& s) {
    // set_memory_schedule reads this flag: while it is set, an edit keeps the stored next run time
    // instead of computing a new one.
    s.running = true;
    s.lastStatus = "running";
    s.lastError.reset();
  });
}

// Works on the entry alone and takes no lock. The caller passes the time, so lastRunAt and the
// base of nextRunAt are the same instant.
void apply_schedule_result(MemorySchedule& s, bool success, std::optional<std::string> error, int64_t now) {
  s.running = false;
  s.lastRunAt = now;
  s.lastStatus = success ? "success" : "error";
  // A success also drops an error text that was passed along with it.
  if (success) s.lastError.reset();
  else s.lastError = std::move(error);
  // Counted from the recorded end of this run, not from the time it was due.
  s.nextRunAt = compute_next_run_at(now, s.intervalDays, s.enabled, s.startTime);
}

void record_schedule_result(const AppHandle& app, const std::string& pier_path, const std::string& op, bool success,
                            std::optional<std::string> error) {
  change_run_state(app, pier_path, op, [&](MemorySchedule& s) {
    // A clock set before 1970 gives a negative time, which is recorded as 0: -5 becomes 0. Moving
    // the error out is fine because change_run_state calls the callback at most once.
    apply_schedule_result(s, success, std::move(error), std::max<int64_t>(unix_now(), 0));
  });
}

void emit_schedule_updated(const AppHandle& app, const std::string& pier_path, const std::string& op) {
  emit(app, "memory-schedule-updated", {{"op", op}, {"pierPath", pier_path}, {"success", true}});
}

Status ensure_default_memory_schedules_for_ship(const AppHandle& app, ShipState& state, const std::string& pier_path) {
  std::vector<std::string> added;
  {
    auto list = state.schedules.lock();
    // The missing rows are collected first because making room needs their number and may erase
    // entries from the list. If pack and meld are present, roll and chop are missing and room for
    // 2 is asked for. The pointers stay valid since kDefaults is static.
    std::vector<const DefaultRow*> missing;
    for (const auto& row : kDefaults) {
      bool present = std::any_of(list->begin(), list->end(),
                                 [&](const MemorySchedule& s) { return s.pierPath == pier_path && s.op == row.op; });
      if (!present) missing.push_back(&row);
    }
    // All of them or none: a list that stays full is left as it is.
    HOLLIN_TRY(make_room_for_schedules(state, *list, pier_path, missing.size()));
    for (const DefaultRow* r : missing) {
      const DefaultRow& row = *r;
      MemorySchedule s;
      s.pierPath = pier_path;
      s.op = row.op;
      s.intervalDays = 1;
      s.enabled = true;
      s.startTime = row.start;
      // A new schedule has no last run to count from, hence the empty first argument.
      s.nextRunAt = compute_next_run_at(std::nullopt, 1, true, row.start);
      s.running = false;
      list->push_back(std::move(s));
      // Remembered so that the events can be sent once the lock is gone.
      added.emplace_back(row.op);
    }
    // With all four present there is no write and no event, so repeated calls change nothing.
    if (added.empty()) return ok();
    // On failure the added schedules stay in memory; the next successful write stores them.
    HOLLIN_TRY(persist_schedules(state, *list));
  }
  for (const auto& op : added) emit_schedule_updated(app, pier_path, op);
  return ok();
}

// The temporary lock lives until the returned copy is complete, so the copy shows the list at one
// moment.
std::vector<MemorySchedule> list_memory_schedules(ShipState& state) { return *state.schedules.lock(); }

Result<std::optional<MemorySchedule>> get_memory_schedule(ShipState& state, const std::string& pier_path,
                                                          const std::string& op) {
  auto norm = normalize_op(op);
  if (!norm) return invalid_op(op);
  if (!ship_exists(state, pier_path)) return no_ship(pier_path);
  std::optional<MemorySchedule> found;
  {
    auto list = state.schedules.lock();
    for (const auto& s : *list) {
      if (is_schedule(s, pier_path, *norm)) {
        found = s;
        break;
      }
    }
  }
  // An empty optional is a success: the pier is known but has no such schedule. Only an unknown op
  // or pier gives an error.
  return Result<std::optional<MemorySchedule>>(std::move(found));
}

Result<std::vector<MemorySchedule>> get_memory_schedules_for_ship(ShipState& state, const std::string& pier_path) {
  if (!ship_exists(state, pier_path)) return no_ship(pier_path);
  std::vector<MemorySchedule> out;
  {
    auto list = state.schedules.lock();
    for (const auto& s : *list)
      if (s.pierPath == pier_path) out.push_back(s);
  }
  return out;
}

Status set_memory_schedule(const AppHandle& app, ShipState& state, const MemorySchedule& arg) {
  auto op = normalize_op(arg.op);
  if (!op) return invalid_op(arg.op);
  if (arg.intervalDays == 0) return Err(std::string(kIntervalTooSmall));
  if (!ship_exists(state, arg.pierPath)) return no_ship(arg.pierPath);
  {
    auto list = state.schedules.lock();
    auto it = std::find_if(list->begin(), list->end(),
                           [&](const MemorySchedule& s) { return is_schedule(s, arg.pierPath, *op); });
    // A copy of the old entry, while the iterator keeps the place in the list that the new record
    // will take.
    std::optional<MemorySchedule> existing;
    if (it != list->end()) existing = *it;

    // The start time comes from the argument, else from the stored entry, else from
    // kDefaultStartTime. An unusable argument over a stored "02:00" therefore keeps "02:00".
    std::optional<std::string> start = canonical_start_time(arg.startTime);
    if (!start && existing) start = canonical_start_time(existing->startTime);

    MemorySchedule rec;
    rec.pierPath = arg.pierPath;
    rec.op = *op;
    rec.intervalDays = arg.intervalDays;
    rec.enabled = arg.enabled;
    rec.startTime = start.value_or(kDefaultStartTime);
    if (!existing) {
      rec.nextRunAt = compute_next_run_at(std::nullopt, arg.intervalDays, arg.enabled, rec.startTime);
    } else if (existing->running) {
      // The run's result computes the next time.
      rec.nextRunAt = existing->nextRunAt;
    } else {
      // Counted from the last run, not from the edit: changing the interval from 1 to 7 days
      // applies the 7 days to the last run time.
      rec.nextRunAt = compute_next_run_at(existing->lastRunAt, arg.intervalDays, arg.enabled, rec.startTime);
    }
    if (existing) {
      rec.lastRunAt = existing->lastRunAt;
      rec.lastStatus = existing->lastStatus;
      rec.lastError = existing->lastError;
      rec.running = existing->running;
    }
    // Replacing in place keeps the entry's position, which make_room_for_schedules reads as its
    // age. An entry that is replaced needs no extra room.
    if (it != list->end()) {
      *it = std::move(rec);
    } else {
      // This may erase entries of other piers and so invalidate the iterator, which this branch
      // does not use again.
      HOLLIN_TRY(make_room_for_schedules(state, *list, arg.pierPath, 1));
      list->push_back(std::move(rec));
    }
    HOLLIN_TRY(persist_schedules(state, *list));
  }
  emit_schedule_updated(app, arg.pierPath, *op);
  return ok();
}

Status clear_memory_schedule(const AppHandle& app, ShipState& state, const std::string& pier_path,
                             const std::string& op) {
  auto norm = normalize_op(op);
  if (!norm) return invalid_op(op);
  if (!ship_exists(state, pier_path)) return no_ship(pier_path);
  {
    auto list = state.schedules.lock();
    // Removes duplicates as well, so a later lookup cannot turn up a second entry for the same
    // pier and op.
    auto end = std::remove_if(list->begin(), list->end(),
                              [&](const MemorySchedule& s) { return is_schedule(s, pier_path, *norm); });
    // The new end equals the old one only when nothing matched, and then the list is unchanged.
    if (end == list->end()) return Err("No schedule found for " + pier_path + " / " + *norm);
    list->erase(end, list->end());
    HOLLIN_TRY(persist_schedules(state, *list));
  }
  emit(app, "memory-schedule-updated", {{"deleted", true}, {"op", *norm}, {"pierPath", pier_path}, {"success", true}});
  return ok();
}

Status clear_all_memory_schedules_for_ship(const AppHandle& app, ShipState& state, const std::string& pier_path) {
  if (!ship_exists(state, pier_path)) return no_ship(pier_path);
  {
    auto list = state.schedules.lock();
    // Matches on the pier path alone, so entries go whatever their op.
    auto end = std::remove_if(list->begin(), list->end(),
                              [&](const MemorySchedule& s) { return s.pierPath == pier_path; });
    if (end == list->end()) return Err("No schedules found for " + pier_path);
    list->erase(end, list->end());
    HOLLIN_TRY(persist_schedules(state, *list));
  }
  // One event covers the whole removal: it carries deletedAll and no op, so a listener must drop
  // all entries of the pier.
  emit(app, "memory-schedule-updated", {{"deletedAll", true}, {"pierPath", pier_path}, {"success", true}});
  return ok();
}

}  // namespace hollin::commands
