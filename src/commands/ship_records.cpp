/*
 * Hands out a snapshot of the ship list, copied while its lock is held.
 */
#include "commands/ship_records.h"

namespace hollin::commands {

std::vector<ShipInfo> get_running_ships(ShipState& state) { return *state.ships.lock(); }

}  // namespace hollin::commands
