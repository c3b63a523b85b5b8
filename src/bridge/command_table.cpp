// The command table: one row per command the page can invoke. To add a command, add its row here:
//   {"name", Run::Sync, Lane::free(), bind<&commands::op>(Text{"key"}, OptText{"other"}, App, State)},
// Arguments are listed in the operation's parameter order, injected values (App, State) last.
// Lanes: commands that change one ship's lifecycle (boots, restart, stop, remove, delete,
// maintenance, runtime update) use Lane::pier("pierPath") (boot_comet: Lane::pier_join("pierDir",
// "cometName")); append_ship_log_line uses Lane::log(); everything else Lane::free().
#include "app/appimage.h"
#include "bridge/dispatcher.h"
#include "commands/ship_records.h"

namespace hollin::bridge {

namespace {

const std::vector<CommandRow>& rows() {
  static const auto* table = new std::vector<CommandRow>{
      // clang-format off
      {"get_running_ships", Run::Sync, Lane::free(), bind<&commands::get_running_ships>(State)},
      {"fix_appimage_permissions", Run::Sync, Lane::free(), bind<&app::fix_appimage_permissions>()},
      // clang-format on
  };
  return *table;
}

}  // namespace

std::span<const CommandRow> command_table() { return rows(); }

}  // namespace hollin::bridge
