// Offline maintenance: the runtime run on the pier itself while the ship is stopped, and the
// retry policy of roll and chop. Both block the calling (worker) thread; every wait goes through
// the clock. Each run's output reaches the ship's log through two pumps of its own.
//
// The command forms:
//   roll, chop:  <runtime> <op> <pier folder name>, in the parent folder, stdin an open pipe
//   pack, meld:  <pier>/.run <op> when the pier has one, else <runtime> <op> <pier path>
#pragma once

#include <optional>
#include <string>

#include "platform/app.h"
#include "platform/folder_id.h"
#include "platform/result.h"

namespace hollin::commands {

struct OfflineRun {
  std::string op;         // "pack", "meld", "roll" or "chop"
  std::string runtime;    // the ship's binaryPath
  std::string pier_name;  // the pier folder's name
  std::string parent;     // the folder that holds the pier
  std::string pier_path;
  // The pier's folder when the job began (none: not checked). Every run and restart refuses once
  // the pier path leads elsewhere (runs_elsewhere_text): it would work on another pier.
  std::optional<fs::FolderId> folder = std::nullopt;
};

// One run. For roll and chop a preflight comes first: the pier's runtimes are killed, the run is
// refused while one is still there ("Ship still appears to be running after {} preflight
// cleanup"), then `.urb/lock` and `.vere.lock` are removed (a failed removal is ignored) and the
// run waits 10 s. Refused (runs_elsewhere_text) when `folder` is given and the pier path no
// longer leads to it.
// "Failed to start `urbit {}`: {}" / "Failed to start `{}`: {}" / "`urbit {}` exited with {}".
[[nodiscard]] Status run_maintenance_op(const OfflineRun& run, const AppHandle& app);

// pack and meld: one run. roll and chop: a second attempt 60 s after a failed first one (unless a
// runtime of the pier showed up meanwhile), and an emergency restart of the ship when both fail.
[[nodiscard]] Status run_maintenance_op_with_retries(const OfflineRun& run, const AppHandle& app);

}  // namespace hollin::commands
