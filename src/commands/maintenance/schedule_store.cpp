/*
 * Reads and writes the schedules file and holds the identity, capacity and repair rules for its
 * entries. load_schedules_file fills the list at start-up, passing each entry through
 * normalize_loaded_schedule; later changes write the whole list back through persist_schedules.
 * The limit is checked when room is made and again before writing, so the file stays readable.
 * Code here that needs both locks takes schedules before ships, and new callers must keep that
 * order.
 */
#include "commands/maintenance/schedule_store.h"

#include <algorithm>
#include <unordered_set>

#include "commands/maintenance/schedule_times.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace hollin::commands {
std::string schedules_path(const ShipState& state) { return path::join(state.app_data_dir(), kSchedulesFile); }

bool is_schedule(const MemorySchedule& s, std::string_view pier_path, std::string_view op) {
  // The plain comparison spares normalising an op that already matches. A stored op that is
  // unknown normalises to an empty optional, which equals no op.
  return s.pierPath == pier_path && (s.op == op || normalize_op(s.op) == op);
}

bool ship_exists(ShipState& state, const std::string& pier_path) {
  auto ships = state.ships.lock();
  for (const auto& s : *ships)
    if (s.pierPath == pier_path) return true;
  return false;
}

std::string schedules_full_text() {
  return "The schedules list is full: it holds at most " + std::to_string(kMaxSchedules) +
         " schedules. Clear a schedule before adding another.";
}

Status room_for_schedules(const std::vector<MemorySchedule>& list, size_t adding) {
  // Adding 0 checks the list itself, as persist_schedules does.
  if (list.size() + adding <= kMaxSchedules) return ok();
  return Err(schedules_full_text());
}

Status make_room_for_schedules(ShipState& state, std::vector<MemorySchedule>& list, const std::string& pier_path,
                               size_t adding) {
  if (room_for_schedules(list, adding).ok()) return ok();
  // Cannot wrap below zero, since the check above has shown that the sum exceeds the limit. With
  // one free place and 4 to add, 3 entries must go.
  const size_t need = list.size() + adding - kMaxSchedules;
  auto ships = state.ships.lock();
  // The views point into the ship records, so the ships lock must be held for as long as this set
  // is used.
  std::unordered_set<std::string_view> listed;
  for (const auto& s : *ships) listed.insert(s.pierPath);
  if (!listed.contains(pier_path)) return Err(schedules_full_text());
  auto unlisted = [&](const MemorySchedule& s) { return !listed.contains(s.pierPath); };
  // Counted before anything is erased, so a refusal leaves the list whole. It also guarantees that
  // the loop below finds enough entries before the end.
  if (static_cast<size_t>(std::count_if(list.begin(), list.end(), unlisted)) < need) return Err(schedules_full_text());
  // New schedules are appended, so the list runs from the oldest to the newest: the first `need`
  // unlisted ones go, the rest keep their order.
  auto cut = list.begin();
  // Stops just past the last entry that must go. With unlisted entries at positions 0, 3 and 5 and
  // 2 needed, it stops at 4: entries 0 and 3 go, 5 stays.
  for (size_t found = 0; found < need; ++cut)
    if (unlisted(*cut)) ++found;
  list.erase(std::remove_if(list.begin(), cut, unlisted), cut);
  return ok();
}

Status persist_schedules(ShipState& state, const std::vector<MemorySchedule>& schedules) {
  // What is written must read back at the next start.
  HOLLIN_TRY(room_for_schedules(schedules, 0));
  std::string text = schedules_to_pretty(schedules);
  if (text.size() > kMaxDataFileBytes)
    return Err("The schedules would be larger than " + std::to_string(kMaxDataFileBytes >> 20) +
               " MiB, more than is read back at the next start");
  HOLLIN_TRY(fs::create_dir_all(state.app_data_dir(), 0700));
  std::string file = schedules_path(state);
  Status written = state.data_files.before_save(file, "schedules");
  // Skipped when before_save refused, so a file it wants left alone is not overwritten.
  if (written) written = fs::write_file_atomic(file, text, 0600);
  if (!written) {
    eprintln("[hollin] Failed to save the schedules: " + written.error());
    return written;
  }
  (void)state.save();
  return ok();
}

std::optional<MemorySchedule> normalize_loaded_schedule(MemorySchedule s) {
  auto op = normalize_op(s.op);
  if (!op) return std::nullopt;
  s.op = *op;

  // An entry without a usable start time takes it from its next run, then from its last run,
  // before falling back to the default.
  std::optional<std::string> start = canonical_start_time(s.startTime);
  if (!start && s.nextRunAt) start = start_time_from_timestamp(*s.nextRunAt);
  if (!start && s.lastRunAt) start = start_time_from_timestamp(*s.lastRunAt);
  s.startTime = start.value_or(kDefaultStartTime);

  if (s.lastStatus == "running") {
    s.lastStatus = "error";
    if (!s.lastError) s.lastError = "Hollin restarted while maintenance was running.";
  }
  // No run survives a restart of the program, and a flag left set would make later edits keep the
  // old next run time.
  s.running = false;

  // An interval of 0 days would make the schedule due again at every pass, stopping the ship each
  // time for roll and chop: it is kept switched off with the reason, as the commands refuse it.
  if (s.intervalDays < 1) {
    s.enabled = false;
    s.lastStatus = "error";
    s.lastError = std::string(kIntervalTooSmall);
  }

  // Must follow the interval check, which may have just switched the entry off. A stored next run
  // time of an enabled entry is kept, even when it has already passed.
  if (!s.enabled) {
    s.nextRunAt.reset();
  } else if (!s.nextRunAt) {
    s.nextRunAt = compute_next_run_at(s.lastRunAt, s.intervalDays, true, s.startTime);
  }
  return s;
}

void load_schedules_file(ShipState& state) {
  // Built without the schedules lock, which is then held only for the one assignment that replaces
  // the list.
  std::vector<MemorySchedule> kept;
  for (auto& s : state.data_files.load(schedules_path(state), schedules_from_file_text))
    if (auto n = normalize_loaded_schedule(std::move(s))) kept.push_back(std::move(*n));
  *state.schedules.lock() = std::move(kept);
}

}  // namespace hollin::commands
