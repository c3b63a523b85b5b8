#include "state/ship_state.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/kill_helpers.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/numbers.h"
#include "platform/paths.h"
#include "platform/procs.h"
#include "platform/unicode.h"

namespace hollin {
namespace {

constexpr const char* kRegistryFile = "hollin_ships.json";

enum class LockRead { Missing, Unreadable, Invalid, Pid };
struct LockInfo {
  LockRead kind;
  uint32_t pid = 0;
  std::string error;
};

LockInfo read_lock(const std::string& pier) {
  std::string lock = path::join(pier, ".urb/lock");
  if (!fs::exists(lock)) return {LockRead::Missing};
  auto text = read_lock_file(pier);
  if (!text) return {LockRead::Unreadable, 0, text.error()};
  if (!unicode::is_valid_utf8(text.value())) return {LockRead::Unreadable, 0, "stream did not contain valid UTF-8"};
  auto pid = parse_lock_pid(text.value());
  if (!pid) return {LockRead::Invalid};
  return {LockRead::Pid, *pid};
}

// Kills pid, a runtime of the ship's pier that a closed window left running, and removes the
// pier's `.urb/lock` once nothing holds it.
void end_orphan(const ShipInfo& ship, uint32_t pid) {
  eprintln("[hollin] Found orphaned process " + std::to_string(pid) + " for pier " + ship.name + ", terminating...");
  (void)procs::kill_ship_by_pid(pid);
  // After an exec of a new program image the runtimes of the old one are still our children:
  // reaped here, or they would stay as zombies for the whole run.
  reap_if_own_child(static_cast<pid_t>(pid));
  const std::string lock = path::join(ship.pierPath, ".urb/lock");
  if (fs::exists(lock)) (void)procs::remove_lock_unless_held(lock, ship.pierPath, ship.binaryPath);
}

void orphan_check(const ShipInfo& ship) {
  // The kernel's answer first: the runtime holds the pier's `.vere.lock` while it runs.
  const procs::PierLock held = procs::pier_lock(ship.pierPath, ship.binaryPath);
  if (held.hold == procs::LockHold::Runtime) {
    end_orphan(ship, static_cast<uint32_t>(held.pid));
    return;
  }
  // A holder that cannot be signalled, or another pier's runtime: nothing here is this pier's.
  if (auto usable = procs::check_lock_usable(held, ship.pierPath); !usable) {
    eprintln("[hollin] " + usable.error());
    return;
  }
  LockInfo info = read_lock(ship.pierPath);
  switch (info.kind) {
    case LockRead::Missing:
      eprintln("[hollin] No lock file found for " + ship.name + ", assuming clean shutdown");
      return;
    case LockRead::Unreadable:
      eprintln("[hollin] Could not read lock file for " + ship.name + ": " + info.error);
      return;
    case LockRead::Invalid:
      eprintln("[hollin] Invalid PID in lock file for " + ship.name);
      return;
    case LockRead::Pid:
      break;
  }
  // A stale lock file may name a pid that now belongs to an unrelated process: only a live
  // runtime of this very pier is killed.
  if (!procs::is_runtime_of_pier(info.pid, ship.pierPath, ship.binaryPath)) return;
  end_orphan(ship, info.pid);
}

// The states that exist, whose records the process matcher knows. Never destroyed: threads may
// still ask while the program ends.
struct LiveStates {
  std::mutex mu;
  std::vector<ShipState*> list;
};
LiveStates& live_states() {
  static auto* live = new LiveStates;
  return *live;
}

std::vector<std::string> known_pier_paths() {
  auto& live = live_states();
  std::lock_guard<std::mutex> lock(live.mu);
  std::vector<std::string> out;
  for (ShipState* state : live.list) {
    auto ships = state->ships.lock();
    for (const auto& s : *ships) out.push_back(s.pierPath);
  }
  return out;
}

}  // namespace

ShipState::ShipState(std::string app_data_dir) : app_data_dir_(std::move(app_data_dir)) {
  static std::once_flag source;
  std::call_once(source, [] { procs::set_known_piers(known_pier_paths); });
  auto& live = live_states();
  std::lock_guard<std::mutex> lock(live.mu);
  live.list.push_back(this);
}

ShipState::~ShipState() {
  auto& live = live_states();
  std::lock_guard<std::mutex> lock(live.mu);
  std::erase(live.list, this);
}

void reap_if_own_child(pid_t pid) {
  // waitpid of one given pid only touches our own children; anything else answers ECHILD at once.
  for (int i = 0; i < 500; ++i) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a killed child takes a moment to end
  }
}

std::string ShipState::registry_path() const { return path::join(app_data_dir_, kRegistryFile); }

std::shared_ptr<ShipState> ShipState::create(std::string app_data_dir) {
  auto state = std::make_shared<ShipState>(std::move(app_data_dir));
  std::vector<ShipInfo> ships = state->data_files.load(state->registry_path(), registry_from_text);
  for (auto& ship : ships) {
    ship.status = "stopped";
    ship.pid.reset();
  }
  *state->ships.lock() = ships;
  // With every record listed, so that the matcher knows which pier's lock names which runtime.
  for (const auto& ship : ships) orphan_check(ship);
  return state;
}

std::string ship_list_full_text() {
  return "The ship list is full: it holds at most " + std::to_string(kMaxShips) +
         " ships. Remove a ship before adding another.";
}

Status room_for_ship(const std::vector<ShipInfo>& ships, const std::string& pier_path) {
  if (ships.size() < kMaxShips) return ok();
  for (const auto& s : ships)
    if (s.pierPath == pier_path) return ok();
  return Err(ship_list_full_text());
}

Status ShipState::room_for_ship(const std::string& pier_path) {
  auto list = ships.lock();
  return hollin::room_for_ship(*list, pier_path);
}

