// What the parts of the shell share. Main thread only, unless noted.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/config.h"
#include "bridge/answer.h"
#include "bridge/dispatcher.h"
#include "bridge/event_queue.h"
#include "bridge/executor.h"
#include "platform/app.h"
#include "shell/shell.h"

namespace hollin::shell {

struct Shell;

// The application handle the shell gives to every command and thread.
class ShellApp final : public App {
 public:
  ShellApp(std::shared_ptr<ShipState> state, std::string exe, std::string resources)
      : state_(std::move(state)), exe_(std::move(exe)), resources_(std::move(resources)) {}

  // Any thread. Events are queued in call order and handed to the page in batches on the main
  // thread, each batch one script call, at most one batch per frame and only once the page has
  // taken the one before: a flood of events then costs the page one render per frame, and batches
  // never pile up in front of a slow page. Of a ship's log lines only the newest the page keeps
  // wait for it, and of an event that tells a newest state only its newest payload
  // (bridge::EventQueue), and a batch holds at most kBatchBytes, so neither the queue nor one
  // batch's work here grows with the backlog.
  void emit_text(std::string_view event, std::string payload_json) override;
  void emit_feed_text(std::string_view event, std::string_view feed, std::string_view payload_json) override;
  // Main thread: hands the events that wait now to the page. Every answer to the page goes after
  // it, so an event sent before a command answered still reaches the page first.
  void flush();
  std::string resource_dir() const override { return resources_; }
  std::string exe_path() const override { return exe_; }
  ShipState& state() override { return *state_; }

  void attach(Shell* shell) { shell_ = shell; }
  // Any thread, for the automation hooks: the most events that have waited for the page at once,
  // the events dropped or replaced while they waited so far, and the most batches one flush has
  // sent.
  struct WaitingFigures {
    size_t most = 0, dropped = 0, most_flushed = 0;
  };
  WaitingFigures waiting_figures();

 private:
  void queue(std::string_view event, std::string_view feed, std::string_view payload_json);
  // Sends the next batch now, or once the page has taken the last one and a frame has passed.
  void schedule();
  void send_next();
  // The frame (or the wait for one) that a waiting batch went on has come: ends the other wait.
  void frame_came();
  // Sends the oldest waiting events, at most kBatchBytes of them and at most `most`; gives how
  // many (0: none wait).
  size_t send_batch(size_t most = SIZE_MAX);
  void delivered();

  std::shared_ptr<ShipState> state_;
  std::string exe_;
  std::string resources_;
  Shell* shell_ = nullptr;  // lives for the whole run
  std::mutex mu_;
  bridge::EventQueue queue_;  // under mu_
  bool main_waits_ = true;    // under mu_: the main thread looks at the queue again only when woken
  size_t most_waiting_ = 0;   // under mu_
  size_t most_flushed_ = 0;   // under mu_
  std::optional<int64_t> last_send_us_;  // main thread; none before the first batch
  guint timer_ = 0;           // main thread: while a batch waits for a frame, the wait's bound
  guint frame_wait_ = 0;      // main thread: the window's frame that a waiting batch goes on
  int in_flight_ = 0;         // main thread: batches on their way to the page
};

// Answers one call of the page; main thread.
using PluginResponder = std::function<void(bridge::Answer)>;
using Plugin = std::function<void(Shell&, const nlohmann::json& args, PluginResponder)>;

struct Shell {
  std::shared_ptr<const app::AppContext> ctx;
  std::shared_ptr<ShellApp> app;
  std::unique_ptr<bridge::Dispatcher> dispatcher;
  // Reads the page's calls off the main thread, one at a time in arrival order.
  std::unique_ptr<bridge::Executor> reader;
  std::map<std::string, Plugin, std::less<>> plugins;
  Options options;
  std::string key;  // per-run key of the injected bridge script
  uint64_t call_bytes_taken = 0;  // of the page's messages, converted on this thread (tests read it)
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

std::map<std::string, Plugin, std::less<>> make_plugins(bool automation);

// Opens an address with the desktop's opener program, after the opener's scope check.
Status open_with_desktop(const std::string& url);

}  // namespace hollin::shell
