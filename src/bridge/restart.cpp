/*
 * Clears the way for replacing the process. Stops go out through the dispatcher, one per pier, and
 * a shared tally counts their answers and collects the failures until the last one runs the
 * callback. The two maintenance checks read the busy-pier set under its lock, and the second keeps
 * that lock while the replacement runs.
 */
#include "bridge/restart.h"

#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "commands/maintenance/memory_helpers.h"

namespace hollin::bridge {
namespace {

struct Tally {
  std::mutex mu;
  size_t left = 0;
  std::vector<std::string> failures;
  std::function<void(std::vector<std::string>)> done;

  // One stop has answered; the last one runs `done`, outside the lock.
  void finish(const std::string& pier, const std::optional<std::string>& error) {
    std::vector<std::string> all;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (error) failures.push_back(pier + ": " + *error);
      if (--left > 0) return;
      all = std::move(failures);
    }
    done(std::move(all));
  }
};

}  // namespace

void stop_running_ships(Dispatcher& dispatcher, ShipState& state,
                        std::function<void(std::vector<std::string>)> done) {
  // A set, so a pier listed twice is stopped and counted once.
  std::set<std::string> piers;
  {
    auto running = state.running.lock();
    for (const auto& p : *running) piers.insert(p.pierPath);
  }
  if (piers.empty()) {
    done({});
    return;
  }
  auto tally = std::make_shared<Tally>();
  // The full count must stand before the first stop is sent: with two piers, an immediate first
  // answer takes it from 2 to 1 and `done` still waits.
  tally->left = piers.size();
  tally->done = std::move(done);
  for (const auto& pier : piers) {
    bool known = dispatcher.handle({"stop_ship_main", nlohmann::json{{"pierPath", pier}}}, [tally, pier](Answer a) {
      tally->finish(pier, a.ok ? std::nullopt : std::optional<std::string>(a.body));
    });
    // A stop nobody handles must count as answered too, or `done` would never run.
    if (!known) tally->finish(pier, command_not_found("stop_ship_main"));
  }
}

namespace {

Status refuse_if_claimed(const BusyPiers& busy) {
  if (busy.empty()) return ok();
  return Err(commands::maintenance_running_text(*busy.texts().begin()));
}

}  // namespace

Status refuse_restart_while_maintenance(ShipState& state) { return refuse_if_claimed(*state.busy_piers.lock()); }

Status replace_unless_maintenance(ShipState& state, const std::function<std::string()>& replace) {
  auto busy = state.busy_piers.lock();
  HOLLIN_TRY(refuse_if_claimed(*busy));
  // Held across the replacement: a claim waits for it, and is gone with the old image.
  return Err(replace());
}

}  // namespace hollin::bridge
