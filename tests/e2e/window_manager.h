// What the desktop's window manager does for a person, for the end-to-end tests.
#pragma once

#include <sys/types.h>

namespace hollin::e2e {

// Asks each shown top-level window of process `pid` to close, as a window's close button does (the
// WM_DELETE_WINDOW request). How many windows were asked.
int ask_windows_to_close(pid_t pid);

}  // namespace hollin::e2e
