// Start-up of the desktop program, the parts that need no window: where the data lives, the
// one-time copy of data files of older product names, the shared state with its schedules, the
// set-up hook, and building the application context on its own thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/config.h"
#include "platform/app.h"
#include "platform/instance.h"
#include "platform/result.h"
#include "state/ship_state.h"

namespace hollin::app {

// Reads one environment variable; none when unset.
using EnvReader = std::function<std::optional<std::string>(const char*)>;
EnvReader process_env();
// The home folder of the user's password database entry; none when there is none.
std::optional<std::string> passwd_home();

// XDG_DATA_HOME when absolute, else <home>/.local/share (HOME, else the password database);
// "." when neither gives a folder.
std::string base_data_dir(const EnvReader& env, const std::function<std::optional<std::string>()>& home_db);

struct DataDirs {
  std::string base;  // the user's data folder
  std::string app;   // base/hollin
};
DataDirs data_dirs(const EnvReader& env = process_env(),
                   const std::function<std::optional<std::string>()>& home_db = passwd_home);

// The startup notification id the desktop gave this start (DESKTOP_STARTUP_ID, else
// XDG_ACTIVATION_TOKEN), when it can be passed on; else empty.
std::string startup_id(const EnvReader& env = process_env());

// How long a start waits for the program that holds its data folder: for an answer to its
// request to show the window, and for a program whose window has closed to end.
struct ClaimWaits {
  std::chrono::milliseconds answer{5000};
  std::chrono::milliseconds ending{20000};
};

// What a start does once it has looked at the hold of its data folder.
struct Claim {
  // This start owns the data folder: it goes on with the whole start-up.
  std::optional<instance::Hold> hold;
  bool go_on = true;
  int exit_status = 0;  // when not go_on
  // When not go_on because the hold could not be taken: why, for a dialog (printed already).
  std::string refusal;
};

// One program per data folder, decided before any data file is read. A hold that the restart of
// the program before handed over is kept; else the hold is taken. When another program holds it,
// this start reads and writes no data file and signals no process: it asks that program to show
// its window and ends with 0 once it has (or says the window is on its way); when that program
// is ending, it waits for the hold and goes on whole; when it does not answer, or does not end,
// one line on standard error names the folder and its process, and the start ends with 1.
// A start that cannot take the hold (the lock file cannot be opened or locked, or is no regular
// file) or whose user does not own the data folder changes nothing either: one line on standard
// error ("[hollin] Could not hold the data folder {folder}: {why}; this start changed nothing")
// and `refusal`, and the start ends with 1.
Claim claim_data_folder(const DataDirs& dirs, const std::string& startup_id, ClaimWaits waits = {});

struct LegacyRow {
  const char* folder;
  const char* file;
  const char* target;
};
// Tried in this order; a target that exists is never overwritten, so the first row that finds its
// file wins.
inline constexpr LegacyRow kLegacyRows[] = {
    {"holin", "holin_ships.json", "hollin_ships.json"},
    {"holin", "holin_schedules.json", "hollin_schedules.json"},
    {"mardolin", "mardolin_ships.json", "hollin_ships.json"},
    {"mardolin", "mardolin_schedules.json", "hollin_schedules.json"},
};

// Copies the legacy files forward (content and permission bits); legacy files are left alone.
// Failures are printed and skipped. A copy that an error of the system kept from being made (the
// legacy file not readable, the target not written) gives its target with the error: a save of the
// target in this run would take the place of the copy that the next start makes. A legacy file
// that is damaged (not a regular file, too large) is not copied and leaves the next row to try.
std::map<std::string, std::string> copy_forward_legacy(const DataDirs& dirs);

// Data folder, copy-forward, ShipState, schedules: everything before the window exists. The
// targets of unfinished copies are saved by nothing in this run (ShipState::data_files).
std::shared_ptr<ShipState> prepare_state(const DataDirs& dirs);

// The set-up hook: scheduler thread, first size refresh and log pruning, periodic refresh thread.
void setup_hook(const AppHandle& app);

// The resource folder: <program folder>/../share/hollin when it exists, else the program folder.
std::string resource_dir_for(const std::string& exe_path);

// The exit status when the application context cannot be built.
inline constexpr int kContextFailedStatus = 101;

// Runs `build` on a thread of its own with an 8 MiB stack and waits for it. A failure inside
// (an exception) prints one line and gives the error; a thread that cannot be created ends the
// program.
Result<std::shared_ptr<const AppContext>> build_context_on_thread(
    std::function<std::shared_ptr<const AppContext>()> build);

// build_context_on_thread, then `run_shell` with the context; kContextFailedStatus when the
// context could not be built.
int with_context(std::function<std::shared_ptr<const AppContext>()> build,
                 const std::function<int(std::shared_ptr<const AppContext>)>& run_shell);

}  // namespace hollin::app
