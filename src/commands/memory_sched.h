// Maintenance schedules: the services the boot flows and start-up use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/result.h"
#include "state/memory_schedule.h"
#include "state/ship_state.h"

namespace hollin::commands {

// Adds the four default schedules (pack 00:00, meld 01:00, roll 02:00, chop 03:00) that the pier
// lacks, writes them and announces each added one.
[[nodiscard]] Status ensure_default_memory_schedules_for_ship(const AppHandle& app, ShipState& state,
                                                              const std::string& pier_path);

}  // namespace hollin::commands
