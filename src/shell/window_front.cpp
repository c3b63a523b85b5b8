#include "shell/window_front.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace hollin::shell {

void bring_to_front(GtkWindow* window, const std::string& startup_id) {
  std::string id = startup_id;
#ifdef GDK_WINDOWING_X11
  // Without an id from the desktop's launcher, the time of now: a window manager that keeps windows
  // from taking the focus only lets one that asks with an older time demand attention.
  GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(window));
  if (id.empty() && own != nullptr && GDK_IS_X11_WINDOW(own))
    id = "_TIME" + std::to_string(gdk_x11_get_server_time(own));
#endif
  // Also ends the launcher's busy feedback for the start that asked.
  if (!id.empty()) gtk_window_set_startup_id(window, id.c_str());
  gtk_window_present(window);
}

}  // namespace hollin::shell
