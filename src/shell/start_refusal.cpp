/*
 * Brings GTK up by itself, runs one modal error dialog to its end and then drains the event queue.
 */
#include "shell/start_refusal.h"

#include <gtk/gtk.h>

namespace hollin::shell {

void show_start_refusal(const std::string& title, const std::string& why) {
  int argc = 1;
  char arg0[] = "hollin";
  // GTK takes argc and argv by pointer and may change them, so they are writable locals ending in
  // a null.
  char* argv0[] = {arg0, nullptr};
  char** argv = argv0;
  if (!gtk_init_check(&argc, &argv)) return;
  // The texts name files and the system's words: plain text, never markup.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             "hollin did not start");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", why.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  // Outside a main loop nothing else handles the events left by the destroy, so the loop below
  // runs them.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace hollin::shell
