// What start-up and the set-up hook call of other parts of the program: thin forwards to the
// operations, so start-up reads as the list of what it runs.
#pragma once

#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/result.h"
#include "state/ship_state.h"

namespace hollin::app::services {

// Reads the schedules file, normalises each schedule and puts the kept ones into the schedules
// list; a missing or bad file gives an empty list, silently.
void load_schedules(ShipState& state);

// Removes the temporaries that killed runtime downloads left in `dir`; gives their names.
std::vector<std::string> remove_leftover_downloads(const std::string& dir);

// Starts the scheduler thread (a pass at once, then every 30 s) and returns at once.
void start_memory_scheduler_loop(AppHandle app);

// Measures every pier and stores the sizes.
[[nodiscard]] Status refresh_all_sizes_now(const AppHandle& app, ShipState& state);

// Removes ship log files older than 14 days.
[[nodiscard]] Status prune_ship_log_files(const std::string& app_data_dir);

// Starts the detached thread that refreshes the sizes and prunes the logs every 6 hours.
void start_periodic_refresh_thread(AppHandle app);

}  // namespace hollin::app::services
