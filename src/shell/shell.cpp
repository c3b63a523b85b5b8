#include "shell/shell.h"

#include <glib-unix.h>
#include <signal.h>
#include <sys/random.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "bridge/acl.h"
#include "bridge/assets.h"
#include "bridge/page_call.h"
#include "platform/log.h"
#include "platform/procs.h"
#include "shell/automation_hooks.h"
#include "shell/glue.h"
#include "shell/main_thread.h"
#include "shell/script_dialogs.h"
#include "shell/shell_internal.h"
#include "shell/web_tuning.h"
#include "shell/window_front.h"

namespace hollin::shell {

using bridge::Answer;
using nlohmann::json;

namespace {

constexpr const char* kOrigin = "hollin://localhost/";

bool starts_with(const char* s, const char* prefix) {
  return s != nullptr && std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

std::string make_key() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += hex[b >> 4];
    key += hex[b & 15];
  }
  return key;
}

// ---- the custom scheme: the embedded table, nothing from disk ----

void finish_status(WebKitURISchemeRequest* request, guint status, const char* reason) {
  GInputStream* empty = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
  webkit_uri_scheme_response_set_status(response, status, reason);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "text/plain");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(empty);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!starts_with(uri, kOrigin) || shell->ctx->assets == nullptr) {
    finish_status(request, 404, "Not Found");
    return;
  }
  std::string path = bridge::asset_path_for(std::string_view(uri).substr(std::strlen(kOrigin) - 1));
  const bridge::EmbeddedAsset* asset = shell->ctx->assets->find(path);
  if (asset == nullptr) {
    finish_status(request, 404, "Not Found");
    return;
  }
  auto body = bridge::decompress(*asset);
  if (!body.ok()) {
    finish_status(request, 500, "Internal Server Error");
    return;
  }
  auto* text = new std::string(std::move(body).value());
  GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // Once headers are set WebKit takes the type from them, not from set_content_type.
  std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- the page bridge ----

// One call of the page waiting for its answer. Main thread only; whichever thread lets go of the
// last owner, it is destroyed on the main thread (see make_pending).
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  ShellApp* app = nullptr;  // lives for the whole run
  std::optional<int64_t> id;  // none: the message named no call (the page drops the answer)

  void send(const Answer& a) {
    if (app != nullptr) app->flush();
    std::string id_text = id ? std::to_string(*id) : "null";
    std::string text;
    if (a.ok)
      text = "{\"id\":" + id_text + ",\"ok\":true,\"value\":" + a.body + "}";
    else
      text = json{{"id", id ? json(*id) : json()}, {"ok", false}, {"error", a.body}}.dump(
          -1, ' ', false, json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }

  JSCContext* context_ = nullptr;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context_);
  }
};

std::shared_ptr<PendingReply> make_pending(WebKitScriptMessageReply* reply, JSCContext* context, ShellApp* app) {
  auto* p = new PendingReply;
  p->app = app;
  p->reply = webkit_script_message_reply_ref(reply);
  p->context_ = JSC_CONTEXT(g_object_ref(context));
  // The last owner may be a worker; the WebKit objects are released on the main thread.
  return std::shared_ptr<PendingReply>(p, [](PendingReply* q) { post_to_main([q] { delete q; }); });
}

void route(Shell& shell, std::string cmd, json args, std::shared_ptr<PendingReply> pending) {
  // Answers from workers come back through the main loop; the owner travels with the closure.
  auto respond = [pending](Answer a) {
    post_to_main([pending, a = std::move(a)] { pending->send(a); });
  };
  try {
    if (cmd.starts_with("plugin:")) {
      bool automation_hook = shell.options.automation && cmd.starts_with("plugin:automation|");
      if (!automation_hook && !bridge::is_granted(cmd, "main", true)) {
        respond(Answer::error(bridge::not_allowed_by_acl(cmd)));
        return;
      }
      auto it = shell.plugins.find(cmd);
      if (it == shell.plugins.end()) {
        respond(Answer::error(bridge::command_not_found(cmd)));
        return;
      }
      it->second(shell, args, respond);
      return;
    }
    std::string name = cmd;
    if (!shell.dispatcher->handle({std::move(cmd), std::move(args)}, respond))
      respond(Answer::error(bridge::command_not_found(name)));
  } catch (const std::exception& e) {
    respond(Answer::error(e.what()));
  } catch (...) {
    respond(Answer::error("command failed"));
  }
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // Only our own page's top frame, through the isolated world that holds the key. Anything else
  // gets no answer.
  const char* page = shell->view != nullptr ? webkit_web_view_get_uri(shell->view) : nullptr;
  if (!starts_with(page, kOrigin) || !jsc_value_is_string(value)) return TRUE;
  char* raw = jsc_value_to_string(value);
  std::string text(raw != nullptr ? raw : "");
  g_free(raw);
  shell->call_bytes_taken += text.size();
  if (text.size() < shell->key.size() || text.compare(0, shell->key.size(), shell->key) != 0) return TRUE;
  auto pending = make_pending(reply, jsc_value_get_context(value), shell->app.get());
  // A call may be large: it is read on a worker (in arrival order, so calls reach the dispatcher
  // as the page sent them), and every call is answered, also one that cannot be read.
  auto read = [shell, text = std::move(text), pending]() mutable {
    bridge::PageCall call = bridge::read_page_call(std::string_view(text).substr(shell->key.size()));
    std::string().swap(text);
    post_to_main([shell, call = std::move(call), pending = std::move(pending)]() mutable {
      pending->id = call.id;
      if (call.error) {
        pending->send(Answer::error(*call.error));
        return;
      }
      route(*shell, std::move(call.cmd), std::move(call.args), std::move(pending));
    });
  };
  if (auto queued = shell->reader->run_in_lane("page-calls", std::move(read)); !queued)
    pending->send(Answer::error("Could not read the call: " + queued.error()));
  return TRUE;
}

