// Ending runtime processes by force. None of these touches ShipState.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/process.h"
#include "platform/result.h"

namespace hollin::procs {

// SIGKILL to the pid (only 1 < pid <= INT32_MAX is ever signalled), then an 800 ms pause (and up
// to a second more while it has not ended).
// Callers check first that the pid is still a runtime of the pier they mean.
[[nodiscard]] Status kill_ship_by_pid(uint64_t pid);

// The runtimes of a pier are those of the matcher (procs.h); `binary_path` is the ship's recorded
// runtime, empty when none is known.

// Sends sig to every live runtime process of the pier, no pause. Which pids were signalled; fails
// only when the process list cannot be read.
[[nodiscard]] Result<std::vector<pid_t>> signal_pier_runtimes(const std::string& pier_path, int sig,
                                                              const std::string& binary_path = {});

// SIGKILL to every live runtime process of the pier, then 800 ms (and up to a second more for each
// that has not ended).
// "Failed to kill ships at {}: {}" when the process list cannot be read.
[[nodiscard]] Status kill_ships_by_pier_path(const std::string& pier_path, const std::string& binary_path = {});

// SIGKILL through the child's handle, then reaps it. "Failed to kill child process: {}" when the
// signal cannot be sent (a child already reaped); then no wait.
[[nodiscard]] Status force_kill_child(Child& child);

// The live runtime processes of a pier, this program excluded; empty when the list cannot be read.
std::vector<pid_t> find_urbit_process_pids(const std::string& pier_path, const std::string& binary_path = {});

}  // namespace hollin::procs
