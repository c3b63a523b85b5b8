// Provisional until the ship-name module lands (it replaces this file): the plain store-and-tell.
#include "commands/ship_name.h"

#include "state/ship_state.h"

namespace hollin::commands {

void save_azimuth_name(const AppHandle& app, const std::string& pier_path, const std::string& name) {
  ShipState& state = app->state();
  {
    // The lock covers only the search and the change; the block ends it before the save and the
    // events.
    auto ships = state.ships.lock();
    ShipInfo* rec = nullptr;
    for (auto& s : *ships)
      if (s.pierPath == pier_path) {
        rec = &s;
        break;
      }
    if (!rec || rec->azimuthName == name) return;
    rec->azimuthName = name;
  }
  (void)state.save();
  // The save's result is dropped, so both events go out even when the write failed.
  app->emit("ship-log", nlohmann::json{{"line", "[hollin] Azimuth name " + name}, {"pier_path", pier_path}});
  app->emit("ship-azimuth-name", nlohmann::json{{"azimuth_name", name}, {"pier_path", pier_path}});
}

}  // namespace hollin::commands