// ---- navigation ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (starts_with(uri, kOrigin) || g_strcmp0(uri, "about:blank") == 0 || g_strcmp0(uri, "about:srcdoc") == 0)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Links out of the application open in the desktop's browser (within the opener's scope).
  bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
              type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (link && (starts_with(uri, "http://") || starts_with(uri, "https://"))) {
    if (auto r = open_with_desktop(uri); !r.ok()) eprintln("[hollin] Failed to open " + std::string(uri) + ": " + r.error());
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// ---- automation ----

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->ctx->package.name.c_str());
  const auto& v = shell->ctx->package.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                      static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), shell);
}

std::string user_folder(const char* base, const std::string& identifier) {
  return std::string(base) + "/" + identifier;
}

// ---- another start's request for the window ----

enum class Phase { Starting, Up, Closing };
std::atomic<Phase> g_phase{Phase::Starting};
Shell* g_shell = nullptr;  // main thread: set once the window is up

gboolean on_window_delete(GtkWidget*, GdkEvent*, gpointer) {
  // Before the window goes from the screen: a start that sees it gone finds this program ending.
  g_phase = Phase::Closing;
  return FALSE;
}

// ---- the end ----

// What the page keeps in local storage (its theme) is written out by the engine's network
// process, at the latest once this process's web objects have gone. A program started right after
// the window closed must find it written: the end lets them go and waits for that process to end.
// A stuck one never keeps the program from ending.
constexpr auto kEngineEnd = std::chrono::seconds(10);

void on_window_destroyed(GtkWidget*, gpointer data) {
  g_phase = Phase::Closing;
  g_shell = nullptr;
  static_cast<Shell*>(data)->view = nullptr;  // goes with the window
  gtk_main_quit();
}

// SIGTERM and SIGINT end the program as a close of its window does, so that its end writes what
// it has read. Once the window has gone the end is on its way already.
gboolean on_end_signal(gpointer) {
  if (g_shell != nullptr && g_shell->window != nullptr) {
    g_phase = Phase::Closing;
    gtk_widget_destroy(g_shell->window);
  }
  return G_SOURCE_CONTINUE;
}

