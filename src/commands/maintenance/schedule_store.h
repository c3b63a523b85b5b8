// The schedules file and the rules every schedule operation shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "state/memory_schedule.h"
#include "state/ship_state.h"

namespace hollin::commands {

inline constexpr const char* kSchedulesFile = "hollin_schedules.json";

std::string schedules_path(const ShipState& state);

// Schedule identity: the pier path byte for byte and the op after normalisation (`op` is
// normalised already).
bool is_schedule(const MemorySchedule& s, std::string_view pier_path, std::string_view op);

// Whether a registered ship has exactly this pier path. Takes the ships lock alone: call it before
// taking the schedules lock.
bool ship_exists(ShipState& state, const std::string& pier_path);

// Writes `schedules` (the whole list) to the schedules file, atomically, mode 0600, then saves the
// registry (its failure ignored). The caller holds the schedules lock for the whole call and must
// not hold the ships lock. A file that the start-up found damaged is kept aside first as
// "<file>.bad-<unix time>"; one it could not read is left as it is and the write refused with the
// system's text (ShipState::data_files). A list that would not read back (more than
// kMaxSchedules, a file past kMaxDataFileBytes) is refused with nothing written. Gives the
// write's error text; memory is not touched.
[[nodiscard]] Status persist_schedules(ShipState& state, const std::vector<MemorySchedule>& schedules);

// What adding a schedule to a full list is refused with.
std::string schedules_full_text();
// Whether `adding` more schedules fit beside `list`: schedules_full_text() when they do not.
[[nodiscard]] Status room_for_schedules(const std::vector<MemorySchedule>& list, size_t adding);
// Makes room in `list` for `adding` more schedules of `pier_path`. When they would not fit and the
// pier has a ship record, schedules whose pier has none (nothing can show or clear them) go first,
// the oldest first, as few as are needed. When that is not enough, or the pier itself has no
// record, `list` stays as it is and schedules_full_text() is given. The caller holds the schedules
// lock; this takes the ships lock inside it.
[[nodiscard]] Status make_room_for_schedules(ShipState& state, std::vector<MemorySchedule>& list,
                                             const std::string& pier_path, size_t adding);

// What a schedule with an interval below one day is refused with.
inline constexpr std::string_view kIntervalTooSmall = "interval_days must be greater than 0";

// A schedule read from the file, made fit for use (op lower-cased, start time canonical, an
// interrupted run marked as failed, an interval below one day switched off with that error, next
// run time filled in), or none when its op is unknown.
std::optional<MemorySchedule> normalize_loaded_schedule(MemorySchedule schedule);

// Start-up: reads the schedules file, normalises each schedule and puts the kept ones into the
// schedules list. A missing, damaged or unreadable file gives an empty list, silently (what the
// saves then do: persist_schedules).
void load_schedules_file(ShipState& state);

}  // namespace hollin::commands
