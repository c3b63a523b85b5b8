// The background jobs start-up runs.
#include "app/services.h"

#include "commands/maintenance/schedule_store.h"
#include "commands/maintenance/scheduler.h"
#include "commands/ships/download.h"
#include "commands/ships/ship_logs.h"
#include "commands/maintenance/ship_stats.h"

namespace hollin::app::services {

void load_schedules(ShipState& state) { commands::load_schedules_file(state); }

// Gives bare names, not paths: start-up joins each one to the folder for its log line.
std::vector<std::string> remove_leftover_downloads(const std::string& dir) {
  return commands::remove_leftover_downloads(dir);
}

void start_memory_scheduler_loop(AppHandle app) { commands::start_memory_scheduler_loop(std::move(app)); }

// A failure is handed back as it is; setup_hook prints it and still goes on to prune the logs.
Status refresh_all_sizes_now(const AppHandle& app, ShipState& state) { return commands::refresh_all_sizes_now(app, state); }

Status prune_ship_log_files(const std::string& app_data_dir) { return commands::prune_ship_log_files(app_data_dir); }

void start_periodic_refresh_thread(AppHandle app) {
  // Pruning is passed in as a function, the same one that prune_ship_log_files above forwards to.
  commands::start_periodic_refresh_thread(std::move(app), &commands::prune_ship_log_files);
}

}  // namespace hollin::app::services