void let_web_engine_go(WebKitWebContext* web) {
  std::vector<pid_t> writers = procs::live_children_running(::getpid(), "WebKitNetworkProcess");
  g_object_unref(web);
  const auto deadline = std::chrono::steady_clock::now() + kEngineEnd;
  for (;;) {
    // The engine does its part of the end on this thread's loop (a bounded turn: ships may still
    // be sending events).
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    std::erase_if(writers, [](pid_t pid) { return !procs::is_live(static_cast<uint64_t>(pid)); });
    if (writers.empty() || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// ---- events ----

namespace {

// A batch's JSON text, at most: what one script call hands the page, and what the main thread
// copies for it, whatever waits.
constexpr size_t kBatchBytes = 512 * 1024;
// A lone event goes at once; within a frame of the last batch it waits for the window's next
// frame. The log box lays out only the rows in view, so a batch costs the page about the same
// however many lines it brings: a flood goes at one batch a frame too.
constexpr int64_t kFrameUs = 16000;
// A batch that waits for a frame goes after this long all the same: a window that is not drawn
// (minimised, or its view gone) has no frames.
constexpr guint kNoFrameMs = 100;

}  // namespace

void ShellApp::emit_text(std::string_view event, std::string payload_json) { queue(event, {}, payload_json); }

void ShellApp::emit_feed_text(std::string_view event, std::string_view feed, std::string_view payload_json) {
  queue(event, feed, payload_json);
}

void ShellApp::queue(std::string_view event, std::string_view feed, std::string_view payload_json) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push(event, payload_json, feed);
  most_waiting_ = std::max(most_waiting_, queue_.size());
  // Only a main thread that is not coming back to the queue by itself is woken: a flood then
  // costs it one turn of its loop per batch, not one per line.
  if (main_waits_) {
    main_waits_ = false;
    post_to_main([this] { schedule(); });  // the handle lives for the whole run
  }
}

ShellApp::WaitingFigures ShellApp::waiting_figures() {
  std::lock_guard<std::mutex> lock(mu_);
  return {most_waiting_, queue_.dropped(), most_flushed_};
}

void ShellApp::schedule() {
  // The page has not taken the last batch yet: the next goes once it has (see delivered), so a
  // page that renders slower than events come gets fuller batches, never a growing backlog.
  if (in_flight_ > 0 || timer_ != 0) return;
  if (!last_send_us_ || *last_send_us_ + kFrameUs - g_get_monotonic_time() <= 0) {
    send_next();
    return;
  }
  // On the window's own frames rather than a timer of ours: a timer's period drifts against the
  // frames, and every so often the window then draws a frame late.
  if (shell_ != nullptr && shell_->view != nullptr)
    frame_wait_ = gtk_widget_add_tick_callback(
        GTK_WIDGET(shell_->view),
        [](GtkWidget*, GdkFrameClock*, gpointer self) -> gboolean {
          auto* app = static_cast<ShellApp*>(self);
          app->frame_wait_ = 0;
          app->frame_came();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  timer_ = g_timeout_add_full(G_PRIORITY_DEFAULT, kNoFrameMs,
                              [](gpointer self) {
                                auto* app = static_cast<ShellApp*>(self);
                                app->timer_ = 0;
                                app->frame_came();
                                return G_SOURCE_REMOVE;
                              },
                              this, nullptr);
}

void ShellApp::frame_came() {
  if (timer_ != 0) g_source_remove(timer_);
  timer_ = 0;
  if (frame_wait_ != 0 && shell_ != nullptr && shell_->view != nullptr)
    gtk_widget_remove_tick_callback(GTK_WIDGET(shell_->view), frame_wait_);
  frame_wait_ = 0;
  send_next();
}

void ShellApp::send_next() {
  // A batch that found no page to go to still leaves the rest for the next frame.
  if (send_batch() > 0 && in_flight_ == 0) schedule();
}

void ShellApp::flush() {
  // What waits now, not what comes meanwhile: a runtime that prints without end must not keep
  // this loop (and the answer after it) going.
  size_t left = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    left = queue_.size();
  }
  size_t batches = 0;
  while (left > 0) {
    size_t sent = send_batch(left);
    if (sent == 0) break;
    left -= std::min(left, sent);
    ++batches;
  }
  std::lock_guard<std::mutex> lock(mu_);
  most_flushed_ = std::max(most_flushed_, batches);
}

size_t ShellApp::send_batch(size_t most) {
  std::string batch;
  size_t taken = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    batch = queue_.take(kBatchBytes, &taken, most);
    // Nothing waits and nothing will bring this thread back: the next event wakes it.
    if (batch.empty() && in_flight_ == 0 && timer_ == 0) main_waits_ = true;
  }
  if (batch.empty()) return 0;
  last_send_us_ = g_get_monotonic_time();
  if (shell_ == nullptr || shell_->view == nullptr) return taken;
  if (!starts_with(webkit_web_view_get_uri(shell_->view), kOrigin)) return taken;
  // The payloads are JSON already: the batch is [[name, payload], ...] passed as a string
  // argument, never pasted into script source.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "batch", g_variant_new_string(batch.c_str()));
  // Held here and let go after the call, whether or not the call takes a reference of its own.
  GVariant* args = g_variant_ref_sink(g_variant_builder_end(&builder));
  ++in_flight_;
  webkit_web_view_call_async_javascript_function(
      shell_->view, "if (typeof __hollinDeliver === 'function') __hollinDeliver(batch);", -1,
      args, kBridgeWorld, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer self) {
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        if (value != nullptr) g_object_unref(value);
        static_cast<ShellApp*>(self)->delivered();
      },
      this);
  g_variant_unref(args);
  return taken;
}

void ShellApp::delivered() {
  --in_flight_;
  schedule();
}

void show_window_for(std::shared_ptr<instance::ShowRequest> request) {
  switch (g_phase.load()) {
    case Phase::Starting:
      // The window comes up in front by itself; the id still goes to it once it is there.
      request->answer(instance::Answer::Starting);
      post_to_main([id = request->startup_id()] {
        if (g_shell != nullptr && g_phase == Phase::Up && !id.empty()) bring_to_front(GTK_WINDOW(g_shell->window), id);
      });
      return;
    case Phase::Up:
      // Answered from the main thread: a window that cannot be brought up does not say it was.
      post_to_main([request] {
        if (g_shell == nullptr || g_phase != Phase::Up) return request->answer(instance::Answer::Closing);
        bring_to_front(GTK_WINDOW(g_shell->window), request->startup_id());
        request->answer(instance::Answer::Shown);
      });
      return;
    case Phase::Closing:
      request->answer(instance::Answer::Closing);
      return;
  }
}

int run(std::shared_ptr<const app::AppContext> ctx, std::shared_ptr<ShipState> state, Options options) {
  int argc = 1;
  char arg0[] = "hollin";
  char* argv0[] = {arg0, nullptr};
  char** argv = argv0;
  if (!gtk_init_check(&argc, &argv)) {
    eprintln("[hollin] the application could not be run: cannot open the display");
    return 101;
  }
  // Light theme whatever the desktop prefers.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);

  std::string exe = options.argv.empty() ? std::string() : options.argv[0];
  {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n > 0) exe.assign(buf, static_cast<size_t>(n));
  }
  auto* shell = new Shell;  // lives for the whole run, like everything the threads reach
  shell->ctx = ctx;
  shell->options = std::move(options);
  shell->key = make_key();
  shell->app = std::make_shared<ShellApp>(state, exe, app::resource_dir_for(exe));
  shell->app->attach(shell);
  shell->dispatcher = std::make_unique<bridge::Dispatcher>(shell->app, state);
  shell->reader = std::make_unique<bridge::Executor>();
  shell->plugins = make_plugins(shell->options.automation);

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", user_folder(g_get_user_data_dir(), ctx->identifier).c_str(), "base-cache-directory",
      user_folder(g_get_user_cache_dir(), ctx->identifier).c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(web, "hollin", on_scheme_request, shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, "hollin");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "hollin");
  if (shell->options.automation) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), shell);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* allow[] = {"hollin://localhost/*", nullptr};
  WebKitUserScript* page_glue = webkit_user_script_new(kPageGlue, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  std::string world_source = world_glue(shell->key);
  WebKitUserScript* world_glue =
      webkit_user_script_new_for_world(world_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
  webkit_user_content_manager_add_script(content, page_glue);
  webkit_user_content_manager_add_script(content, world_glue);
  webkit_user_script_unref(page_glue);
  webkit_user_script_unref(world_glue);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, kBridgeWorld);
  g_signal_connect(content, "script-message-with-reply-received::hollin", G_CALLBACK(on_script_message), shell);

  shell->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                             content, "is-controlled-by-automation",
                                             shell->options.automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(shell->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  tune_web_settings(settings);
  if (shell->options.automation) send_console_to_stdout(settings);
  g_signal_connect(shell->view, "decide-policy", G_CALLBACK(on_decide_policy), shell);
  g_signal_connect(shell->view, "create", G_CALLBACK(on_create), shell);
  add_script_dialogs(*shell);

  shell->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const auto& w = ctx->window;
  gtk_window_set_title(GTK_WINDOW(shell->window), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(shell->window), static_cast<int>(w.width), static_cast<int>(w.height));
  gtk_window_set_resizable(GTK_WINDOW(shell->window), w.resizable);
  GBytes* icon_bytes = g_bytes_new(ctx->icon_rgba.data(), ctx->icon_rgba.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(icon_bytes, GDK_COLORSPACE_RGB, TRUE, 8, app::kIconSize, app::kIconSize,
                                              app::kIconSize * 4);
  gtk_window_set_icon(GTK_WINDOW(shell->window), icon);
  g_object_unref(icon);
  g_bytes_unref(icon_bytes);
  gtk_container_add(GTK_CONTAINER(shell->window), GTK_WIDGET(shell->view));
  g_signal_connect(shell->window, "delete-event", G_CALLBACK(on_window_delete), shell);
  g_signal_connect(shell->window, "destroy", G_CALLBACK(on_window_destroyed), shell);

  webkit_web_view_load_uri(shell->view, (std::string(kOrigin) + w.url).c_str());
  gtk_widget_show_all(shell->window);
  g_shell = shell;
  g_unix_signal_add(SIGTERM, on_end_signal, nullptr);
  g_unix_signal_add(SIGINT, on_end_signal, nullptr);
  Phase starting = Phase::Starting;
  g_phase.compare_exchange_strong(starting, Phase::Up);

  app::setup_hook(shell->app);
  gtk_main();
  let_web_engine_go(web);
  return 0;
}

}  // namespace hollin::shell
