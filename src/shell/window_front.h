// Bringing the window to the front for another start, apart from the rest of the shell: the X11
// headers define names (Status, None, True) that the program uses for its own.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace hollin::shell {

// Raises `window`, shows it when it is hidden and gives it the focus, as the desktop does for the
// window of a program started again. `startup_id` is the asking start's startup notification id
// (may be empty). Main thread.
void bring_to_front(GtkWindow* window, const std::string& startup_id);

}  // namespace hollin::shell
