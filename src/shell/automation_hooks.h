// What the end-to-end tests need of the shell besides WebKit's automation, added only when the
// program runs with --automation.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "shell/shell_internal.h"

namespace hollin::shell {

// The native chooser cannot be driven by WebDriver, so a test queues its answers:
// plugin:automation|dialog_answer {answer: a path or null} is what the next plugin:dialog|open
// answers in place of showing the chooser (the real chooser shows when nothing is queued), and
// plugin:automation|dialog_requests answers the arguments of every call it answered so.
// plugin:automation|call_bytes_taken answers how many bytes of the page's calls the main thread has
// converted so far.
// In test builds the runtime download also goes where HOLLIN_TEST_DOWNLOAD_HOST says, trusting
// the certificate file HOLLIN_TEST_DOWNLOAD_CA, and HOLLIN_TEST_SCHEDULER_PAUSE_MS shortens the
// maintenance scheduler's pause between passes, and HOLLIN_TEST_MOUNTINFO is the mount table that
// the checks of the program's own AppImage read. plugin:automation|script_dialogs {native: bool}
// has the page's alerts shown as the program's own dialogs (answered by the program itself), and
// plugin:automation|last_script_dialog answers what the last of them showed;
// plugin:automation|window_picture answers the web view as drawn, a Base64 PNG. Main thread.
void add_automation_hooks(std::map<std::string, Plugin, std::less<>>& plugins);

// The page's console goes to standard output, so that a test run shows what the page logged.
void send_console_to_stdout(WebKitSettings* settings);

}  // namespace hollin::shell
