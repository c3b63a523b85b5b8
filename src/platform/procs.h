// Finding the runtime processes of a pier from /proc, by exact arguments: argv[0] is a runtime
// (`urbit`, `.run`, `urbit-*`, `vere-*`) and one argument equals the pier path (with or without a
// trailing "/"), or argv[0] is "<pier>/.run". Never a substring or a pattern, so /s/zod never
// matches /s/zod2.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace hollin::procs {

// Whether an argument vector is that of a runtime of the pier.
bool is_runtime_cmdline(const std::vector<std::string>& argv, std::string_view pier);

// The argument vector of a live process (empty when it is gone or unreadable).
std::vector<std::string> cmdline_of(pid_t pid);
bool is_zombie(pid_t pid);

// Live, non-zombie runtime processes of the pier, this process excluded. Fails only when /proc
// cannot be listed.
Result<std::vector<pid_t>> runtime_pids_of_pier(std::string_view pier);

// Whether pid is a live, non-zombie runtime of the pier (false for pids outside 2..INT32_MAX).
bool is_runtime_of_pier(uint64_t pid, std::string_view pier);

// The only pids that may ever be signalled by number.
inline bool signallable_pid(uint64_t pid) { return pid > 1 && pid <= 0x7fffffffULL; }

}  // namespace hollin::procs
