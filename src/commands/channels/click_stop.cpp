#include "commands/channels/click_stop.h"

#include "commands/channels/click_scry.h"
#include "state/ship_state.h"

namespace hollin::commands {

Status stop_ship_click(const std::string& pier_path, App& app) {
  // click finds the ship through the folder, which may lead to another pier now.
  HOLLIN_TRY(app.state().check_runs_here(pier_path));
  auto script = find_click_binary(app);
  if (!script) return std::move(script).take_error();
  auto run = execute_click_script(*script, {"-kp", pier_path, std::string(kClickExitThread)});
  if (!run) return Err("failed to launch click: " + run.error());
  if (!run->success()) return Err("click failed: " + run->err);
  return ok();
}

}  // namespace hollin::commands
