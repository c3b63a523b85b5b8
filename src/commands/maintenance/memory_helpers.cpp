/*
 * Guards piers against overlapping maintenance and runs child processes whose output goes to the
 * ship's log. Claims live in state.busy_piers: begin_active_memory_op adds one,
 * finish_active_memory_op must remove it, and the queries only look. spawn_pumped starts a child
 * and gives each output pipe to a detached thread, which runs run_output_pump until no more lines
 * come.
 */
#include "commands/maintenance/memory_helpers.h"

#include <atomic>

#include "commands/ships/ship_logs.h"
#include "platform/line_reader.h"
#include "platform/folder_id.h"

namespace hollin::commands {
namespace {

std::atomic<bool> g_refuse_threads{false};

}  // namespace

std::string maintenance_running_text(const std::string& pier_path) {
  return "Maintenance already running for " + pier_path;
}

Status begin_active_memory_op(ShipState& state, const std::string& pier_path) {
  // Every way to the claimed folder is the claimed pier. Its identity is read before the lock.
  fs::FolderId id = fs::folder_id(pier_path);
  // The check and the insert share one lock, so of two callers racing for a folder only one gets
  // the claim.
  auto busy = state.busy_piers.lock();
  if (busy->claims(pier_path, id)) return Err(maintenance_running_text(pier_path));
  busy->insert(pier_path, std::move(id));
  return ok();
}

// Erases by path, without a folder id, so pass the path the claim was made with.
void finish_active_memory_op(ShipState& state, const std::string& pier_path) { state.busy_piers.lock()->erase(pier_path); }

bool is_memory_op_active(ShipState& state, const std::string& pier_path) {
  fs::FolderId id = fs::folder_id(pier_path);
  auto busy = state.busy_piers.lock();
  return busy->claims(pier_path, id);
}

// Takes no claim: the lock is gone on return, so another caller may claim the pier right after.
Status refuse_while_claimed(ShipState& state, const std::string& pier_path) {
  if (is_memory_op_active(state, pier_path)) return Err(maintenance_running_text(pier_path));
  return ok();
}

Result<std::string> binary_for(const std::string& pier_path, ShipState& state) {
  auto ships = state.ships.lock();
  for (const auto& s : *ships)
    if (s.pierPath == pier_path) return s.binaryPath;
  return Err("No ship found at " + pier_path);
}

void emit_log(const AppHandle& app, const std::string& pier_path, const std::string& line) {
  emit_ship_log(app, pier_path, line);
}

void run_output_pump(AppHandle app, std::string pier_path, Fd pipe, PumpKind kind) {
  LineReader reader(std::move(pipe), kOutputReadGap);
  ShipLog log(app, pier_path);
  while (auto line = log.next_line(reader)) log.emit(kind == PumpKind::Stderr ? "[stderr] " + *line : *line);
  reader.close();
}

// An invalid descriptor is skipped. When the second start fails, the first reader is already
// running on its own thread.
Status start_output_pumps(const AppHandle& app, const std::string& pier_path, Fd out, Fd err) {
  if (out.valid()) {
    HOLLIN_TRY(spawn_detached("Failed to start an output reader", [app, pier_path, fd = std::move(out)]() mutable {
      run_output_pump(app, pier_path, std::move(fd), PumpKind::Stdout);
    }));
  }
  if (err.valid()) {
    HOLLIN_TRY(spawn_detached("Failed to start an output reader", [app, pier_path, fd = std::move(err)]() mutable {
      run_output_pump(app, pier_path, std::move(fd), PumpKind::Stderr);
    }));
  }
  return ok();
}

Result<Child> spawn_pumped(const std::vector<std::string>& argv, SpawnOptions opts, const AppHandle& app,
                           const std::string& pier_path) {
  opts.out = opts.err = Stdio::Pipe;
  auto spawned = spawn(argv, opts);
  if (!spawned) return spawned;
  Child child = std::move(spawned.value());
  // Without readers the child would block once a pipe filled up, so it is killed, then waited for
  // to leave no zombie.
  if (auto pumps = start_output_pumps(app, pier_path, child.take_stdout(), child.take_stderr()); !pumps) {
    (void)child.kill();
    (void)child.wait();
    return std::move(pumps).take_error();
  }
  return child;
}

// With a null `e` the text uses the code std::thread reports when the system cannot start a
// thread.
std::string thread_refusal_text(const std::string& what, const std::system_error* e) {
  std::error_code code = e ? e->code() : std::make_error_code(std::errc::resource_unavailable_try_again);
  return what + ": " + code.message();
}

bool threads_refused_for_tests() { return g_refuse_threads; }

void refuse_threads_for_tests(bool refuse) { g_refuse_threads = refuse; }

}  // namespace hollin::commands
