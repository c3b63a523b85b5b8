#include "bridge/restart.h"

#include <memory>
#include <mutex>
#include <optional>
#include <set>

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
  tally->left = piers.size();
  tally->done = std::move(done);
  for (const auto& pier : piers) {
    bool known = dispatcher.handle({"stop_ship_main", nlohmann::json{{"pierPath", pier}}}, [tally, pier](Answer a) {
      tally->finish(pier, a.ok ? std::nullopt : std::optional<std::string>(a.body));
    });
    if (!known) tally->finish(pier, command_not_found("stop_ship_main"));
  }
}

}  // namespace hollin::bridge
