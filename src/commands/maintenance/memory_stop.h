// Bringing a pier's runtime down before offline maintenance or a runtime update, and back up
// afterwards. Processes of a pier are only ever found and signalled through the matcher of
// platform/procs.h, so another pier whose path merely begins with this one is never touched.
// Blocking; every wait goes through the clock. Thread-safe: the lists of ShipState are taken one
// at a time and none is held across a wait, a signal or a click run.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/app.h"
#include "state/ship_state.h"

namespace hollin::commands {

// The live runtime processes of the pier (this program and zombies excluded), by the one matcher
// of platform/procs.h; `binary_path` is the ship's recorded runtime. Empty when the process list
// cannot be read.
std::vector<pid_t> find_urbit_process_pids(const std::string& pier_path, const std::string& binary_path = {});

// Whether the pier's lock names a live runtime of this pier: the holder of its `.vere.lock`, or the
// pid of its `.urb/lock`. A pid outside 2..INT32_MAX or one that now belongs to another program is
// not live, so it is never signalled.
bool lock_names_live_runtime(const std::string& pier_path);

// The stop before maintenance: the click exit request, a wait for the lock file and then for the
// pier's runtimes to go, SIGTERM and SIGKILL to whatever is left, then the clean-up of the pier's
// child, stdin senders and record (stopped, no pid, url or loopback port) whatever happened. The
// lock file is removed only once no runtime of the pier is left. True when none is left.
bool stop_for_maintenance(const std::string& pier_path, const AppHandle& app, ShipState& state);

// Waits up to 20 checks (500 ms apart) for the pier's runtimes to be gone, then restarts the ship
// from its record (runtime, name and loom size) through restart_ship_internal, whose result it is.
// Refused (runs_elsewhere_text) when `folder` is given and the pier path no longer leads to it.
[[nodiscard]] Status restart_ship_after_maintenance(const std::string& pier_path, const AppHandle& app,
                                                    const std::optional<fs::FolderId>& folder = std::nullopt);

}  // namespace hollin::commands
