// Updating a ship's runtime: with the ship stopped, the latest runtime is downloaded into the
// folder that holds the pier and recorded as the ship's runtime, the pier's runtime runs `next`,
// and the ship is restarted. The pier stays claimed (as for maintenance) from the command until
// the worker ends with `runtime-update-done` {error, pier_path, success}.
#pragma once

#include <string>

#include "platform/app.h"
#include "platform/result.h"
#include "state/ship_state.h"

namespace hollin::commands {

// Claims the pier, stops the ship (on the caller's thread) and starts the worker. Errors:
// "Maintenance already running for {}", "No ship found at {}", runs_elsewhere_text (the ship runs
// in another folder than its pier path leads to now; the worker also stops with it, before the
// download and the restart), "Could not fully stop ship before runtime update; aborting",
// "Failed to start the runtime update worker: {}".
[[nodiscard]] Status runtime_update(const std::string& pier_path, const AppHandle& app, ShipState& state);

}  // namespace hollin::commands
