// The command table: one row per command the page can invoke. To add a command, add its row here:
//   {"name", Run::Sync, Lane::free(), bind<&commands::op>(Text{"key"}, OptText{"other"}, App, State)},
// Arguments are listed in reading order: the page's keys, then the injected values (App, State).
// bind calls op with the values in that order; bind_injected_first calls op(app, state, args...).
// Lanes: commands that change one ship's lifecycle (boots, restart, stop, remove, delete,
// maintenance, runtime update) use Lane::pier("pierPath") (boot_comet: Lane::pier_join("pierDir",
// "cometName")); append_ship_log_line uses Lane::log(); everything else Lane::free().
#include "app/appimage.h"
#include "bridge/dispatcher.h"
#include "commands/boot_key.h"
#include "commands/memory_sched.h"
#include "commands/ship_logs.h"
#include "commands/ship_records.h"
#include "commands/ship_stop.h"
#include "commands/sigil.h"

namespace hollin::bridge {

namespace {

Result<std::string> render_sigil(std::string patp, std::optional<bool> icon, std::optional<uint32_t> size,
                                 std::optional<std::string> foreground, std::optional<std::string> background,
                                 std::optional<bool> margin) {
  return commands::render_sigil({std::move(patp), icon, size, std::move(foreground), std::move(background), margin});
}

Result<MemorySchedule> read_schedule(const nlohmann::json& v) { return schedule_from_json(v); }

const std::vector<CommandRow>& rows() {
  using namespace commands;
  static const auto* table = new std::vector<CommandRow>{
      // clang-format off
      {"get_running_ships", Run::Sync, Lane::free(), bind<&get_running_ships>(State)},
      {"fix_appimage_permissions", Run::Sync, Lane::free(), bind<&app::fix_appimage_permissions>()},
      {"render_sigil", Run::Sync, Lane::free(), bind<&render_sigil>(Text{"patp"}, OptBool{"icon"}, OptU32{"size"}, OptText{"foreground"}, OptText{"background"}, OptBool{"margin"})},
      {"list_memory_schedules", Run::Sync, Lane::free(), bind<&list_memory_schedules>(State)},
      {"get_memory_schedule", Run::Sync, Lane::free(), bind_injected_first<&get_memory_schedule>(Text{"pierPath"}, Text{"op"}, State)},
      {"get_memory_schedules_for_ship", Run::Sync, Lane::free(), bind_injected_first<&get_memory_schedules_for_ship>(Text{"pierPath"}, State)},
      {"set_memory_schedule", Run::Sync, Lane::free(), bind_injected_first<&set_memory_schedule>(Record<MemorySchedule>{"schedule", &read_schedule}, App, State)},
      {"clear_memory_schedule", Run::Sync, Lane::free(), bind_injected_first<&clear_memory_schedule>(Text{"pierPath"}, Text{"op"}, App, State)},
      {"clear_all_memory_schedules_for_ship", Run::Sync, Lane::free(), bind_injected_first<&clear_all_memory_schedules_for_ship>(Text{"pierPath"}, App, State)},
      {"is_ship_running", Run::Sync, Lane::free(), bind_injected_first<&is_ship_running>(Text{"pierPath"}, State)},
      {"get_platform_info", Run::Sync, Lane::free(), bind<&get_platform_info>()},
      {"remove_ship", Run::Sync, Lane::pier("pierPath"), bind_injected_first<&remove_ship>(Text{"pierPath"}, State)},
      {"delete_ship", Run::Sync, Lane::pier("pierPath"), bind_injected_first<&delete_ship>(Text{"pierPath"}, State)},
      {"set_server_nickname", Run::Sync, Lane::free(), bind_injected_first<&set_server_nickname>(Text{"pierPath"}, Text{"nickname"}, App, State)},
      {"request_access_code", Run::Sync, Lane::free(), bind_injected_first<&request_access_code>(Text{"pierPath"}, App, State)},
      {"send_dojo", Run::Sync, Lane::free(), bind_injected_first<&send_dojo>(Text{"pierPath"}, Text{"command"}, State)},
      {"append_ship_log_line", Run::Sync, Lane::log(), bind_injected_first<&append_ship_log_line>(Text{"pierPath"}, Text{"line"}, State)},
      {"open_ship_logs_folder", Run::Sync, Lane::free(), bind<&open_ship_logs_folder>(State)},
      {"stop_ship_main", Run::Sync, Lane::pier("pierPath"), bind<&stop_ship_main>(Text{"pierPath"}, App, State)},
      {"ship_stop_jam", Run::Sync, Lane::free(), bind<&ship_stop_jam>(Text{"pierPath"}, State)},
      {"boot_key", Run::Task, Lane::pier("pierDir"), bind_injected_first<&boot_key>(Text{"keyFilePath"}, Text{"pierDir"}, OptText{"loomSize"}, App, State)},
      // clang-format on
  };
  return *table;
}

}  // namespace

std::span<const CommandRow> command_table() { return rows(); }

}  // namespace hollin::bridge
