// Asking a ship to exit through the `click` script (used by the stop path and the shutdown before
// maintenance, which log the outcome themselves).
#pragma once

#include <string>

#include "platform/app.h"
#include "platform/result.h"

namespace hollin::commands {

// Runs click with "-kp", the pier path and the exit thread text. Errors: the not-found text of the
// script search, "failed to launch click: {}" (the OS error), "click failed: {}" (its stderr);
// refused (runs_elsewhere_text) when the ship's run was started in another folder than the pier
// path leads to now.
[[nodiscard]] Status stop_ship_click(const std::string& pier_path, App& app);

}  // namespace hollin::commands
