// Starting a maintenance operation (pack, meld, roll, chop) on one pier: the claim, the runtime
// lookup, the schedule mark, the online test, the stop phase on the caller's thread, then the
// maintenance worker, a detached thread that runs the operation, restarts the ship after an
// offline run, records the result, releases the pier and sends `memory-op-done`
// {error, op, pier_path, success}. Progress goes to the ship's log.
#pragma once

#include <functional>
#include <string>

#include "platform/app.h"
#include "platform/result.h"
#include "state/ship_state.h"

namespace hollin::commands {

// How a start went. Busy only when the pier was already claimed; the scheduler retries those and
// records every other failure.
struct MemoryOpStart {
  // Withdrawn: the caller's before_run hook said no; nothing of the run happened.
  enum class Kind { Started, Busy, Failed, Withdrawn };
  Kind kind = Kind::Started;
  std::string error;
  // The failure came after the schedule was marked running and has been recorded on it already.
  bool recorded = false;

  bool started() const { return kind == Kind::Started; }
  Status status() const { return started() ? ok() : Status(Err(error)); }
};

// What the scheduler asks of a start besides what the commands do.
struct MemoryOpHooks {
  // Runs once the checks have passed, before anything of the run is seen (the schedule mark, the
  // stop phase): the scheduler sends what waits for its own write there. False withdraws the
  // start; the pier is released again.
  std::function<bool()> before_run;
  // A failure after the schedule mark is left to the caller to record, after its own line.
  bool caller_records_failure = false;
};

// Returns after the stop phase (which can take about a minute) and the start of the worker.
// "Invalid memory op: {}", "Maintenance already running for {}", "No ship found at {}",
// "Could not determine pier parent directory", "Could not determine pier name",
// runs_elsewhere_text (the ship runs in another folder than its pier path leads to now),
// "Could not fully stop ship before {}; aborting maintenance to avoid locked pier",
// "Could not stop ship before {} using stop button flow: {}",
// "Failed to start the maintenance worker: {}".
[[nodiscard]] MemoryOpStart run_memory_op(const std::string& op, const std::string& pier_path, const AppHandle& app,
                                          ShipState& state, const MemoryOpHooks& hooks = {});

// The commands.
[[nodiscard]] Status pack_ship(const std::string& pier_path, const AppHandle& app, ShipState& state);
[[nodiscard]] Status meld_ship(const std::string& pier_path, const AppHandle& app, ShipState& state);
[[nodiscard]] Status roll_ship(const std::string& pier_path, const AppHandle& app, ShipState& state);
[[nodiscard]] Status chop_ship(const std::string& pier_path, const AppHandle& app, ShipState& state);

}  // namespace hollin::commands
