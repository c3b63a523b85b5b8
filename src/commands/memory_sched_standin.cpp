// Stand-in until the schedule module lands: seeding does nothing.
#include "commands/memory_sched.h"

namespace hollin::commands {

Status ensure_default_memory_schedules_for_ship(const AppHandle&, ShipState&, const std::string&) { return ok(); }

}  // namespace hollin::commands
