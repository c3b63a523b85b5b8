// The command table: one row per command the page can invoke. To add a command, add its row here:
//   {"name", Run::Sync, Lane::free(), bind<&commands::op>(Text{"key"}, OptText{"other"}, App, State)},
// Arguments are listed in reading order: the page's keys, then the injected values (App or
// AppRef for `const App&`, then State). bind calls op with the values in that order;
// bind_injected_first calls op(app, state, args...).
// Lanes: commands that change one ship's lifecycle (boots, restart, stop, remove, delete,
// maintenance, runtime update) use Lane::pier("pierPath") (boot_comet: Lane::pier_join("pierDir",
// "cometName")); append_ship_log_line uses Lane::log(); everything else Lane::free().
// Answers of record types are written by an answer_json overload (below, or beside the type).
// The operations live in src/commands/<part>/ (ships, channels, maintenance, icons); the table
// includes only those and the layers below, never src/app or src/shell.
#include "bridge/assets.h"
#include "bridge/dispatcher.h"
#include "commands/channels/click_scry.h"
#include "commands/channels/noun.h"
#include "commands/channels/ship_code.h"
#include "commands/channels/ship_version.h"
#include "commands/icons/ship_icons.h"
#include "commands/icons/sigil.h"
#include "commands/maintenance/memory_op.h"
#include "commands/maintenance/memory_sched.h"
#include "commands/maintenance/runtime_update.h"
#include "commands/maintenance/ship_stats.h"
#include "commands/ships/boot.h"
#include "commands/ships/boot_existing.h"
#include "commands/ships/boot_key.h"
#include "commands/ships/download.h"
#include "commands/ships/ship_logs.h"
#include "commands/ships/ship_records.h"
#include "commands/ships/ship_stop.h"
#include "platform/appimage.h"

namespace hollin::commands {

// Found by argument-dependent lookup when a row answers these records.
inline std::string answer_json(const PlatformInfo& v) { return platform_info_to_json(v); }
inline std::string answer_json(const VersionInfo& v) { return version_info_to_json(v); }
inline std::string answer_json(const AllVersions& v) { return all_versions_to_json(v); }

}  // namespace hollin::commands

