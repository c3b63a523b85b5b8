// The command dispatcher: the application's one invocation handler. It recognises the command
// names of the table, reads their arguments, injects the application handle and the state, runs
// the operation off the GTK main thread and answers exactly once.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/answer.h"
#include "bridge/args.h"
#include "bridge/executor.h"

namespace hollin::bridge {

// How a command runs. Both run on workers (never on the main thread); Task marks the commands
// that the page expects to answer only when their whole job is done.
enum class Run { Sync, Task };

// Which commands must wait for each other.
struct Lane {
  enum Kind { Free, Pier, PierJoin, Log } kind = Free;
  std::string_view key;       // Pier: the pier path key; PierJoin: the folder key
  std::string_view name_key;  // PierJoin: the key of the name joined to the folder

  // Any number at once, beside everything else.
  static constexpr Lane free() { return {}; }
  // Lifecycle commands: one at a time per pier folder (however the path leads there), in arrival
  // order.
  static constexpr Lane pier(std::string_view key) { return {Pier, key, {}}; }
  // As pier(), for commands that name the pier as a folder and a name inside it.
  static constexpr Lane pier_join(std::string_view dir_key, std::string_view name_key) {
    return {PierJoin, dir_key, name_key};
  }
  // The log appends: all in one lane, so lines keep their order.
  static constexpr Lane log() { return {Log, {}, {}}; }
};

struct CommandRow {
  std::string_view name;
  Run run;
  Lane lane;
  Handler handler;
};

// The program's command table (bridge/command_table.cpp).
std::span<const CommandRow> command_table();

struct Invocation {
  std::string name;
  nlohmann::json payload;  // the argument object; null when the page sent none
  bool raw_bytes = false;
};

// Receives the one answer of an invocation, on a worker thread.
using Responder = std::function<void(Answer)>;

class Dispatcher {
 public:
  // `state` may be null (no managed state): commands that take it then answer the state error.
  Dispatcher(AppHandle app, std::shared_ptr<ShipState> state, std::span<const CommandRow> table = command_table(),
             ThreadStarter start = start_detached_thread);
  // Waits for the commands under way: their jobs refer to the dispatcher.
  ~Dispatcher() { executor_.wait_idle(); }
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The row of this exact name, or nullptr. Allocates nothing.
  const CommandRow* find(std::string_view name) const;

  // False, with `respond` dropped unanswered, when the name is no command; else `respond` will be
  // called exactly once: with the command's answer, or with "Could not run {name}: {why}" when no
  // worker could be started for it (the command then never runs). Call from one thread (the main
  // thread): arrival order is the order of these calls.
  bool handle(Invocation inv, Responder respond);

  // Serves one invocation on the calling thread (argument reading, the operation, the answer).
  Answer serve(const CommandRow& row, const Invocation& inv) const;

  // Blocks until every command started so far has answered.
  void wait_idle() { executor_.wait_idle(); }

 private:
  AppHandle app_;
  std::shared_ptr<ShipState> state_;
  std::span<const CommandRow> table_;
  Executor executor_;
};

// "Command {} not found"
std::string command_not_found(std::string_view name);

}  // namespace hollin::bridge
