#include "commands/maintenance/memory_op.h"

#include <nlohmann/json.hpp>

#include "commands/maintenance/memory_helpers.h"
#include "commands/maintenance/memory_offline.h"
#include "commands/maintenance/memory_online.h"
#include "commands/maintenance/memory_sched.h"
#include "commands/maintenance/memory_stop.h"
#include "commands/ships/boot.h"
#include "commands/ships/ship_stop.h"
#include "platform/folder_id.h"
#include "platform/paths.h"
#include "platform/procs.h"
#include "platform/unicode.h"
#include "state/memory_schedule.h"

namespace hollin::commands {
namespace {

using Kind = MemoryOpStart::Kind;

MemoryOpStart failed(std::string error, bool recorded = false) { return {Kind::Failed, std::move(error), recorded}; }

struct Job {
  AppHandle app;
  OfflineRun run;
  bool online = false;
};

// The pier counts as running when this program has its child or its stdin sender, or its lock file
// names a live runtime of it. A listed child that has exited still counts: the online run then
// fails and falls back.
bool passes_online_test(ShipState& state, const std::string& pier_path) {
  if (state.lists_child(pier_path)) return true;
  {
    auto senders = state.stdin_senders.lock();
    for (const auto& s : *senders)
      if (s.pierPath == pier_path) return true;
  }
  return lock_names_live_runtime(pier_path);
}

// After a successful offline run, also when the ship was not running before, so that maintenance
// always leaves the ship running.
Status restart_after(const Job& job) {
  emit_log(job.app, job.run.pier_path, "[hollin] Restarting ship after maintenance…");
  if (auto r = restart_ship_after_maintenance(job.run.pier_path, job.app, job.run.folder); !r) {
    emit_log(job.app, job.run.pier_path, "[hollin] restart failed: " + r.error());
    return Err("Maintenance succeeded but restart failed: " + r.error());
  }
  return ok();
}

Status online_path(const Job& job) {
  const auto& r = job.run;
  auto log = [&](const std::string& line) { emit_log(job.app, r.pier_path, line); };
  log("[hollin] Starting online " + r.op + " on '" + r.pier_name + "' via conn.sock…");
  Status online = run_online_pack_meld(r.op, r.runtime, r.pier_path, job.app);
  if (online) {
    log("[hollin] online " + r.op + " complete ✓");
    return ok();
  }
  log("[hollin] online " + r.op + " failed: " + online.error());
  log("[hollin] online " + r.op + " failed; falling back to offline maintenance mode…");
  if (!stop_for_maintenance(r.pier_path, job.app, job.app->state())) {
    std::string m = "Could not fully stop ship before offline fallback " + r.op + "; aborting maintenance";
    log("[hollin] " + m);
    return Err(m);
  }
  Status offline = run_maintenance_op(r, job.app);
  if (!offline) {
    log("[hollin] offline fallback " + r.op + " failed: " + offline.error());
    return Err("Online " + r.op + " failed: " + online.error() + "; offline fallback failed: " + offline.error());
  }
  log("[hollin] offline " + r.op + " complete ✓");
  return restart_after(job);
}

Status offline_path(const Job& job) {
  const auto& r = job.run;
  auto log = [&](const std::string& line) { emit_log(job.app, r.pier_path, line); };
  log("[hollin] Starting " + r.op + " on '" + r.pier_name + "' — this may take a few minutes…");
  Status done = run_maintenance_op_with_retries(r, job.app);
  if (!done) {
    log("[hollin] " + r.op + " failed: " + done.error());
    return done;
  }
  log("[hollin] " + r.op + " complete ✓");
  return restart_after(job);
}

void run_worker(const Job& job) {
  // The stop took a while: the pier path must still lead to the folder the op was started for.
  Status outcome = check_still_leads_to(job.run.pier_path, job.run.folder);
  if (outcome) outcome = job.online ? online_path(job) : offline_path(job);
  std::optional<std::string> error;
  if (!outcome) error = outcome.error();
  const std::string& pier = job.run.pier_path;
  record_schedule_result(job.app, pier, job.run.op, outcome.ok(), error);
  finish_active_memory_op(job.app->state(), pier);
  job.app->emit("memory-op-done", nlohmann::json{{"error", error ? nlohmann::json(*error) : nlohmann::json()},
                                                 {"op", job.run.op},
                                                 {"pier_path", pier},
                                                 {"success", outcome.ok()}});
}

}  // namespace

MemoryOpStart run_memory_op(const std::string& op_text, const std::string& pier_path, const AppHandle& app,
                            ShipState& state, const MemoryOpHooks& hooks) {
  auto op = normalize_op(op_text);
  if (!op) return failed("Invalid memory op: " + op_text);
  if (auto claim = begin_active_memory_op(state, pier_path); !claim) return {Kind::Busy, claim.error()};
  // From here every way out but the worker's start releases the claim.
  auto release_with = [&](std::string error, bool recorded = false) {
    finish_active_memory_op(state, pier_path);
    return failed(std::move(error), recorded);
  };

  auto runtime = binary_for(pier_path, state);
  if (!runtime) return release_with(runtime.error());
  auto parent = path::parent(pier_path);
  if (!parent) return release_with("Could not determine pier parent directory");
  auto name = path::file_name(pier_path);
  if (!name || !unicode::is_valid_utf8(*name)) return release_with("Could not determine pier name");

  // A ship that runs in another folder than its text leads to now: the op would reach another pier.
  if (auto here = state.check_runs_here(pier_path); !here) return release_with(here.error());
  // A ship that has been up is not there when its pier is not: nothing is stopped or run on it.
  if (auto rec = state.find_ship(pier_path))
    if (auto there = check_pier_there(*rec, pier_path); !there) return release_with(there.error());
  // Nothing is stopped or run on a pier that a process this program cannot signal holds, or whose
  // lock another pier's runtime holds.
  if (auto usable = procs::check_lock_usable(pier_path, runtime.value()); !usable) return release_with(usable.error());

  if (hooks.before_run && !hooks.before_run()) {
    finish_active_memory_op(state, pier_path);
    return {Kind::Withdrawn, {}, false};
  }
  mark_schedule_running(app, pier_path, *op);
  // A failure from here on is recorded on the schedule that was just marked, whoever started the
  // run, so that it never stays "running".
  auto record_and_release = [&](std::string error) {
    if (hooks.caller_records_failure) return release_with(std::move(error));
    record_schedule_result(app, pier_path, *op, false, error);
    return release_with(std::move(error), true);
  };

  Job job{app, {*op, runtime.value(), *name, *parent, pier_path, fs::folder_id(pier_path)}, false};
  if (*op == "pack" || *op == "meld") {
    job.online = passes_online_test(state, pier_path);
    if (!job.online && !stop_for_maintenance(pier_path, app, state))
      return record_and_release("Could not fully stop ship before " + *op +
                                "; aborting maintenance to avoid locked pier");
  } else {
    emit_log(app, pier_path, "[hollin] This op uses stop button shutdown flow before maintenance…");
    if (auto stopped = stop_ship_internal(pier_path, app, state); !stopped)
      return record_and_release("Could not stop ship before " + *op + " using stop button flow: " + stopped.error());
  }

  if (auto started = spawn_detached("Failed to start the maintenance worker", [job] { run_worker(job); }); !started)
    return record_and_release(started.error());
  return {};
}

Status pack_ship(const std::string& pier_path, const AppHandle& app, ShipState& state) {
  return run_memory_op("pack", pier_path, app, state).status();
}
Status meld_ship(const std::string& pier_path, const AppHandle& app, ShipState& state) {
  return run_memory_op("meld", pier_path, app, state).status();
}
Status roll_ship(const std::string& pier_path, const AppHandle& app, ShipState& state) {
  return run_memory_op("roll", pier_path, app, state).status();
}
Status chop_ship(const std::string& pier_path, const AppHandle& app, ShipState& state) {
  return run_memory_op("chop", pier_path, app, state).status();
}

}  // namespace hollin::commands