namespace hollin::bridge {

namespace {

Result<std::string> render_sigil(std::string patp, std::optional<bool> icon, std::optional<uint32_t> size,
                                 std::optional<std::string> foreground, std::optional<std::string> background,
                                 std::optional<bool> margin) {
  return commands::render_sigil({std::move(patp), icon, size, std::move(foreground), std::move(background), margin});
}

// Reads its argument, then always fails: nouns from JSON are not supported.
Result<std::string> jam_hoon_noun(const std::string&) { return Err("Noun JSON parsing not yet implemented"); }

// The pictures of the page's own embedded files: the only ones it can load.
std::vector<std::string> list_public_svg_icons() {
  const AssetTable& table = embedded_assets();
  std::vector<std::string_view> paths;
  for (size_t i = 0; i < table.count; ++i) paths.push_back(table.entries[i].path);
  return commands::list_public_svg_icons(paths);
}

Result<MemorySchedule> read_schedule(const nlohmann::json& v) { return schedule_from_json(v); }

const std::vector<CommandRow>& rows() {
  using namespace commands;
  const Text pier{"pierPath"};
  static const auto* table = new std::vector<CommandRow>{
      // clang-format off
      // ships and records
      {"get_running_ships", Run::Sync, Lane::free(), bind<&get_running_ships>(State)},
      {"list_unread_data_files", Run::Sync, Lane::free(), bind<&list_unread_data_files>(State)},
      {"is_ship_running", Run::Sync, Lane::free(), bind_injected_first<&is_ship_running>(pier, State)},
      {"get_platform_info", Run::Sync, Lane::free(), bind<&get_platform_info>()},
      {"remove_ship", Run::Sync, Lane::pier("pierPath"), bind_injected_first<&remove_ship>(pier, State)},
      {"delete_ship", Run::Sync, Lane::pier("pierPath"), bind_injected_first<&delete_ship>(pier, State)},
      {"set_server_nickname", Run::Sync, Lane::free(), bind_injected_first<&set_server_nickname>(pier, Text{"nickname"}, App, State)},
      {"request_access_code", Run::Sync, Lane::free(), bind_injected_first<&request_access_code>(pier, App, State)},
      {"send_dojo", Run::Sync, Lane::free(), bind_injected_first<&send_dojo>(pier, Text{"command"}, State)},
      {"append_ship_log_line", Run::Sync, Lane::log(), bind_injected_first<&append_ship_log_line>(pier, Text{"line"}, State)},
      {"open_ship_logs_folder", Run::Sync, Lane::free(), bind<&open_ship_logs_folder>(State)},
      // ship communication
      {"scry_access_code", Run::Sync, Lane::free(), bind_injected_first<&scry_access_code>(pier, AppRef)},
      {"scry_kelvin_version", Run::Sync, Lane::free(), bind_injected_first<&scry_kelvin_version>(pier, AppRef)},
      {"scry_all_versions", Run::Sync, Lane::free(), bind_injected_first<&scry_all_versions>(pier, AppRef)},
      {"conn_get_access_code", Run::Sync, Lane::free(), bind_injected_first<&conn_get_access_code>(pier, State)},
      {"recode", Run::Sync, Lane::free(), bind_injected_first<&recode>(pier, State)},
      {"conn_get_version", Run::Sync, Lane::free(), bind<&update_conn_version_state>(pier, State)},
      {"jam_atom", Run::Sync, Lane::free(), bind<&jam_atom>(Bytes{"data"})},
      {"jam_cell", Run::Sync, Lane::free(), bind<&jam_cell>(Bytes{"headData"}, Bytes{"tailData"})},
      {"jam_hoon_noun", Run::Sync, Lane::free(), bind<&jam_hoon_noun>(Text{"nounJson"})},
      {"fix_appimage_permissions", Run::Sync, Lane::free(), bind<&fix_appimage_permissions>()},
      // schedules
      {"list_memory_schedules", Run::Sync, Lane::free(), bind<&list_memory_schedules>(State)},
      {"get_memory_schedule", Run::Sync, Lane::free(), bind_injected_first<&get_memory_schedule>(pier, Text{"op"}, State)},
      {"get_memory_schedules_for_ship", Run::Sync, Lane::free(), bind_injected_first<&get_memory_schedules_for_ship>(pier, State)},
      {"set_memory_schedule", Run::Sync, Lane::free(), bind_injected_first<&set_memory_schedule>(Record<MemorySchedule>{"schedule", &read_schedule}, App, State)},
      {"clear_memory_schedule", Run::Sync, Lane::free(), bind_injected_first<&clear_memory_schedule>(pier, Text{"op"}, App, State)},
      {"clear_all_memory_schedules_for_ship", Run::Sync, Lane::free(), bind_injected_first<&clear_all_memory_schedules_for_ship>(pier, App, State)},
      // stopping
      {"stop_ship_main", Run::Sync, Lane::pier("pierPath"), bind<&stop_ship_main>(pier, App, State)},
      {"ship_stop_jam", Run::Sync, Lane::free(), bind<&ship_stop_jam>(pier, State)},
      // boots
      {"boot_comet", Run::Sync, Lane::pier_join("pierDir", "cometName"), bind_injected_first<&boot_comet>(Text{"binaryPath"}, Text{"pierDir"}, Text{"cometName"}, OptText{"loomSize"}, App, State)},
      {"restart_ship", Run::Sync, Lane::pier("pierPath"), bind_injected_first<&restart_ship>(pier, OptText{"loomSize"}, App, State)},
      {"boot_existing", Run::Task, Lane::pier("pierPath"), bind_injected_first<&boot_existing>(pier, OptText{"loomSize"}, App, State)},
      {"download_urbit", Run::Task, Lane::free(), bind_injected_first<&download_urbit>(Text{"destDir"}, App)},
      {"boot_key", Run::Task, Lane::pier("pierDir"), bind_injected_first<&boot_key>(Text{"keyFilePath"}, Text{"pierDir"}, OptText{"loomSize"}, App, State)},
      // maintenance and runtime update
      {"pack_ship", Run::Sync, Lane::pier("pierPath"), bind<&pack_ship>(pier, App, State)},
      {"meld_ship", Run::Sync, Lane::pier("pierPath"), bind<&meld_ship>(pier, App, State)},
      {"roll_ship", Run::Sync, Lane::pier("pierPath"), bind<&roll_ship>(pier, App, State)},
      {"chop_ship", Run::Sync, Lane::pier("pierPath"), bind<&chop_ship>(pier, App, State)},
      {"runtime_update", Run::Sync, Lane::pier("pierPath"), bind<&runtime_update>(pier, App, State)},
      // pier sizes
      {"refresh_ship_size_command", Run::Sync, Lane::free(), bind_injected_first<&refresh_ship_size>(pier, App, State)},
      {"refresh_all_ship_sizes", Run::Sync, Lane::free(), bind_injected_first<&refresh_all_sizes_now>(App, State)},
      // icons and sigils
      {"render_sigil", Run::Sync, Lane::free(), bind<&render_sigil>(Text{"patp"}, OptBool{"icon"}, OptU32{"size"}, OptText{"foreground"}, OptText{"background"}, OptBool{"margin"})},
      {"list_public_svg_icons", Run::Sync, Lane::free(), bind<&list_public_svg_icons>()},
      {"set_ship_icon", Run::Sync, Lane::free(), bind_injected_first<&set_ship_icon>(pier, Text{"shipIcon"}, App, State)},
      // clang-format on
  };
  return *table;
}

}  // namespace

std::span<const CommandRow> command_table() { return rows(); }

}  // namespace hollin::bridge
