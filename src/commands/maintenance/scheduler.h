// The maintenance scheduler: a background thread that runs a pass at once and then 30 s after
// each pass has returned, for the life of the program. A pass claims at most one due schedule per
// pier, puts the other due ones of a busy pier into "waiting" with a retry time 90 to 120 s ahead,
// writes the schedules file, announces the changes, and then starts the claimed runs one after the
// other through run_memory_op, outside every lock (so a pass can last minutes; passes never
// overlap).
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

#include "platform/app.h"
#include "platform/result.h"

namespace hollin::commands {

// One pass. Each claim's outcome comes before the next claim: a busy pier is put back into waiting
// (written, announced, then "retrying soon"), any other failure is logged and then recorded
// (written, announced). Outcomes with no operation started between them share one write, and
// what each sends waits for it, so a pass whose starts all fail at once writes the file twice
// whatever its size. A failed write of the claims puts the schedules the pass changed back as
// they were (nothing has started yet) and ends the pass with the write's error; the next pass
// retries. A failed write that a busy pier waited for ends the pass with its error, the claims
// after it put back unstarted; after any other failed write the pass goes on. A failed write
// keeps its changes in memory and announces none of them.
[[nodiscard]] Status run_scheduler_tick(const AppHandle& app);

// `passes` passes, scheduler_pause() apart (through the clock); a failed pass is printed as
// "[hollin] Memory scheduler tick failed: {}".
void run_scheduler_loop(const AppHandle& app, uint64_t passes = std::numeric_limits<uint64_t>::max());

// The pause between passes: 30 s. Only the end-to-end tests' automation hooks shorten it, so that a
// scheduled run shows within seconds of its time. Thread-safe; a loop takes a change at its next pause.
std::chrono::milliseconds scheduler_pause();
void set_scheduler_pause(std::chrono::milliseconds pause);

// Starts the scheduler thread and returns at once. When the system refuses the thread, that is
// printed and the program goes on without scheduled runs.
void start_memory_scheduler_loop(AppHandle app);

}  // namespace hollin::commands
