#include "commands/maintenance/memory_offline.h"

#include <unistd.h>

#include "commands/maintenance/memory_helpers.h"
#include "commands/maintenance/memory_stop.h"
#include "commands/ships/boot.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/kill_helpers.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/procs.h"
#include "platform/unicode.h"
#include "state/ship_state.h"

namespace hollin::commands {
namespace {

bool is_roll_or_chop(const std::string& op) { return op == "roll" || op == "chop"; }

// Starts the child with its output pumped into the log, waits for it and judges its end.
// `start_error` is the text before the system's error when the child cannot be started.
Status run_child(const OfflineRun& run, const AppHandle& app, const std::vector<std::string>& argv,
                 const SpawnOptions& opts, const std::string& start_error) {
  auto spawned = spawn_pumped(argv, opts, app, run.pier_path);
  if (!spawned) return Err(start_error + spawned.error());
  Child child = std::move(spawned.value());
  // Held open and never written: the runtime must not see its input end while it works.
  Fd input = child.take_stdin();
  auto status = child.wait();
  input.reset();
  if (!status) return std::move(status).take_error();
  if (!status->success()) return Err("`urbit " + run.op + "` exited with " + status->text());
  return ok();
}

Status roll_or_chop(const OfflineRun& run, const AppHandle& app) {
  auto log = [&](const std::string& line) { emit_log(app, run.pier_path, line); };
  log("[hollin] " + run.op + " preflight: final cleanup of processes and lock files…");
  (void)procs::kill_ships_by_pier_path(run.pier_path, run.runtime);
  // Whether the pier still runs is the process matcher's question, never a lock file's presence.
  // The lock files keep a second runtime off the pier: they go only once no runtime is left, and
  // never while one names a runtime of the pier; one that cannot be removed is left as it is.
  if (!find_urbit_process_pids(run.pier_path, run.runtime).empty())
    return Err("Ship still appears to be running after " + run.op + " preflight cleanup");
  for (const char* lock : {".urb/lock", ".vere.lock"}) {
    std::string file = path::join(run.pier_path, lock);
    if (fs::exists(file)) (void)procs::remove_lock_unless_held(file, run.pier_path, run.runtime);
  }
  log("[hollin] " + run.op + " preflight: waiting 10s after shutdown before starting " + run.op + "…");
  sleep_ms(10'000);
  log("[hollin] Running: " + run.runtime + " " + run.op + " " + run.pier_name);
  SpawnOptions opts;
  opts.in = Stdio::Pipe;
  opts.cwd = run.parent;
  return run_child(run, app, {run.runtime, run.op, run.pier_name}, opts, "Failed to start `urbit " + run.op + "`: ");
}

Status pack_or_meld(const OfflineRun& run, const AppHandle& app) {
  std::string dot_run = path::join(run.pier_path, ".run");
  std::vector<std::string> argv;
  if (fs::exists(dot_run)) {
    argv = {unicode::lossy(dot_run), run.op};
  } else {
    // The plain runtime has to be told which pier to work on.
    argv = {run.runtime, run.op, run.pier_path};
  }
  emit_log(app, run.pier_path, "[hollin] Running: " + argv[0] + " " + run.op);
  return run_child(run, app, argv, {}, "Failed to start `" + run.op + "`: ");
}

}  // namespace

Status run_maintenance_op(const OfflineRun& run, const AppHandle& app) {
  // Before anything that goes through the folder: its kills, its lock files, the run itself.
  HOLLIN_TRY(check_still_leads_to(run.pier_path, run.folder));
  HOLLIN_TRY(procs::check_lock_usable(run.pier_path, run.runtime));
  return is_roll_or_chop(run.op) ? roll_or_chop(run, app) : pack_or_meld(run, app);
}

Status run_maintenance_op_with_retries(const OfflineRun& run, const AppHandle& app) {
  if (!is_roll_or_chop(run.op)) return run_maintenance_op(run, app);
  auto log = [&](const std::string& line) { emit_log(app, run.pier_path, line); };
  const std::string& op = run.op;

  log("[hollin] " + op + " attempt 1 of 2…");
  Status first = run_maintenance_op(run, app);
  if (first) return ok();
  log("[hollin] " + op + " attempt 1 failed: " + first.error());
  log("[hollin] Waiting 60 seconds before retry…");
  for (int i = 1; i <= 120; ++i) {
    sleep_ms(500);
    if (i % 20 == 1 && i > 1 && i <= 101)
      log("[hollin] Retry waiting… " + std::to_string(60 - (i - 1) / 2) + " seconds remaining");
  }
  if (!find_urbit_process_pids(run.pier_path, run.runtime).empty()) {
    log("[hollin] Warning: ship started running while waiting for retry. Skipping retry.");
    return Err(op + " failed and ship is now running unexpectedly");
  }
  log("[hollin] " + op + " attempt 2 of 2 after 60-second wait…");
  Status second = run_maintenance_op(run, app);
  if (second) return ok();
  log("[hollin] " + op + " attempt 2 also failed: " + second.error());
  log("[hollin] Both " + op + " attempts failed. Initiating emergency restart…");
  Status r = check_still_leads_to(run.pier_path, run.folder);
  if (r) r = restart_ship_internal(run.pier_path, app, app->state(), std::nullopt);
  if (!r) {
    log("[hollin] Emergency restart failed: " + r.error());
    return Err(op + " failed twice and emergency restart encountered error: " + r.error());
  }
  log("[hollin] Emergency restart initiated after failed " + op + " attempts");
  return Err(op + " failed twice. Ship has been restarted. First error: " + first.error() +
             "; Second error: " + second.error());
}

}  // namespace hollin::commands
