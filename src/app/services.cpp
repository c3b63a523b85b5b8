// Stand-ins: each does what the program does when the job has nothing to do. Replace a body with
// a call of the real function when its module lands.
#include "app/services.h"

#include "commands/schedule_store.h"
#include "commands/ship_logs.h"

namespace hollin::app::services {

void load_schedules(ShipState& state) { commands::load_schedules_file(state); }

void start_memory_scheduler_loop(AppHandle) {}

Status refresh_all_sizes_now(const AppHandle&, ShipState&) { return ok(); }

Status prune_ship_log_files(const std::string& app_data_dir) { return commands::prune_ship_log_files(app_data_dir); }

void start_periodic_refresh_thread(AppHandle) {}

}  // namespace hollin::app::services
