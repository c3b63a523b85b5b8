// What the program does before it replaces itself with a new image (the self-update's restart).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bridge/dispatcher.h"
#include "state/ship_state.h"

namespace hollin::bridge {

// Stops every ship that has a runtime child of this program with the escalating stop (the
// stop_ship_main command, each in its pier's lane, all piers at once), so that no runtime is left
// for the new image to kill without a word. `done` runs once, after every stop has answered, on the
// thread of the last answer (at once when no ship runs), with "{pier}: {error}" for each stop that
// failed. Call from the thread that calls Dispatcher::handle.
void stop_running_ships(Dispatcher& dispatcher, ShipState& state,
                        std::function<void(std::vector<std::string> failures)> done);

}  // namespace hollin::bridge
