/*
 * Updates a ship's runtime in two stages: the command claims the pier and stops the ship, then a
 * detached worker downloads, runs `next` and restarts. The claim must be given back on each way
 * out, by release_with when the command fails after claiming and by the worker otherwise. The
 * folder id taken before the stop goes along with the worker, which checks the pier path against
 * it. The command's return value tells only whether the worker started; the outcome of the update
 * arrives with the closing event.
 */
#include "commands/maintenance/runtime_update.h"

#include <nlohmann/json.hpp>

#include "commands/maintenance/memory_helpers.h"
#include "commands/maintenance/memory_stop.h"
#include "commands/ships/download.h"
#include "platform/folder_id.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/unicode.h"

namespace hollin::commands {
namespace {

// The download replaces `urbit` in the folder by rename, so a ship still running the old program
// carries on; a failed download is no failure of the update.
void download_new_runtime(const AppHandle& app, const std::string& pier_path) {
  auto parent = path::parent(pier_path);
  // Without a parent folder there is no place for the download, and the update goes on with the
  // existing runtime.
  if (!parent || parent->empty()) return;
  std::string folder = unicode::lossy(*parent);
  emit_log(app, pier_path, "[hollin] Downloading new urbit runtime...");
  auto downloaded = download_urbit(app, folder);
  if (!downloaded) {
    emit_log(app, pier_path, "[hollin] Download failed, continuing with existing runtime: " + downloaded.error());
    return;
  }
  emit_log(app, pier_path, "[hollin] Runtime downloaded to " + downloaded.value());
  ShipState& state = app->state();
  {
    auto ships = state.ships.lock();
    for (auto& s : *ships)
      if (s.pierPath == pier_path) {
        // The later restart starts the ship from its record, so this line is what makes it use the
        // downloaded program.
        s.binaryPath = downloaded.value();
        break;
      }
  }
  (void)state.save();
}

// Runs `<program> next`; the failure text, or none when it exited 0.
std::optional<std::string> run_next(const AppHandle& app, const std::string& pier_path, const std::string& runtime) {
  std::string dot_run = path::join(pier_path, ".run");
  // The pier's own `.run` is preferred; without it, the path that the command resolved before the
  // download is used.
  std::string program = fs::exists(dot_run) ? unicode::lossy(dot_run) : runtime;
  emit_log(app, pier_path, "[hollin] Running: " + program + " next");
  auto child = spawn_pumped({program, "next"}, {}, app, pier_path);
  if (!child) {
    std::string failure = "Failed to start `next`: " + child.error();
    emit_log(app, pier_path, "[hollin] " + failure);
    return failure;
  }
  auto status = child->wait();
  if (!status) return status.error();
  if (status->success()) return std::nullopt;
  std::string failure = "`next` exited with " + status->text();
  emit_log(app, pier_path, "[hollin] runtime update failed: " + failure);
  return failure;
}

void run_update_worker(const AppHandle& app, const std::string& pier_path, const std::string& runtime,
                       const fs::FolderId& folder) {
  // Empty means success throughout: it decides whether the ship is restarted and fills both result
  // fields of the event.
  std::optional<std::string> error;
  // The download goes beside the pier and `next` runs on it: only while the text leads to the
  // folder the update began with.
  if (auto here = check_still_leads_to(pier_path, folder); !here) {
    error = here.error();
    emit_log(app, pier_path, "[hollin] " + *error);
  } else {
    download_new_runtime(app, pier_path);
    error = run_next(app, pier_path, runtime);
  }
  // After a failed folder check or a failed `next` the restart is skipped and the ship stays
  // stopped.
  if (!error) {
    emit_log(app, pier_path, "[hollin] runtime update complete ✓");
    emit_log(app, pier_path, "[hollin] Restarting ship after runtime update…");
    if (auto r = restart_ship_after_maintenance(pier_path, app, folder); !r) {
      emit_log(app, pier_path, "[hollin] restart failed: " + r.error());
      // A failed restart makes the event report a failure even though `next` succeeded, so the
      // text says which part went wrong.
      error = "Runtime update succeeded but restart failed: " + r.error();
    }
  }
  // The claim is released before the event, so a listener that starts another operation at once
  // does not meet this one's claim.
  finish_active_memory_op(app->state(), pier_path);
  // The error is JSON null on success, so the key is present in both cases.
  app->emit("runtime-update-done", nlohmann::json{{"error", error ? nlohmann::json(*error) : nlohmann::json()},
                                                  {"pier_path", pier_path},
                                                  {"success", !error}});
}

}  // namespace

Status runtime_update(const std::string& pier_path, const AppHandle& app, ShipState& state) {
  // Returns directly on failure: a refused claim belongs to another operation and must not be
  // released here.
  HOLLIN_TRY(begin_active_memory_op(state, pier_path));
  auto release_with = [&](std::string error) {
    finish_active_memory_op(state, pier_path);
    return Status(Err(std::move(error)));
  };
  // The runtime and the folder are checked before the stop, so a refusal leaves a running ship
  // alone.
  auto runtime = binary_for(pier_path, state);
  if (!runtime) return release_with(runtime.error());
  if (auto here = state.check_runs_here(pier_path); !here) return release_with(here.error());
  // Taken before the stop, which can last about a minute, so that a change of folder during it is
  // noticed by the worker.
  const fs::FolderId folder = fs::folder_id(pier_path);
  if (!stop_for_maintenance(pier_path, app, state))
    return release_with("Could not fully stop ship before runtime update; aborting");
  // The worker outlives this call, so it captures copies and not the reference parameters. Once it
  // has started, the claim is its to release.
  if (auto started = spawn_detached(
          "Failed to start the runtime update worker",
          [app, pier_path, rt = runtime.value(), folder] { run_update_worker(app, pier_path, rt, folder); });
      !started)
    return release_with(started.error());
  return ok();
}

}  // namespace hollin::commands
