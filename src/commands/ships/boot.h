// Starting the runtime for a pier: the comet boot, the restart, and the pieces every boot flow
// shares (loom sizes, the already-running check, launching and recording a run).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/ships/readers.h"
#include "platform/app.h"
#include "platform/result.h"
#include "state/ship_state.h"

namespace hollin::commands {

// None for absent, empty (after trimming) or "none"; "30" to "34" as they are; else
// "Invalid loom size: {}" with the trimmed text.
[[nodiscard]] Result<std::optional<std::string>> normalize_loom_size(const std::optional<std::string>& loom);
// Appends "--loom" and the size when one is given.
void append_loom_args(std::vector<std::string>& args, const std::optional<std::string>& loom);

// A comet's folder name is one plain name: "The comet's folder name is empty" when it is blank,
// "Invalid folder name for the comet: {} (...)" for ".", ".." or a name holding "/" or NUL.
[[nodiscard]] Status check_comet_name(const std::string& comet_name);

// Starts (or restarts an existing pier named) pierDir/cometName. Null on success; the error texts
// are "Invalid loom size: {}", the folder name's (check_comet_name), "{cometName} is already
// running", "Failed to launch urbit: {}", and the registry's when a new record was not saved.
// The restart (also the one after maintenance, which holds the pier) calls this.
[[nodiscard]] Status boot_comet_internal(const AppHandle& app, ShipState& state, const std::string& binary_path,
                                         const std::string& pier_dir, const std::string& comet_name,
                                         const std::optional<std::string>& loom_size);
// The command: boot_comet_internal, refused while maintenance holds the pier.
[[nodiscard]] Status boot_comet(const AppHandle& app, ShipState& state, const std::string& binary_path,
                                const std::string& pier_dir, const std::string& comet_name,
                                const std::optional<std::string>& loom_size);

// Ends the ship's runtime, drops its list entries, waits 2 s and boots it again as boot_comet does,
// under the record's own pier path text. Without a loom size the record's is used. Maintenance
// calls this directly; it never starts a runtime beside a live one of the folder (check_not_running).
// A record without a pid ends the folder's runtimes only when none of them is the listed child of
// another pier path text; otherwise the answer is "{name} is already running" and nothing is killed.
// A record that has been up whose pier is not there (check_pier_there) is answered "Pier not found
// at {}", and nothing is ended or started: only a record that has never been up boots as a new
// comet.
[[nodiscard]] Status restart_ship_internal(const std::string& pier_path, const AppHandle& app, ShipState& state,
                                           const std::optional<std::string>& loom_size);
// The command: refused while maintenance holds the pier.
[[nodiscard]] Status restart_ship(const AppHandle& app, ShipState& state, const std::string& pier_path,
                                  const std::optional<std::string>& loom_size);

// ---- shared by the boot flows ----

// "{display_name} is already running" when a runtime holds the pier's folder: a live child in the
// running list under any text that leads to that folder (compared by folder identity,
// platform/folder_id.h), or any live runtime of the folder by the process matcher (platform/procs.h;
// `binary_path` is the runtime the boot would start). A listed child that has already exited is
// reaped and dropped first, with its stdin senders.
[[nodiscard]] Status check_not_running(ShipState& state, const std::string& pier_path, const std::string& display_name,
                                       const std::string& binary_path = {});

// "Pier not found at {pier}": the answer for a pier path that cannot be examined.
std::string pier_not_found_text(const std::string& pier);

// ---- a ship's place ----
// A record is a ship that was: nothing makes a new ship in the place of one that has been up.

// Whether nothing shows that the record's pier was ever there: no pier size ever measured (only a
// folder holding `.urb` is measured), azimuth name, access code, URL or port. A runtime version is
// no evidence: the runtime prints it first, before it opens or makes any pier.
bool never_up(const ShipInfo& rec);
// Whether a pier is at the path: it can be examined and holds `.urb`. The empty mount point of a
// disk that is not mounted, or another folder put in the pier's place, holds none. Nothing else is
// booted as an existing pier, measured or deleted.
bool pier_is_there(const std::string& pier_path);
// "Pier not found at {pier_path}" when the record has been up and its pier is not there: asked by
// the restarts and the maintenance operations before anything is stopped, started or written.
[[nodiscard]] Status check_pier_there(const ShipInfo& rec, const std::string& pier_path);
// A boot that would make a new ship (`what`: "comet", "ship") at `pier` while no pier is there:
// refused when a record of that place (its text, or its folder by identity) has been up, with
// "{pier} is the pier of {name}, which is not there now. Remove {name} from the list to boot a new
// {what} there." Nothing is started, made or written.
[[nodiscard]] Status check_place_of_new_ship(ShipState& state, const std::string& pier, const std::string& what);

// Whether a boot gives a new ship its default maintenance schedules.
enum class SeedsSchedules { No, Yes };

// Whether a run of the pier can be recorded: refused (unread_file_refusal) when the start-up could
// not read the ship list, or, for a boot that gives a new ship its schedules, the schedules file.
[[nodiscard]] Status check_run_can_be_recorded(ShipState& state, const std::string& pier_path, SeedsSchedules seeds);

struct LaunchPlan {
  std::string program;
  std::vector<std::string> args;
  std::vector<int> inherit_fds;  // handed to the runtime child only (SpawnOptions::inherit_fds)
  std::string pier_path;
  std::optional<std::string> loom;  // normalised; stored in the record either way
  ShipInfo new_record;              // appended when no record has this pier path (status, pid, loom filled in)
  // A found record is replaced by new_record instead of kept: it described a pier that is gone.
  bool replace_found = false;
  SizeRefresh refresh = SizeRefresh::No;
  SeedsSchedules seeds_schedules = SeedsSchedules::No;
  // Runs after the record is saved and before the threads start; told whether a record was appended.
  std::function<void(bool appended)> after_save;
  // Passed to the stdout reader: runs once, at the first pier-live line or at the end of output.
  std::function<void()> on_live_or_end;
};

// Refused before anything starts when the run cannot be recorded (check_run_can_be_recorded).
// Starts the runtime with all three streams piped, records the run as "booting" (a found record
// keeps its identity; a new one is appended), saves, opens the stdin channel, starts the three I/O
// threads and lists the child. "Failed to launch urbit: {}" when the program cannot be started;
// the save's error when a new record could not be saved (the run is started and listed all the
// same, so that it can be stopped).
[[nodiscard]] Status launch_runtime(const AppHandle& app, ShipState& state, LaunchPlan plan);

// A new record with every text empty and every optional none, for the given name and pier path.
ShipInfo blank_record(const std::string& name, const std::string& pier_path, const std::string& binary_path);

}  // namespace hollin::commands
