// The one shared state of the application. Built once at start-up, never destroyed.
//
// Each list has its own mutex. Lock order: `schedules` before `ships` (saving the schedules saves
// the registry); apart from that pair a thread holds one of these at a time, for a short step, and
// none across a process start, a socket call, an HTTP request, a sleep or a file write. The one
// exception: `running` stays locked while a child taken from it is killed and reaped.
// save() takes `ships` itself, so it must be called with `ships` released.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/channel.h"
#include "platform/folder_id.h"
#include "platform/process.h"
#include "platform/procs.h"
#include "platform/result.h"
#include "state/data_files.h"
#include "state/memory_schedule.h"
#include "state/ship_info.h"

namespace hollin {

// A value behind its own mutex. lock() gives a guard that reads like a pointer to the value.
template <class T>
class Guarded {
 public:
  class Locked {
   public:
    Locked(std::mutex& mu, T& v) : lock_(mu), v_(&v) {}
    T* operator->() { return v_; }
    T& operator*() { return *v_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* v_;
  };
  Locked lock() { return Locked(mu_, value_); }

 private:
  std::mutex mu_;
  T value_;
};

struct RunningProcess {
  std::string pierPath;
  Child child;
  // Distinguishes the runs of one pier, so that the readers of an old run never touch a newer one.
  uint64_t run_id = 0;
  // The folder the runtime was started in (none when not known). The ship runs there, whatever
  // its pier path text leads to later.
  std::optional<fs::FolderId> folder;
};

struct StdinSender {
  std::string pierPath;
  Sender<std::string> sender;
};

// The piers claimed by maintenance or a runtime update: each pier path as its claim spelled it,
// with the identity of its folder (platform/folder_id.h), against which every other spelling of
// the pier is compared.
class BusyPiers {
 public:
  // Whether a claim is spelled `text` or holds the folder `id`.
  bool claims(const std::string& text, const fs::FolderId& id) const {
    if (ids_.count(text)) return true;
    for (const auto& [t, i] : ids_)
      if (i == id) return true;
    return false;
  }
  void insert(const std::string& text, fs::FolderId id) { ids_.emplace(text, std::move(id)); }
  void erase(const std::string& text) { ids_.erase(text); }
  size_t count(const std::string& text) const { return ids_.count(text); }
  size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  // The claimed texts, in text order.
  std::set<std::string> texts() const {
    std::set<std::string> out;
    for (const auto& [t, i] : ids_) out.insert(t);
    return out;
  }

 private:
  std::map<std::string, fs::FolderId> ids_;  // claimed text -> its folder
};

class ShipState {
 public:
  // Reads the registry from `app_data_dir`, kills orphaned runtimes named by lock files (only when
  // they are still runtimes of that pier) and marks every ship stopped. Never fails.
  static std::shared_ptr<ShipState> create(std::string app_data_dir);

  // Writes the ships list to the registry file. Concurrent saves are serialised, so the file always
  // holds one whole snapshot, the latest once every save has returned. A list that would not read
  // back (more than kMaxShips records, a file past kMaxDataFileBytes) is refused and nothing is
  // written, as is every save when the start-up could not read the file (data_files).
  [[nodiscard]] Status save();

  // Whether a record of this pier may be added: kShipListFull when the registry has none of the
  // pier yet and holds kMaxShips already.
  [[nodiscard]] Status room_for_ship(const std::string& pier_path);

  // Whether the pier's lock file names a live process (signal 0).
  static bool verify_ship_status(const std::string& pier_path);

  const std::string& app_data_dir() const { return app_data_dir_; }
  std::string registry_path() const;

  // Parts, in declaration order.
  Guarded<std::vector<RunningProcess>> running;
  Guarded<std::vector<StdinSender>> stdin_senders;
  Guarded<std::vector<ShipInfo>> ships;
  Guarded<std::vector<MemorySchedule>> schedules;
  Guarded<BusyPiers> busy_piers;
  // What the start-up found of the registry and schedules files.
  DataFiles data_files;

  // A copy of the first record with this pier path.
  std::optional<ShipInfo> find_ship(const std::string& pier_path);

  // Whether the running list holds a child of the pier (one that has exited included).
  bool lists_child(const std::string& pier_path);
  // Takes the pier's first child out of the running list and kills and reaps it while the list is
  // still held. Whether there was one.
  bool kill_listed_child(const std::string& pier_path);
  // Drops every stdin sender of the pier, which ends its feeder.
  void drop_stdin_senders(const std::string& pier_path);

  // Whether the pier's listed run was started in another folder than the one its text leads to
  // now (a link re-pointed, another folder renamed into its place). Nothing that goes through the
  // folder may then act for the ship: it would reach another pier. False when the pier is not
  // listed or its folder is not known. Reads the file system with no lock held.
  bool runs_elsewhere(const std::string& pier_path);
  // runs_elsewhere as a refusal: runs_elsewhere_text(pier_path) when it holds.
  [[nodiscard]] Status check_runs_here(const std::string& pier_path);
  // Once the run's child holds its lock in the folder made at a new pier's path, the run's folder
  // is that very folder, so that one put in its place before or after is told apart. Whether there
  // is nothing more to watch: the run's folder is fixed, the run is not listed, or its path leads
  // elsewhere before the folder was made.
  bool pin_run_folder(const std::string& pier_path, uint64_t run_id);
  // A delete's question while the pier's listed run lives and its folder is not fixed yet: whether
  // the run's child holds its lock in the folder at the path. runs_elsewhere_text(pier_path) when
  // a folder is there that it does not hold.
  [[nodiscard]] Status check_run_holds_folder(const std::string& pier_path);
  // Whether the listed run of the pier with this id is there and its child has not ended.
  bool run_lives(const std::string& pier_path, uint64_t run_id);

  // Every state's registry is among the piers whose locks the process matcher reads
  // (procs::set_known_piers) while the state exists. No thread may call the matcher while it holds
  // the ships list of a state.
  explicit ShipState(std::string app_data_dir);
  ~ShipState();
  ShipState(const ShipState&) = delete;
  ShipState& operator=(const ShipState&) = delete;

 private:
  std::string app_data_dir_;
  std::mutex save_mu_;
};

// "The folder at {} is no longer the one the ship runs in"
std::string runs_elsewhere_text(const std::string& pier_path);
// runs_elsewhere_text(pier_path) when `folder` is given and the pier path no longer leads to it.
[[nodiscard]] Status check_still_leads_to(const std::string& pier_path, const std::optional<fs::FolderId>& folder);

// Data files (the registry, the schedules) are read only up to this size, and never written larger.
inline constexpr uint64_t kMaxDataFileBytes = 64ull << 20;

// What a boot that would add a ship to a full registry answers.
std::string ship_list_full_text();
// The same test on a list the caller holds.
[[nodiscard]] Status room_for_ship(const std::vector<ShipInfo>& ships, const std::string& pier_path);
// The pier's lock file (platform/procs.h).
using procs::kMaxLockFileBytes;
using procs::parse_lock_pid;
using procs::read_lock_file;
using procs::read_lock_pid;

// Reaps pid when it is a child of this process (waiting a few seconds at most for it to end);
// does nothing for any other process.
void reap_if_own_child(pid_t pid);

}  // namespace hollin
