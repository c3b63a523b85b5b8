// Ending runtime processes by force. None of these touches ShipState.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/process.h"
#include "platform/result.h"

namespace hollin::procs {

// SIGKILL to the pid (only 1 < pid <= INT32_MAX is ever signalled), then an 800 ms pause.
// Callers check first that the pid is still a runtime of the pier they mean.
[[nodiscard]] Status kill_ship_by_pid(uint64_t pid);

// Sends sig to every live runtime process of the pier (exact-argument match), no pause. Which pids
// were signalled; fails only when the process list cannot be read.
[[nodiscard]] Result<std::vector<pid_t>> signal_pier_runtimes(const std::string& pier_path, int sig);

// SIGKILL to every live runtime process of the pier (exact-argument match), then 800 ms.
// "Failed to kill ships at {}: {}" when the process list cannot be read.
[[nodiscard]] Status kill_ships_by_pier_path(const std::string& pier_path);

// SIGKILL through the child's handle, then reaps it. "Failed to kill child process: {}" when the
// signal cannot be sent (a child already reaped); then no wait.
[[nodiscard]] Status force_kill_child(Child& child);

// The live runtime processes of a pier, this program excluded; empty when the list cannot be read.
std::vector<pid_t> find_urbit_process_pids(const std::string& pier_path);

}  // namespace hollin::procs
