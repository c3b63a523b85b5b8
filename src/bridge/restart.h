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

// A restart never cuts a maintenance run or a runtime update short: its child would be left to
// the new image and its result never recorded. "Maintenance already running for {pier}" (the
// first claimed pier) while one holds a pier; the restart checks this before it stops any ship.
[[nodiscard]] Status refuse_restart_while_maintenance(ShipState& state);

// The restart's last step: runs `replace` (which replaces this process with the new image and
// returns only when that failed, with the error text) while the busy-pier set is held, so that no
// maintenance can claim a pier in between; refused as above without running it. Gives the
// refusal or the error of `replace`.
[[nodiscard]] Status replace_unless_maintenance(ShipState& state, const std::function<std::string()>& replace);

}  // namespace hollin::bridge
