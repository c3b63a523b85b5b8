// Commands on the ship records: reading and editing the registry, and reaching a ship's runtime.
// Every call is synchronous and thread-safe; the lists of ShipState are taken one at a time.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app.h"
#include "platform/result.h"
#include "state/ship_state.h"

namespace hollin::commands {

// A copy of the whole registry, in order, whatever each ship's status.
std::vector<ShipInfo> get_running_ships(ShipState& state);

// The data files the start-up could not read, each as {"file", "error"} (the system's text), in
// file name order: nothing is saved to them in this run.
nlohmann::json list_unread_data_files(ShipState& state);

// Whether a runtime child of this program is attached to the pier and has not ended. A child that
// exited by itself is reaped here and answers false (it stays listed until a stop or remove).
bool is_ship_running(ShipState& state, const std::string& pier_path);

struct PlatformInfo {
  std::string os;
  std::string arch;
  bool supported = false;
};
PlatformInfo get_platform_info();
// {"os":"linux","arch":"x86_64","supported":true}
std::string platform_info_to_json(const PlatformInfo& info);
void to_json(nlohmann::ordered_json& j, const PlatformInfo& info);

// Forgets the ship: its child is killed and reaped, its stdin senders and every record of the pier
// are dropped, and the registry is saved. The pier stays on disk. Refused while maintenance holds
// the pier ("Maintenance already running for {}"), and then changes nothing. The save's error is
// the answer (the ship would come back at the next start).
[[nodiscard]] Status remove_ship(ShipState& state, const std::string& pier_path);

// Ends the ship's run, deletes its pier folder without following any link inside, and then drops
// its records and saves (the save's error is the answer). Only the pier path of a registered ship
// is deleted, and only when it is an absolute path of plain names that names a real folder (no
// link), neither the root, the home folder, a folder holding either, nor one holding another
// registered pier, and with no other file system mounted anywhere inside: otherwise
// "Failed to delete pier: refusing to delete {}: {why}" and nothing changes. A folder that holds
// no pier (pier_is_there) is answered "Pier not found at {}" and nothing changes. A failed delete
// ("Failed to delete pier: {}") keeps the record. An unregistered path is only removed as
// remove_ship does; a registered pier whose folder is gone only loses its record. No folder that a
// live runtime other than the ship's own child runs in is deleted: a listed child started in one
// of the tree's folders, or one the matcher finds there ("... a runtime is still running on it
// (process {})"). While the ship's own run lives in another folder than its path leads to, the
// answer is "The folder at {} is no longer the one the ship runs in".
// Refused like remove_ship while maintenance holds the pier.
[[nodiscard]] Status delete_ship(ShipState& state, const std::string& pier_path);

// Stores the trimmed nickname (at most 80 Unicode scalars; empty clears it) in the first record of
// the pier, saves and announces it with ship-nickname-updated.
[[nodiscard]] Status set_server_nickname(const AppHandle& app, ShipState& state, const std::string& pier_path,
                                         const std::string& nickname);

// Sends a known access code again (ship-code), or starts the lens fetches for it.
[[nodiscard]] Status request_access_code(const AppHandle& app, ShipState& state, const std::string& pier_path);

// One line to the ship's command line through its stdin feeder, unchanged.
[[nodiscard]] Status send_dojo(ShipState& state, const std::string& pier_path, const std::string& command);

}  // namespace hollin::commands
