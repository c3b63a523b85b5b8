// What the desktop's window manager does for a person, for the end-to-end tests.
#pragma once

#include <sys/types.h>

#include <vector>

namespace hollin::e2e {

// Asks each shown top-level window of process `pid` to close, as a window's close button does (the
// WM_DELETE_WINDOW request). How many windows were asked.
int ask_windows_to_close(pid_t pid);

// Takes each shown top-level window of process `pid` off the screen, as minimising it does with
// no window manager to keep an icon; the windows taken.
std::vector<unsigned long> take_windows_off_screen(pid_t pid);
// Shows those windows again.
void put_windows_back(const std::vector<unsigned long>& windows);

}  // namespace hollin::e2e
