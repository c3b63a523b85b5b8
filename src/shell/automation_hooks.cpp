/*
 * Adds plugin commands through which a test steers and inspects the running shell: it queues
 * answers for the file chooser, reads figures and dialog records, and takes a picture of the view.
 * Registration first applies settings from the environment, which has an effect only in builds
 * compiled with HOLLIN_AUTOMATION_TEST_HOOKS. The replaced chooser command and two of the
 * automation commands share one script object, so an answer queued by one call is used up by a
 * later open call.
 */
#include "shell/automation_hooks.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include "commands/maintenance/scheduler.h"
#include "commands/ships/download.h"
#include "platform/appimage.h"
#include "shell/script_dialogs.h"

namespace hollin::shell {

using bridge::Answer;
using nlohmann::json;

namespace {

// Shared by the closures of three commands and freed with the last of them. Answers are removed as
// they are used, while requests only grows.
struct DialogScript {
  std::deque<json> answers;
  json requests = json::array();
};

void point_download_at_test_server() {
#ifdef HOLLIN_AUTOMATION_TEST_HOOKS
  const char* host = std::getenv("HOLLIN_TEST_DOWNLOAD_HOST");
  if (host == nullptr || *host == '\0') return;
  commands::DownloadSource source = commands::download_source_at(host);
  // The certificate file is optional: without it the source keeps what download_source_at gave it.
  if (const char* ca = std::getenv("HOLLIN_TEST_DOWNLOAD_CA"); ca != nullptr && *ca != '\0') source.ca_file = ca;
  commands::set_download_source(std::move(source));
#endif
}

// A scheduled run then starts within about this many milliseconds of its time, instead of up to
// 30 s late; a value that is not a whole number from 1 to 30000 is ignored.
void shorten_scheduler_pause() {
#ifdef HOLLIN_AUTOMATION_TEST_HOOKS
  const char* text = std::getenv("HOLLIN_TEST_SCHEDULER_PAUSE_MS");
  if (text == nullptr) return;
  int64_t ms = 0;
  const char* end = text + std::strlen(text);
  auto [at, ec] = std::from_chars(text, end, ms);
  // from_chars stops at the first character that does not fit, so the comparison with end is what
  // refuses "50ms". Empty text, a leading space or a number too large for int64_t is refused
  // through ec.
  if (ec != std::errc() || at != end || ms < 1 || ms > 30'000) return;
  commands::set_scheduler_pause(std::chrono::milliseconds(ms));
#endif
}

// The program's folder cannot be mounted as an AppImage's would be: the end-to-end tests' own mount
// table (HOLLIN_TEST_MOUNTINFO) says that it is.
void read_test_mount_table() {
#ifdef HOLLIN_AUTOMATION_TEST_HOOKS
  const char* table = std::getenv("HOLLIN_TEST_MOUNTINFO");
  if (table == nullptr || *table == '\0') return;
  // Starting from the current set changes the mountinfo entry alone and keeps the others.
  ProcFiles files = proc_files();
  files.mountinfo = table;
  set_proc_files(std::move(files));
#endif
}

}  // namespace

void send_console_to_stdout(WebKitSettings* settings) {
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
}

void add_automation_hooks(std::map<std::string, Plugin, std::less<>>& plugins) {
  point_download_at_test_server();
  shorten_scheduler_pause();
  read_test_mount_table();

  auto script = std::make_shared<DialogScript>();
  // Copied before the entry is replaced, so the real chooser must be registered before this
  // function runs. Otherwise operator[] would insert a default entry, and the fallback would have
  // no chooser to call.
  Plugin chooser = plugins["plugin:dialog|open"];
  plugins["plugin:dialog|open"] = [script, chooser](Shell& shell, const json& args, PluginResponder respond) {
    if (script->answers.empty()) {
      chooser(shell, args, std::move(respond));
      return;
    }
    json answer = std::move(script->answers.front());
    script->answers.pop_front();
    script->requests.push_back(args);
    // With the replace handler, invalid UTF-8 in a string is written as U+FFFD; the default
    // handler would throw here.
    respond(Answer::value_json(answer.dump(-1, ' ', false, json::error_handler_t::replace)));
  };
  plugins["plugin:automation|dialog_answer"] = [script](Shell&, const json& args, PluginResponder respond) {
    auto it = args.is_object() ? args.find("answer") : args.end();
    // An explicit null passes, but a missing key or arguments that are not an object give the
    // error and leave the queue as it was.
    if (it == args.end() || !(it->is_string() || it->is_null())) {
      respond(Answer::error("answer (a path or null) expected"));
      return;
    }
    // Answers join at the back and leave at the front: after "/a" and then null are queued, the
    // next open call gets "/a" and the one after it null.
    script->answers.push_back(*it);
    respond(Answer::value_json("null"));
  };
  plugins["plugin:automation|dialog_requests"] = [script](Shell&, const json&, PluginResponder respond) {
    respond(Answer::value_json(script->requests.dump(-1, ' ', false, json::error_handler_t::replace)));
  };
  plugins["plugin:automation|script_dialogs"] = [](Shell&, const json& args, PluginResponder respond) {
    auto it = args.is_object() ? args.find("native") : args.end();
    if (it == args.end() || !it->is_boolean()) {
      respond(Answer::error("native (true or false) expected"));
      return;
    }
    show_script_dialogs_under_automation(it->get<bool>());
    respond(Answer::value_json("null"));
  };
  // The web view as the toolkit draws it, as the Base64 text of a PNG picture. WebKit's own
  // snapshot, which WebDriver's screenshot takes, never answers for a page that does not scroll
  // while the view runs without GPU compositing.
  plugins["plugin:automation|window_picture"] = [](Shell& shell, const json&, PluginResponder respond) {
    GtkWidget* view = GTK_WIDGET(shell.view);
    // The allocated size is in the toolkit's logical units, so at a display scale of 2 the picture
    // has half the screen's pixels along each side.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, gtk_widget_get_allocated_width(view),
                                                          gtk_widget_get_allocated_height(view));
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(view, cr);
    cairo_destroy(cr);
    std::string png;
    cairo_status_t written = cairo_surface_write_to_png_stream(
        surface,
        [](void* out, const unsigned char* data, unsigned int n) {
          // Cairo hands over the PNG in pieces, so each is appended. The whole write happens
          // inside this one call, which lets the callback point at a local string.
          static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), n);
          return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(surface);
    // A surface that could not be created carries its error along, so this one check reports that
    // failure as well as a failed write.
    if (written != CAIRO_STATUS_SUCCESS) {
      respond(Answer::error(cairo_status_to_string(written)));
      return;
    }
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size());
    // The json value copies the characters, so the GLib buffer is still ours to free afterwards.
    respond(Answer::value_json(json(text).dump()));
    g_free(text);
  };
  plugins["plugin:automation|last_script_dialog"] = [](Shell&, const json&, PluginResponder respond) {
    respond(Answer::value_json(last_script_dialog().dump(-1, ' ', false, json::error_handler_t::replace)));
  };
  plugins["plugin:automation|call_bytes_taken"] = [](Shell& shell, const json&, PluginResponder respond) {
    // A bare decimal number is already a JSON text, so it needs no dump.
    respond(Answer::value_json(std::to_string(shell.call_bytes_taken)));
  };
  plugins["plugin:automation|events_waiting"] = [](Shell& shell, const json&, PluginResponder respond) {
    auto w = shell.app->waiting_figures();
    respond(Answer::value_json(json{{"dropped", w.dropped}, {"most", w.most}, {"mostFlushed", w.most_flushed}}.dump()));
  };
}

}  // namespace hollin::shell
