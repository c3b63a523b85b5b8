#include "platform/kill_helpers.h"

#include <signal.h>

#include "platform/clock.h"
#include "platform/procs.h"

namespace hollin::procs {

Status kill_ship_by_pid(uint64_t pid) {
  // kill(2) rather than the `kill` program: no process start to fail, and never 0 or -1.
  if (procs::signallable_pid(pid)) (void)::kill(static_cast<pid_t>(pid), SIGKILL);
  sleep_ms(800);
  return ok();
}

Result<std::vector<pid_t>> signal_pier_runtimes(const std::string& pier_path, int sig) {
  auto pids = procs::runtime_pids_of_pier(pier_path);
  if (!pids) return pids;
  for (pid_t pid : pids.value()) (void)::kill(pid, sig);
  return pids;
}

Status kill_ships_by_pier_path(const std::string& pier_path) {
  auto killed = signal_pier_runtimes(pier_path, SIGKILL);
  if (!killed) return Err("Failed to kill ships at " + pier_path + ": " + killed.error());
  sleep_ms(800);
  return ok();
}

Status force_kill_child(Child& child) {
  if (auto k = child.kill(); !k) return Err("Failed to kill child process: " + k.error());
  (void)child.wait();
  return ok();
}

std::vector<pid_t> find_urbit_process_pids(const std::string& pier_path) {
  auto pids = procs::runtime_pids_of_pier(pier_path);
  return pids ? pids.value() : std::vector<pid_t>{};
}

}  // namespace hollin::procs
