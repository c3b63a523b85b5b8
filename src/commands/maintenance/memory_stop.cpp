/*
 * Brings a pier's runtime down in growing steps and starts the ship again later.
 * stop_for_maintenance checks the folder and the lock, asks for an exit through click, polls for
 * the lock file and the processes to go, and sends signals only when that wait runs out. It then
 * brings the records in ShipState in line, and a last process scan decides its result.
 * restart_ship_after_maintenance is the counterpart, called once the offline work is done.
 */
#include "commands/maintenance/memory_stop.h"

#include <signal.h>
#include <unistd.h>

#include "commands/channels/click_stop.h"
#include "commands/maintenance/memory_helpers.h"
#include "commands/ships/boot.h"
#include "platform/clock.h"
#include "platform/folder_id.h"
#include "platform/fs.h"
#include "platform/kill_helpers.h"
#include "platform/paths.h"
#include "platform/procs.h"

namespace hollin::commands {
namespace {

// 60 checks of 500 ms make 30 s for each of the two phases in wait_for_exit. The log texts there
// and in escalate spell out 30 s, so they must change along with these values.
constexpr int kChecks = 60;
constexpr int kStepMs = 500;

std::string joined(const std::vector<pid_t>& pids) {
  std::string out;
  for (pid_t p : pids) {
    if (!out.empty()) out += ", ";
    out += std::to_string(p);
  }
  return out;
}

void clean_up(ShipState& state, const std::string& pier_path) {
  state.drop_stdin_senders(pier_path);
  state.kill_listed_child(pier_path);
  {
    // The ships lock ends with this block, before the registry is saved.
    auto ships = state.ships.lock();
    for (auto& s : *ships) {
      if (s.pierPath != pier_path) continue;
      s.status = "stopped";
      // The pid, port and url describe the ended process, so they are cleared along with the
      // status.
      s.pid.reset();
      s.loopbackPort.reset();
      s.url.clear();
      break;
    }
  }
  (void)state.save();
}

// Waits for the lock file to go, then for the pier's runtimes; true when they went in time.
bool wait_for_exit(const AppHandle& app, const std::string& pier_path, const std::string& binary,
                   const std::string& lock) {
  auto log = [&](const std::string& line) { emit_log(app, pier_path, line); };
  // The sleep comes first, so the step number gives the time passed: step 3 logs about 1500 ms.
  // The file is checked before the limit, so a lock that goes at step 60 still counts as an exit.
  for (int i = 1;; ++i) {
    sleep_ms(kStepMs);
    if (!fs::exists(lock)) {
      log("[hollin] Process-based shutdown: worker exited after ~" + std::to_string(kStepMs * i) +
          "ms, waiting for launcher…");
      break;
    }
    // Running out here does not end the wait; the processes still get the second phase, another 30
    // s.
    if (i == kChecks) {
      log("[hollin] Process-based shutdown: worker did not exit after 30s — escalating…");
      break;
    }
  }
  // This phase alone decides the result, since a process can outlast its lock file.
  for (int i = 1; i <= kChecks; ++i) {
    sleep_ms(kStepMs);
    if (find_urbit_process_pids(pier_path, binary).empty()) {
      log("[hollin] Process-based shutdown: all urbit processes exited after ~" + std::to_string(kStepMs * i) +
          "ms ✓");
      return true;
    }
  }
  return false;
}

void escalate(const AppHandle& app, ShipState& state, const std::string& pier_path, const std::string& binary,
              const std::string& lock) {
  auto log = [&](const std::string& line) { emit_log(app, pier_path, line); };
  log("[hollin] Process-based shutdown: processes still alive after 30s — force-killing…");
  if (auto pids = find_urbit_process_pids(pier_path, binary); !pids.empty())
    log("[hollin] Debug: live urbit process ids before escalation: " + joined(pids));
  (void)procs::signal_pier_runtimes(pier_path, SIGTERM, binary);
  // Gives the runtimes 3 s to act on SIGTERM before SIGKILL, which a process cannot catch.
  sleep_ms(3000);
  // Reaches the child through the list in ShipState, apart from the matcher that the two signals
  // go through.
  state.kill_listed_child(pier_path);
  (void)procs::signal_pier_runtimes(pier_path, SIGKILL, binary);
  // Killed processes need a moment to disappear before they are counted again.
  sleep_ms(1000);
  if (auto pids = find_urbit_process_pids(pier_path, binary); !pids.empty())
    log("[hollin] Debug: remaining urbit process ids after kill attempts: " + joined(pids));
  // A fresh scan decides both the warning and whether the lock file may be removed.
  bool left = !find_urbit_process_pids(pier_path, binary).empty();
  if (left) log("[hollin] Warning: could not kill all urbit processes — op may fail with 'shenanigans!'");
  // While a runtime of the pier lives, its lock is what keeps a second runtime off the pier.
  if (!left && fs::exists(lock) && !procs::lock_names_runtime(lock, pier_path, binary)) {
    log("[hollin] Forcibly removing stale lock file…");
    (void)procs::remove_lock_unless_held(lock, pier_path, binary);
  }
}

// The ship's recorded runtime, which the matcher also knows its processes by.
std::string recorded_binary(ShipState& state, const std::string& pier_path) {
  auto ship = state.find_ship(pier_path);
  return ship ? ship->binaryPath : std::string();
}

}  // namespace

std::vector<pid_t> find_urbit_process_pids(const std::string& pier_path, const std::string& binary_path) {
  return procs::find_urbit_process_pids(pier_path, binary_path);
}

bool lock_names_live_runtime(const std::string& pier_path) { return procs::pier_lock_names_runtime(pier_path); }

bool stop_for_maintenance(const std::string& pier_path, const AppHandle& app, ShipState& state) {
  auto log = [&](const std::string& line) { emit_log(app, pier_path, line); };
  // Its requests, waits and kills all go through the folder, which leads to another pier now.
  if (state.runs_elsewhere(pier_path)) {
    log("[hollin] " + runs_elsewhere_text(pier_path));
    return false;
  }
  const std::string lock = path::join(pier_path, ".urb/lock");
  // Read once, so the scans and signals of this stop match against the same runtime path.
  const std::string binary = recorded_binary(state, pier_path);
  // A refusal here comes before the exit request and the clean-up, so the ship and its record are
  // left as they were.
  if (auto usable = procs::check_lock_usable(pier_path, binary); !usable) {
    log("[hollin] " + usable.error());
    return false;
  }
  // Either sign is enough: the lock can reveal a runtime that the child list does not hold.
  bool running = state.lists_child(pier_path) || lock_names_live_runtime(pier_path);
  // A ship that is not running is no failure; the clean-up and the final scan still follow.
  if (!running) {
    log("[hollin] Warning: ship does not appear to be running. If it was previously hard-killed, the pier state may "
        "be dirty and roll/chop may fail with 'shenanigans!'. To recover: boot the ship, wait for it to fully start "
        "(pier live message), then stop it cleanly and retry.");
  } else {
    log("[hollin] Starting shutdown for maintenance…");
    // A failed request is only logged, because the wait and the signals follow either way. The
    // sleeps add up to at most 30 + 30 s of waiting and 3 + 1 s in escalate, 64 s in all.
    if (auto click = stop_ship_click(pier_path, *app); click) {
      log("[hollin] Shutdown signal sent using click");
    } else {
      log("[hollin] Shutdown using click failed: " + click.error() + "; will wait for process to exit or force-kill");
    }
    if (!wait_for_exit(app, pier_path, binary, lock)) escalate(app, state, pier_path, binary, lock);
  }
  // Comes before the final scan because it also kills the listed child, so the scan sees what is
  // left after the last kill.
  clean_up(state, pier_path);
  if (find_urbit_process_pids(pier_path, binary).empty()) {
    log("[hollin] Process-based shutdown complete. Proceeding with maintenance op…");
    return true;
  }
  log("[hollin] Process-based shutdown could not clear all processes; aborting maintenance.");
  return false;
}

Status restart_ship_after_maintenance(const std::string& pier_path, const AppHandle& app,
                                      const std::optional<fs::FolderId>& folder) {
  HOLLIN_TRY(check_still_leads_to(pier_path, folder));
  const std::string binary = recorded_binary(app->state(), pier_path);
  // Waits at most 20 × 500 ms = 10 s. Running out is no error here: the restart is tried anyway
  // and its result is returned.
  for (int i = 0; i < 20; ++i) {
    if (find_urbit_process_pids(pier_path, binary).empty()) break;
    sleep_ms(kStepMs);
  }
  return restart_ship_internal(pier_path, app, app->state(), std::nullopt);
}

}  // namespace hollin::commands