Status ShipState::save() {
  // Held from the snapshot to the rename, so a snapshot never replaces a later one on disk.
  std::lock_guard<std::mutex> save_lock(save_mu_);
  std::vector<ShipInfo> snapshot = *ships.lock();
  std::string file = registry_path();
  auto write = [&]() -> Status {
    // What is written must read back at the next start.
    if (snapshot.size() > kMaxShips) return Err(ship_list_full_text());
    std::string text = registry_to_pretty(snapshot);
    if (text.size() > kMaxDataFileBytes)
      return Err("The ship list would be larger than " + std::to_string(kMaxDataFileBytes >> 20) +
                 " MiB, more than is read back at the next start");
    HOLLIN_TRY(fs::create_dir_all(app_data_dir_, 0700));
    HOLLIN_TRY(data_files.before_save(file, "registry"));
    return fs::write_file_atomic(file, text, 0600);
  };
  Status written = write();
  // Most callers go on after a failed save; the reason must not be lost with it.
  if (!written) eprintln("[hollin] Failed to save the ship registry: " + written.error());
  return written;
}

bool ShipState::verify_ship_status(const std::string& pier_path) {
  // The runtime's own lock, which the kernel releases when it ends; one held through a file shared
  // with another pier says that pier runs.
  if (auto said = procs::says_running(procs::pier_lock(pier_path))) return *said;
  LockInfo info = read_lock(pier_path);
  if (info.kind != LockRead::Pid) return false;
  // Signal 0 to 0 or a negative number would test a whole process group.
  if (info.pid == 0 || info.pid > 0x7fffffffU) return false;
  return ::kill(static_cast<pid_t>(info.pid), 0) == 0;
}

bool ShipState::lists_child(const std::string& pier_path) {
  auto list = running.lock();
  return std::any_of(list->begin(), list->end(), [&](const RunningProcess& p) { return p.pierPath == pier_path; });
}

bool ShipState::kill_listed_child(const std::string& pier_path) {
  auto list = running.lock();
  auto it = std::find_if(list->begin(), list->end(), [&](const RunningProcess& p) { return p.pierPath == pier_path; });
  if (it == list->end()) return false;
  Child child = std::move(it->child);
  list->erase(it);
  (void)procs::force_kill_child(child);
  return true;
}

void ShipState::drop_stdin_senders(const std::string& pier_path) {
  auto senders = stdin_senders.lock();
  std::erase_if(*senders, [&](const StdinSender& s) { return s.pierPath == pier_path; });
}

std::string runs_elsewhere_text(const std::string& pier_path) {
  return "The folder at " + pier_path + " is no longer the one the ship runs in";
}

Status check_still_leads_to(const std::string& pier_path, const std::optional<fs::FolderId>& folder) {
  if (folder && !fs::still_leads_to(pier_path, *folder)) return Err(runs_elsewhere_text(pier_path));
  return ok();
}

Status ShipState::check_runs_here(const std::string& pier_path) {
  std::optional<fs::FolderId> folder;
  {
    auto list = running.lock();
    auto it = std::find_if(list->begin(), list->end(), [&](const RunningProcess& p) { return p.pierPath == pier_path; });
    if (it == list->end()) return ok();
    folder = it->folder;
  }
  return check_still_leads_to(pier_path, folder);
}

bool ShipState::runs_elsewhere(const std::string& pier_path) { return !check_runs_here(pier_path).ok(); }

bool ShipState::pin_run_folder(const std::string& pier_path, uint64_t run_id) {
  std::optional<fs::FolderId> folder;
  pid_t pid = 0;
  {
    auto list = running.lock();
    auto it = std::find_if(list->begin(), list->end(),
                           [&](const RunningProcess& p) { return p.pierPath == pier_path && p.run_id == run_id; });
    if (it == list->end()) return true;
    folder = it->folder;
    pid = it->child.pid();
  }
  if (!folder || folder->rest.empty() || !fs::still_leads_to(pier_path, *folder)) return true;
  // The folder made there is the run's once its child holds its lock in it: one put in its place
  // before then is another.
  auto made = procs::folder_locked_by(pier_path, pid);
  if (!made) return false;  // not made, or not locked yet
  auto list = running.lock();
  for (auto& p : *list)
    if (p.pierPath == pier_path && p.run_id == run_id) p.folder = *made;
  return true;
}

Status ShipState::check_run_holds_folder(const std::string& pier_path) {
  uint64_t run_id = 0;
  {
    auto list = running.lock();
    auto it = std::find_if(list->begin(), list->end(), [&](const RunningProcess& p) { return p.pierPath == pier_path; });
    if (it == list->end() || !it->folder || it->folder->rest.empty()) return ok();
    run_id = it->run_id;
  }
  if (!run_lives(pier_path, run_id) || !fs::folder_id(pier_path).rest.empty()) return ok();
  (void)pin_run_folder(pier_path, run_id);
  {
    auto list = running.lock();
    for (const auto& p : *list)
      if (p.pierPath == pier_path && p.run_id == run_id && p.folder && !p.folder->rest.empty())
        return Err(runs_elsewhere_text(pier_path));
  }
  return check_runs_here(pier_path);
}

bool ShipState::run_lives(const std::string& pier_path, uint64_t run_id) {
  auto list = running.lock();
  for (auto& p : *list) {
    if (p.pierPath != pier_path || p.run_id != run_id) continue;
    auto ended = p.child.try_wait();
    return !ended.ok() || !ended.value().has_value();
  }
  return false;
}

std::optional<ShipInfo> ShipState::find_ship(const std::string& pier_path) {
  auto list = ships.lock();
  for (const auto& s : *list)
    if (s.pierPath == pier_path) return s;
  return std::nullopt;
}

}  // namespace hollin
