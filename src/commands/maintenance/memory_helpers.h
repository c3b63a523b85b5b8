// What every maintenance run and the runtime update share: the claim of a pier (the busy-pier set),
// the runtime lookup, the progress lines and the pumps that carry a child's output into the ship's
// log. All thread-safe; the busy-pier lock is never held together with another.
#pragma once

#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/app.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "platform/result.h"
#include "state/ship_state.h"

namespace hollin::commands {

// "Maintenance already running for {}"
std::string maintenance_running_text(const std::string& pier_path);

// Claims the pier; of two claims at the same moment exactly one wins. The loser gets
// "Maintenance already running for {}" and the set is unchanged. Piers are compared by the
// identity of their folders (platform/folder_id.h), so another way to a claimed pier ("/p/./zod",
// "/p/zod/", a link, a bind mount) is the claimed pier; the claim is released by the text it was
// made with.
[[nodiscard]] Status begin_active_memory_op(ShipState& state, const std::string& pier_path);
// Releases the claim; nothing happens when the pier is not claimed.
void finish_active_memory_op(ShipState& state, const std::string& pier_path);
bool is_memory_op_active(ShipState& state, const std::string& pier_path);

// The lifecycle commands (restart, boots, stop, remove, delete) call this first: while maintenance
// or a runtime update holds the pier they answer "Maintenance already running for {}" and change
// nothing, since a second runtime would open the pier under the running job.
[[nodiscard]] Status refuse_while_claimed(ShipState& state, const std::string& pier_path);

// The `binaryPath` of the first record of the pier; "No ship found at {}".
[[nodiscard]] Result<std::string> binary_for(const std::string& pier_path, ShipState& state);

// One progress line to the ship's log (file and page).
void emit_log(const AppHandle& app, const std::string& pier_path, const std::string& line);

// The pump body: every line of `pipe` to the ship's log until end of file, stderr lines after
// "[stderr] ". Invalid UTF-8 is replaced, a last line without a line break is kept.
enum class PumpKind { Stdout, Stderr };
void run_output_pump(AppHandle app, std::string pier_path, Fd pipe, PumpKind kind);

// Starts the two detached pumps of a child, stdout first. Either pipe may be empty (not pumped).
[[nodiscard]] Status start_output_pumps(const AppHandle& app, const std::string& pier_path, Fd out, Fd err);

// Starts a child with stdout and stderr piped into the two pumps. When a pump cannot be started
// the child is ended and reaped and the error is the pump's.
[[nodiscard]] Result<Child> spawn_pumped(const std::vector<std::string>& argv, SpawnOptions opts, const AppHandle& app,
                                         const std::string& pier_path);

// Tests: makes spawn_detached refuse as the system does when it is out of threads.
void refuse_threads_for_tests(bool refuse);
bool threads_refused_for_tests();
std::string thread_refusal_text(const std::string& what, const std::system_error* e);

// Runs body (movable, need not be copyable) on a detached thread; "{what}: {system error}" when
// the system refuses a thread, and then body is dropped unrun.
template <class F>
[[nodiscard]] Status spawn_detached(const std::string& what, F&& body) {
  if (threads_refused_for_tests()) return Err(thread_refusal_text(what, nullptr));
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error& e) {
    return Err(thread_refusal_text(what, &e));
  }
  return ok();
}

}  // namespace hollin::commands
