#include "commands/ships/ship_records.h"

#include <cstdlib>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "commands/channels/channel_threads.h"
#include "commands/maintenance/memory_helpers.h"
#include "platform/kill_helpers.h"
#include "platform/fs.h"
#include "platform/unicode.h"
#include "commands/ships/ship_logs.h"

namespace hollin::commands {
namespace {

constexpr size_t kMaxNicknameScalars = 80;

// Takes the pier's first child out of the running list, kills and reaps it while the list is still
// held, then drops the stdin senders and every record of the pier. Whether a record was there.
bool forget_ship(ShipState& state, const std::string& pier_path) {
  state.kill_listed_child(pier_path);
  state.drop_stdin_senders(pier_path);
  bool had_record = false;
  {
    auto ships = state.ships.lock();
    had_record = std::erase_if(*ships, [&](const ShipInfo& s) { return s.pierPath == pier_path; }) > 0;
  }
  (void)state.save();
  return had_record;
}

std::string real_path(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return p;
  return buf;
}

// The folders a delete must never take, however the pier path names them.
bool is_protected_folder(const std::string& pier_path) {
  std::string target = real_path(pier_path);
  if (target == "/") return true;
  const char* home = std::getenv("HOME");
  return home && *home && target == real_path(home);
}

}  // namespace

std::vector<ShipInfo> get_running_ships(ShipState& state) { return *state.ships.lock(); }

bool is_ship_running(ShipState& state, const std::string& pier_path) {
  auto running = state.running.lock();
  for (auto& p : *running) {
    if (p.pierPath != pier_path) continue;
    auto st = p.child.try_wait();
    // A child whose state cannot be asked is taken as still there: the list says so.
    return !st.ok() || !st.value().has_value();
  }
  return false;
}

PlatformInfo get_platform_info() {
  PlatformInfo info;
#if defined(__linux__)
  info.os = "linux";
#elif defined(__APPLE__)
  info.os = "macos";
#else
  info.os = "unknown";
#endif
#if defined(__x86_64__)
  info.arch = "x86_64";
#elif defined(__aarch64__)
  info.arch = "aarch64";
#else
  info.arch = "unknown";
#endif
  info.supported = (info.os == "linux" || info.os == "macos") && info.arch == "x86_64";
  return info;
}

void to_json(nlohmann::ordered_json& j, const PlatformInfo& info) {
  j = nlohmann::ordered_json::object();
  j["os"] = info.os;
  j["arch"] = info.arch;
  j["supported"] = info.supported;
}

std::string platform_info_to_json(const PlatformInfo& info) { return nlohmann::ordered_json(info).dump(); }

Status remove_ship(ShipState& state, const std::string& pier_path) {
  HOLLIN_TRY(refuse_while_claimed(state, pier_path));
  (void)forget_ship(state, pier_path);
  return ok();
}

Status delete_ship(ShipState& state, const std::string& pier_path) {
  HOLLIN_TRY(refuse_while_claimed(state, pier_path));
  bool registered = forget_ship(state, pier_path);
  // Only a folder that the registry called a pier is ever deleted: a stray or crafted path leaves
  // the disk alone.
  if (!registered || !fs::exists(pier_path)) return ok();
  if (is_protected_folder(pier_path))
    return Err("Failed to delete pier: refusing to delete " + pier_path);
  if (auto r = fs::remove_all(pier_path); !r) return Err("Failed to delete pier: " + r.error());
  return ok();
}

Status set_server_nickname(const AppHandle& app, ShipState& state, const std::string& pier_path,
                           const std::string& nickname) {
  std::string trimmed(unicode::trim(unicode::lossy(nickname)));
  if (unicode::scalar_count(trimmed) > kMaxNicknameScalars) return Err("Nickname must be 80 characters or less");
  {
    auto ships = state.ships.lock();
    auto it = std::find_if(ships->begin(), ships->end(), [&](const ShipInfo& s) { return s.pierPath == pier_path; });
    if (it == ships->end()) return Err("No server found at that path");
    it->nickname = trimmed;
  }
  HOLLIN_TRY(state.save());
  app->emit("ship-nickname-updated", nlohmann::json{{"nickname", trimmed}, {"pier_path", pier_path}});
  return ok();
}

Status request_access_code(const AppHandle& app, ShipState& state, const std::string& pier_path) {
  auto ship = state.find_ship(pier_path);
  if (!ship) return Err("No ship found at that path");
  if (ship->status != "running") return Err("Ship must be running to request an access code");
  if (!unicode::trim(unicode::lossy(ship->accessCode)).empty()) {
    if (ship->loopbackPort) spawn_azimuth_name_fetch(app, pier_path, *ship->loopbackPort);
    app->emit("ship-code", nlohmann::json{{"code", ship->accessCode}, {"pier_path", pier_path}});
    return ok();
  }
  if (!ship->loopbackPort) return Err("Loopback dojo port is not available for this ship yet");
  emit_ship_log(app, pier_path, "[hollin] Requesting access code via +code\u2026");
  spawn_access_code_fetch(app, pier_path, *ship->loopbackPort);
  spawn_azimuth_name_fetch(app, pier_path, *ship->loopbackPort);
  return ok();
}

Status send_dojo(ShipState& state, const std::string& pier_path, const std::string& command) {
  auto senders = state.stdin_senders.lock();
  for (auto& s : *senders)
    if (s.pierPath == pier_path) return s.sender.send(command);
  return Err("No ship running at that path");
}

}  // namespace hollin::commands
