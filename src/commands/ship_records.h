// Commands on the ship records.
#pragma once

#include <vector>

#include "state/ship_state.h"

namespace hollin::commands {

// A copy of the whole registry, in order, whatever each ship's status.
std::vector<ShipInfo> get_running_ships(ShipState& state);

}  // namespace hollin::commands
