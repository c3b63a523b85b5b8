// Maintenance schedule commands, the default schedules of a new ship and the schedule events.
//
// Locking: a command validates first (the op, then the pier through ship_exists, which takes the
// ships lock alone), then holds the schedules lock from the lookup through the change and the file
// write (persist_schedules saves the registry inside it: schedules before ships), and sends its
// event only after releasing it. The caller holds no lock of ShipState.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/result.h"
#include "state/memory_schedule.h"
#include "state/ship_state.h"

namespace hollin::commands {

// Adds the four default schedules (pack 00:00, meld 01:00, roll 02:00, chop 03:00) that the pier
// lacks, writes them and announces each added one.
[[nodiscard]] Status ensure_default_memory_schedules_for_ship(const AppHandle& app, ShipState& state,
                                                              const std::string& pier_path);

// Run marks: every maintenance run, scheduled or started by hand, reports on the schedule of its
// pier and op, when there is one (nothing happens otherwise, and for an op that is none of the
// four). Each holds the schedules lock through the write and sends `memory-schedule-updated` after
// it; a failed write keeps the change in memory and sends nothing. Neither reports a failure.
//
// Started: running, lastStatus "running", no lastError; the run times stay.
void mark_schedule_running(const AppHandle& app, const std::string& pier_path, const std::string& op);
// Ended (or could not be started): not running, lastRunAt now, lastStatus "success" or "error"
// with the error text, nextRunAt from now by the schedule's interval and start time (none when
// disabled).
void record_schedule_result(const AppHandle& app, const std::string& pier_path, const std::string& op, bool success,
                            std::optional<std::string> error);
// What record_schedule_result does to the schedule, with `now` as the current time.
void apply_schedule_result(MemorySchedule& s, bool success, std::optional<std::string> error, int64_t now);

// `memory-schedule-updated` {op, pierPath, success: true}.
void emit_schedule_updated(const AppHandle& app, const std::string& pier_path, const std::string& op);

// Every schedule, in list order.
std::vector<MemorySchedule> list_memory_schedules(ShipState& state);

// The first schedule of this pier and op, or none.
Result<std::optional<MemorySchedule>> get_memory_schedule(ShipState& state, const std::string& pier_path,
                                                          const std::string& op);

// The pier's schedules, in list order.
Result<std::vector<MemorySchedule>> get_memory_schedules_for_ship(ShipState& state, const std::string& pier_path);

// Adds or replaces (in place) the schedule of the argument's pier and op. Only the pier, op,
// interval, enabled flag and start time are taken from the argument; the run fields are carried
// over from the existing schedule, and its next run time too while it runs.
[[nodiscard]] Status set_memory_schedule(const AppHandle& app, ShipState& state, const MemorySchedule& schedule);

// Removes every schedule of this pier and op.
[[nodiscard]] Status clear_memory_schedule(const AppHandle& app, ShipState& state, const std::string& pier_path,
                                           const std::string& op);

// Removes every schedule of the pier.
[[nodiscard]] Status clear_all_memory_schedules_for_ship(const AppHandle& app, ShipState& state,
                                                         const std::string& pier_path);

}  // namespace hollin::commands
