// The application handle: how operations reach the window without knowing about it. The shell
// implements it; tests use a recording fake. Handles are shared so that threads which outlive their
// caller keep it alive.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hollin {

class ShipState;

class App {
 public:
  virtual ~App() = default;

  // Sends an event to every listener of the page. Thread-safe; the payload is serialised on the
  // caller's thread and delivered in order. Callers ignore failures, so there is no result.
  virtual void emit_text(std::string_view event, std::string payload_json) = 0;
  // The same for an event of a feed, of which the page keeps only the newest events (a ship's log
  // lines, keyed by its pier path): of a feed's events that still wait for the page, the shell may
  // drop the oldest beyond those the page keeps. Whoever needs every one keeps it elsewhere. The
  // payload is copied before the call returns, so that a reader can build each in one buffer.
  virtual void emit_feed_text(std::string_view event, std::string_view feed, std::string_view payload_json) {
    (void)feed;
    emit_text(event, std::string(payload_json));
  }

  // Keys ascending (nlohmann::json keeps them sorted); ordered_json keeps its insertion order.
  template <class Json>
  void emit(std::string_view event, const Json& payload) {
    emit_text(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  // The folder of resources shipped with the program (see resource_dir_for in app/ for the rule).
  virtual std::string resource_dir() const = 0;
  // The running program's own file.
  virtual std::string exe_path() const = 0;
  // The one managed state.
  virtual ShipState& state() = 0;
};

using AppHandle = std::shared_ptr<App>;

}  // namespace hollin
