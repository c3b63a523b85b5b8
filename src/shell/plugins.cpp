// The shell's own commands ("plugin:<component>|<command>") that the page uses.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "bridge/acl.h"
#include "bridge/args.h"
#include "bridge/restart.h"
#include "platform/appimage.h"
#include "platform/instance.h"
#include "commands/ships/ship_logs.h"
#include "platform/log.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "shell/automation_hooks.h"
#include "shell/main_thread.h"
#include "shell/shell_internal.h"
#include "shell/updater_plugin.h"

namespace hollin::shell {

using bridge::Answer;
using nlohmann::json;

namespace {

Answer json_value(const json& v) { return Answer::value_json(v.dump(-1, ' ', false, json::error_handler_t::replace)); }

const json* field(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

void open_url(Shell&, const json& args, PluginResponder respond) {
  const json* url = field(args, "url");
  if (url == nullptr || !url->is_string()) {
    respond(Answer::error("invalid args `url` for command `open_url`: command open_url missing required key url"));
    return;
  }
  std::optional<std::string> with;
  if (const json* w = field(args, "with"); w != nullptr && w->is_string()) with = w->get<std::string>();
  if (auto allowed = bridge::check_open_url(url->get<std::string>(), with); !allowed.ok()) {
    respond(Answer::error(allowed.error()));
    return;
  }
  // Always the desktop's default handler: a program named by the page is never started.
  auto r = open_with_desktop(url->get<std::string>());
  respond(r.ok() ? Answer::value_json("null") : Answer::error(r.error()));
}

struct DialogCall {
  PluginResponder respond;
  bool multiple = false;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  json answer;  // null when cancelled
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    json paths = json::array();
    for (GSList* l = files; l != nullptr; l = l->next) {
      paths.push_back(static_cast<const char*>(l->data));
      g_free(l->data);
    }
    g_slist_free(files);
    if (call->multiple)
      answer = paths;
    else if (!paths.empty())
      answer = paths[0];
  }
  call->respond(json_value(answer));
  g_object_unref(dialog);
}

// A filter's extension as a chooser pattern; "*" stands for every file, with or without a dot.
std::string file_pattern(const std::string& extension) { return extension == "*" ? "*" : "*." + extension; }

// Options: directory, multiple, title, defaultPath, filters [{name, extensions}], either at the
// top level or inside "options".
void dialog_open(Shell& shell, const json& args, PluginResponder respond) {
  const json& opts = field(args, "options") != nullptr ? *field(args, "options") : args;
  auto flag = [&](const char* k) {
    const json* v = field(opts, k);
    return v != nullptr && v->is_boolean() && v->get<bool>();
  };
  auto text = [&](const char* k) -> std::string {
    const json* v = field(opts, k);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
  };
  bool directory = flag("directory");
  bool multiple = flag("multiple");
  std::string title = text("title");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), GTK_WINDOW(shell.window),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  if (std::string start = text("defaultPath"); !start.empty())
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
  if (const json* filters = field(opts, "filters"); filters != nullptr && filters->is_array()) {
    for (const auto& f : *filters) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      if (auto n = f.find("name"); n != f.end() && n->is_string()) gtk_file_filter_set_name(filter, n->get<std::string>().c_str());
      if (auto e = f.find("extensions"); e != f.end() && e->is_array())
        for (const auto& ext : *e)
          if (ext.is_string()) gtk_file_filter_add_pattern(filter, file_pattern(ext.get<std::string>()).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
  }
  auto* call = new DialogCall{std::move(respond), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void process_restart(Shell& shell, const json&, PluginResponder respond) {
  // A maintenance run or a runtime update would lose its child and its result: the restart is
  // refused while one runs, before any ship is stopped.
  if (auto idle = bridge::refuse_restart_while_maintenance(shell.app->state()); !idle)
    return respond(Answer::error(idle.error()));
  // The runtimes are children of this process and stay children of the new image, whose start-up
  // would kill them without a word: they are stopped properly first, off the main thread.
  Shell* sh = &shell;  // lives for the whole run
  bridge::stop_running_ships(*shell.dispatcher, shell.app->state(), [sh, respond](std::vector<std::string> failed) {
    for (const auto& f : failed) eprintln("[hollin] Could not stop " + f + " before the restart");
    post_to_main([sh, respond] {
      auto replaced = bridge::replace_unless_maintenance(sh->app->state(), [sh] {
        std::vector<char*> argv;
        for (auto& a : sh->options.argv) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::string image = restart_image();
        // The new image takes this one's hold on the data folder, so no other start can take the
        // folder in between and the new one never finds it held. It starts with the limit of open
        // files this one was started with, and raises it again itself. What this one set for the
        // web engine alone it sets again itself.
        std::vector<std::string> env;
        const std::string named = std::string(instance::kHandedHoldVariable) + "=";
        for (char** e = environ; *e != nullptr; ++e)
          if (std::strncmp(*e, named.c_str(), named.size()) != 0 && !kept_from_children(*e)) env.emplace_back(*e);
        const instance::Hold* hold = sh->options.hold;
        if (hold != nullptr) env.push_back(instance::hand_over(*hold));
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        restore_started_descriptor_limit();
        ::execve(image.c_str(), argv.data(), envp.data());
        const int err = errno;
        (void)raise_descriptor_limit();
        if (hold != nullptr) instance::take_back(*hold);
        return "restart failed: " + std::string(g_strerror(err));
      });
      respond(Answer::error(replaced.error()));
    });
  });
}

// Only with --automation: sends `count` events named `event` from a worker thread, each with
// `payload` when given, else {"n": i}, so the end-to-end tests can check order and delivery and
// play the native side's events to the page.
void automation_emit(Shell& shell, const json& args, PluginResponder respond) {
  const json* event = field(args, "event");
  const json* count = field(args, "count");
  const json* payload = field(args, "payload");
  if (event == nullptr || !event->is_string() || count == nullptr || !count->is_number_unsigned() ||
      (payload != nullptr && !payload->is_object())) {
    respond(Answer::error("event, count and an optional payload object expected"));
    return;
  }
  // Ship-log lines go out only through the emitter that writes the log file first.
  if (event->get<std::string>() == "ship-log") {
    respond(Answer::error("ship-log lines go through plugin:automation|ship_log"));
    return;
  }
  AppHandle app = shell.app;
  std::thread([app, name = event->get<std::string>(), n = count->get<uint64_t>(),
               fixed = payload != nullptr ? std::optional<json>(*payload) : std::nullopt] {
    for (uint64_t i = 0; i < n; ++i) app->emit(name, fixed ? *fixed : json{{"n", i}});
  }).detach();
  respond(Answer::value_json("null"));
}

// Only with --automation: after `delayMs` sends each of `lines` as a ship-log line of `pierPath`
// from a worker thread, the way the ship's own readers do, so the end-to-end tests can check the
// log box and the log file, also for lines sent while no page listens. With `perSecond` the lines
// go out at that steady rate (the window benchmark's flood), else all at once.
void automation_ship_log(Shell& shell, const json& args, PluginResponder respond) {
  const json* pier = field(args, "pierPath");
  const json* lines = field(args, "lines");
  const json* delay = field(args, "delayMs");
  const json* rate = field(args, "perSecond");
  bool lines_ok = lines != nullptr && lines->is_array() &&
                  std::all_of(lines->begin(), lines->end(), [](const json& l) { return l.is_string(); });
  if (pier == nullptr || !pier->is_string() || !lines_ok || (delay != nullptr && !delay->is_number_unsigned()) ||
      (rate != nullptr && !rate->is_number_unsigned())) {
    respond(Answer::error("pierPath, lines and an optional delayMs and perSecond expected"));
    return;
  }
  AppHandle app = shell.app;
  std::thread([app, pier_path = pier->get<std::string>(), texts = lines->get<std::vector<std::string>>(),
               ms = delay != nullptr ? delay->get<uint64_t>() : 0, per_second = rate != nullptr ? rate->get<uint64_t>() : 0] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < texts.size(); ++i) {
      // Every tenth line waits for its due time, so the rate holds without drifting.
      if (per_second > 0 && i % 10 == 0)
        std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / per_second));
      commands::emit_ship_log(app, pier_path, texts[i]);
    }
  }).detach();
  respond(Answer::value_json("null"));
}

}  // namespace

std::map<std::string, Plugin, std::less<>> make_plugins(bool automation) {
  std::map<std::string, Plugin, std::less<>> p;
  p["plugin:app|version"] = [](Shell& s, const json&, PluginResponder r) { r(json_value(s.ctx->package.version.text())); };
  p["plugin:app|name"] = [](Shell& s, const json&, PluginResponder r) { r(json_value(s.ctx->package.name)); };
  p["plugin:opener|open_url"] = open_url;
  p["plugin:dialog|open"] = dialog_open;
  p["plugin:process|restart"] = process_restart;
  add_updater_plugins(p);
  if (automation) {
    p["plugin:automation|emit"] = automation_emit;
    p["plugin:automation|ship_log"] = automation_ship_log;
    add_automation_hooks(p);
  }
  return p;
}

Status open_with_desktop(const std::string& url) {
  HOLLIN_TRY(bridge::check_open_url(url, std::nullopt));
  return open_with_opener(url);
}

}  // namespace hollin::shell
