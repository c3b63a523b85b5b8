/*
 * Shows the page's alerts and confirmations as GTK message dialogs and passes the choice back to
 * WebKit. The signal handler builds the dialog and returns without waiting; a small heap record
 * ties the dialog to WebKit's request until the response handler reports the result and frees
 * both. Under automation the map handler also notes what was shown and queues an OK, which takes
 * the same path through the response handler.
 */
#include "shell/script_dialogs.h"

namespace hollin::shell {

using nlohmann::json;

namespace {

// Main thread only.
bool native_under_automation = false;
json last_shown;

struct OpenDialog {
  WebKitScriptDialog* script;  // a reference of ours until the dialog is answered
  bool answer_itself;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  // Only a confirmation carries a result, and a response other than OK, such as Cancel or closing
  // the dialog, counts as not confirmed. It is set before the close, which lets the page go on.
  if (webkit_script_dialog_get_dialog_type(open->script) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(open->script, response == GTK_RESPONSE_OK);
  webkit_script_dialog_close(open->script);
  webkit_script_dialog_unref(open->script);
  delete open;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A test's dialog, once on screen: noted, then answered as a person pressing OK would.
void on_map(GtkWidget* widget, gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  if (!open->answer_itself) return;
  GtkWindow* window = GTK_WINDOW(widget);
  gchar* text = nullptr;
  g_object_get(widget, "text", &text, nullptr);
  last_shown = {{"title", gtk_window_get_title(window) ? gtk_window_get_title(window) : ""},
                {"text", text ? text : ""},
                {"type", webkit_script_dialog_get_dialog_type(open->script) == WEBKIT_SCRIPT_DIALOG_CONFIRM ? "confirm" : "alert"},
                {"transient", gtk_window_get_transient_for(window) != nullptr},
                {"modal", gtk_window_get_modal(window) == TRUE}};
  g_free(text);
  // Responding inside the map handler would destroy the dialog while it is still being mapped, so
  // OK waits for an idle turn; the extra reference keeps the widget valid until then.
  g_idle_add(
      [](gpointer dialog) {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        g_object_unref(dialog);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(widget));
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* script, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
  // Prompts and the before-unload question are not used by the page: WebKit's own.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  // FALSE leaves the dialog to WebKit. Past this line automation implies that the native flag was
  // on, so the automation option alone decides below whether the dialog answers itself.
  if (shell->options.automation && !native_under_automation) return FALSE;
  bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  // The message is shown as plain text, never as markup.
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(shell->window),
                                             static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                             confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                             webkit_script_dialog_get_message(script));
  gtk_window_set_title(GTK_WINDOW(dialog), shell->ctx->window.title.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // Answered later: the page waits until then.
  auto* open = new OpenDialog{webkit_script_dialog_ref(script), shell->options.automation};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), open);
  g_signal_connect(dialog, "map", G_CALLBACK(on_map), open);
  gtk_widget_show(dialog);
  // TRUE tells WebKit the dialog is handled here; the reference taken above keeps the request open
  // after this return.
  return TRUE;
}

}  // namespace

void add_script_dialogs(Shell& shell) {
  g_signal_connect(shell.view, "script-dialog", G_CALLBACK(on_script_dialog), &shell);
}

void show_script_dialogs_under_automation(bool native) { native_under_automation = native; }

json last_script_dialog() { return last_shown; }

}  // namespace hollin::shell
