#include "bridge/dispatcher.h"

#include <exception>

#include "platform/folder_id.h"
#include "platform/paths.h"

namespace hollin::bridge {

namespace {

// The lane of the one worker that finds each lifecycle command's folder, in arrival order.
constexpr const char* kFolderLookup = "folder-lookup";

// The text of `key` in the payload when it is a string; lanes are chosen before arguments are
// checked, and a call whose key is unusable fails at once anyway.
std::optional<std::string> text_at(const nlohmann::json& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The pier path text of a lifecycle command (for a folder and a name, the two joined).
std::optional<std::string> pier_text(const Lane& lane, const Invocation& inv) {
  if (inv.raw_bytes) return std::nullopt;
  switch (lane.kind) {
    case Lane::Free:
    case Lane::Log:
      return std::nullopt;
    case Lane::Pier:
      return text_at(inv.payload, lane.key);
    case Lane::PierJoin: {
      auto dir = text_at(inv.payload, lane.key);
      auto name = text_at(inv.payload, lane.name_key);
      if (!dir || !name) return std::nullopt;
      return path::join(*dir, *name);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Dispatcher::Dispatcher(AppHandle app, std::shared_ptr<ShipState> state, std::span<const CommandRow> table,
                       ThreadStarter start)
    : app_(std::move(app)), state_(std::move(state)), table_(table), executor_(std::move(start)) {}

const CommandRow* Dispatcher::find(std::string_view name) const {
  // Length first, then the whole name byte for byte: no trimming, folding or prefixes.
  for (const auto& row : table_)
    if (row.name.size() == name.size() && row.name == name) return &row;
  return nullptr;
}

Answer Dispatcher::serve(const CommandRow& row, const Invocation& inv) const {
  Call call{row.name, &inv.payload, inv.raw_bytes, app_, state_};
  // One catch-all per command: bad input from the page answers an error, never ends the program.
  try {
    return row.handler(call);
  } catch (const std::exception& e) {
    return Answer::error(std::string(e.what()));
  } catch (...) {
    return Answer::error("command " + std::string(row.name) + " failed");
  }
}

bool Dispatcher::handle(Invocation inv, Responder respond) {
  const CommandRow* row = find(inv.name);
  if (row == nullptr) return false;
  auto pier = pier_text(row->lane, inv);
  // Shared with the job, so that a job the executor could not take can still be answered here.
  auto responder = std::make_shared<Responder>(std::move(respond));
  auto answer = [responder](Answer a) {
    try {
      (*responder)(std::move(a));
    } catch (...) {
    }
  };
  auto refused = [answer, name = std::string(row->name)](const Status& submitted) {
    answer(Answer::error("Could not run " + name + ": " + submitted.error()));
  };
  auto job = [this, row, inv = std::move(inv), answer]() { answer(serve(*row, inv)); };
  Status submitted = ok();
  if (pier) {
    // One lifecycle command at a time per folder, however each names it (a link, a bind mount), in
    // the order they came. The folder is looked up off the main thread, by one worker that takes
    // the commands in arrival order and queues each in its folder's lane.
    submitted = executor_.run_in_lane(kFolderLookup, [this, pier = std::move(*pier), job = std::move(job), refused]() mutable {
      if (Status queued = executor_.run_in_lane("folder:" + fs::folder_id(pier).key(), std::move(job)); !queued)
        refused(queued);
    });
  } else if (row->lane.kind == Lane::Log && !inv.raw_bytes) {
    submitted = executor_.run_in_lane("log", std::move(job));
  } else {
    submitted = executor_.run_free(std::move(job));
  }
  if (!submitted) refused(submitted);
  return true;
}

}  // namespace hollin::bridge
