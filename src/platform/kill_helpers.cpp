#include "platform/kill_helpers.h"

#include <signal.h>

#include "platform/clock.h"
#include "platform/procs.h"

namespace hollin::procs {
namespace {

// After the pause, how long a killed process may still take to end (real time, whatever the clock:
// what comes next must not find it alive).
constexpr std::chrono::seconds kEndLimit{1};

}  // namespace

Status kill_ship_by_pid(uint64_t pid) {
  // kill(2) rather than the `kill` program: no process start to fail, and never 0 or -1.
  if (procs::signallable_pid(pid)) (void)::kill(static_cast<pid_t>(pid), SIGKILL);
  sleep_ms(800);
  (void)procs::wait_for_end(pid, kEndLimit);
  return ok();
}

Result<std::vector<pid_t>> signal_pier_runtimes(const std::string& pier_path, int sig, const std::string& binary_path) {
  auto pids = procs::runtime_pids_of_pier(pier_path, binary_path);
  if (!pids) return pids;
  for (pid_t pid : pids.value()) (void)::kill(pid, sig);
  return pids;
}

Status kill_ships_by_pier_path(const std::string& pier_path, const std::string& binary_path) {
  auto killed = signal_pier_runtimes(pier_path, SIGKILL, binary_path);
  if (!killed) return Err("Failed to kill ships at " + pier_path + ": " + killed.error());
  sleep_ms(800);
  for (pid_t pid : killed.value()) (void)procs::wait_for_end(static_cast<uint64_t>(pid), kEndLimit);
  return ok();
}

Status force_kill_child(Child& child) {
  if (auto k = child.kill(); !k) return Err("Failed to kill child process: " + k.error());
  (void)child.wait();
  return ok();
}

std::vector<pid_t> find_urbit_process_pids(const std::string& pier_path, const std::string& binary_path) {
  auto pids = procs::runtime_pids_of_pier(pier_path, binary_path);
  return pids ? pids.value() : std::vector<pid_t>{};
}

}  // namespace hollin::procs
