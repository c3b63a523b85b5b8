#include "commands/channels/click_stop.h"

#include "commands/channels/click_scry.h"

namespace hollin::commands {

Status stop_ship_click(const std::string& pier_path, const App& app) {
  auto script = find_click_binary(app);
  if (!script) return std::move(script).take_error();
  auto run = execute_click_script(*script, {"-kp", pier_path, std::string(kClickExitThread)});
  if (!run) return Err("failed to launch click: " + run.error());
  if (!run->success()) return Err("click failed: " + run->err);
  return ok();
}

}  // namespace hollin::commands
