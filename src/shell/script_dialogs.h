// The page's alerts and confirmations as message dialogs of the program's own window, titled as
// the window is, in place of WebKit's own (titled after the page's address). Main thread.
#pragma once

#include <nlohmann/json.hpp>

#include "shell/shell_internal.h"

namespace hollin::shell {

// Connects the web view's script-dialog signal. Under --automation WebKit's own handling stays,
// so that WebDriver's alert commands work, unless a test asks for the program's dialogs.
void add_script_dialogs(Shell& shell);

// For the end-to-end tests, with --automation only: `native` shows the program's own dialogs from
// now on; each is then answered with OK by the program itself once it is on screen (no driver
// can reach it), after noting what it showed.
void show_script_dialogs_under_automation(bool native);
// What the last of those showed: {"title", "text", "type" ("alert" or "confirm"), "transient"
// (whether it belongs to the main window), "modal"}, or null before the first.
nlohmann::json last_script_dialog();

}  // namespace hollin::shell
