#include "commands/ships/ship_records.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <algorithm>
#include <set>
#include <nlohmann/json.hpp>

#include "commands/channels/channel_threads.h"
#include "commands/maintenance/memory_helpers.h"
#include "commands/ships/boot.h"
#include "platform/folder_id.h"
#include "platform/kill_helpers.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/procs.h"
#include "platform/unicode.h"
#include "commands/ships/ship_logs.h"

namespace hollin::commands {
namespace {

constexpr size_t kMaxNicknameScalars = 80;

// Ends the pier's run: its first child is taken out of the running list and killed and reaped
// while the list is still held, then its stdin senders are dropped.
void end_run(ShipState& state, const std::string& pier_path) {
  state.kill_listed_child(pier_path);
  state.drop_stdin_senders(pier_path);
}

// Drops every record of the pier and saves; the save's error is the answer.
Status drop_records(ShipState& state, const std::string& pier_path) {
  {
    auto ships = state.ships.lock();
    std::erase_if(*ships, [&](const ShipInfo& s) { return s.pierPath == pier_path; });
  }
  return state.save();
}

bool among(const std::vector<fs::FolderId>& ids, size_t from, const fs::FolderId& id) {
  return std::find(ids.begin() + static_cast<std::ptrdiff_t>(std::min(from, ids.size())), ids.end(), id) != ids.end();
}

// How far the delete lists a pier's folders before it would rather refuse than go on: far beyond
// any pier, and within the descriptors that a descent holds open, one for each level.
constexpr fs::TreeLimits kTreeLimits{100000, 256};

// The first live runtime on a folder of the pier's tree (`folders`, its identities) other than the
// child that deleting ends itself: a listed child that was started in one of them (it runs there
// whatever its pier path leads to now), or a runtime that the matcher finds there.
Result<std::optional<pid_t>> other_live_runtime(ShipState& state, const std::string& pier_path,
                                                const fs::FolderTree& tree,
                                                const std::set<std::pair<uint64_t, uint64_t>>& folders,
                                                const std::vector<ShipInfo>& ships) {
  std::optional<pid_t> ours;
  struct Listed {
    pid_t pid;
    std::string text;
    std::optional<fs::FolderId> folder;
  };
  std::vector<Listed> listed;
  {
    auto running = state.running.lock();
    for (auto& p : *running) {
      if (!ours && p.pierPath == pier_path) {
        ours = p.child.pid();
        continue;
      }
      auto ended = p.child.try_wait();
      if (ended.ok() && ended.value().has_value()) continue;
      listed.push_back({p.child.pid(), p.pierPath, p.folder});
    }
  }
  for (const auto& l : listed) {
    if (!l.folder) continue;
    fs::FolderId at = *l.folder;
    // A folder that was still to be made when the run began is the one made since at that place.
    if (!at.rest.empty() && fs::still_leads_to(l.text, at)) at = fs::folder_id(l.text);
    if (at.rest.empty() && folders.count({at.dev, at.ino}) != 0) return std::optional<pid_t>(l.pid);
  }
  procs::FolderRuntimes marks;
  // A pier's own `.vere.lock` names its runtime, whatever that program is called, by the matcher's rule.
  for (const auto& f : tree.folders) marks.folder_paths.push_back(f.path);
  for (const auto& s : ships)
    if (!s.binaryPath.empty()) marks.binary_paths.push_back(s.binaryPath);
  auto pids = procs::runtime_pids_in_folders(folders, marks);
  if (!pids) return std::move(pids).take_error();
  for (pid_t pid : pids.value())
    if (pid != ours) return std::optional<pid_t>(pid);
  return std::optional<pid_t>();
}

enum class Deletable { Yes, Gone };

// Whether the registered pier path names a folder that may be deleted with everything in it: an
// absolute path of plain names (one trailing "/" allowed), a real folder and no link, and neither
// the root, the home folder, a folder holding it, nor a mount point. Folders are compared by
// identity (platform/folder_id.h), so a link or a bind mount is seen through: no other record may
// name the same folder, one holding it or one inside it, and no runtime but the pier's own child
// may be running on it or on a folder inside. What is inside is the tree's own folders as listed
// downward, never through a link or into a mount: walking ".." up from a folder elsewhere does not
// reach the pier when that folder is the root of a bind mount of one inside.
Result<Deletable> check_deletable(ShipState& state, const std::string& pier_path) {
  auto refuse = [&](const std::string& why) -> Result<Deletable> {
    return Err("Failed to delete pier: refusing to delete " + pier_path + ": " + why);
  };
  std::string p = pier_path;
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p[0] != '/') return refuse("it is not an absolute path");
  if (p == "/") return refuse("it is the root folder");
  for (size_t i = 1; i <= p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string_view c = std::string_view(p).substr(i, j - i);
    if (c.empty() || c == "." || c == ".." || c.find('\0') != std::string_view::npos)
      return refuse("its path is not made of plain folder names");
    i = j + 1;
  }
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return Deletable::Gone;
    return Err("Failed to delete pier: " + last_os_error());
  }
  if (S_ISLNK(st.st_mode)) return refuse("it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return refuse("it is not a folder");

  // The folder, then each one holding it.
  const std::vector<fs::FolderId> pier = fs::folder_and_ancestors(p);
  const fs::FolderId& self = pier.front();
  if (self == fs::folder_id("/")) return refuse("it is the root folder");
  const char* home_env = std::getenv("HOME");
  if (home_env && *home_env) {
    const std::vector<fs::FolderId> home = fs::folder_and_ancestors(home_env);
    if (home.front() == self) return refuse("it is the home folder");
    if (among(home, 1, self)) return refuse("it holds the home folder");
  }
  // Every folder that the delete would empty, before anything is deleted.
  auto tree = fs::list_folder_tree(p, kTreeLimits);
  if (!tree) return Err("Failed to delete pier: " + tree.error());
  // The tree's own folder is among them: a record of that folder was refused as the same pier first.
  std::set<std::pair<uint64_t, uint64_t>> inside;
  for (const auto& f : tree.value().folders) inside.emplace(f.id.dev, f.id.ino);
  const std::vector<ShipInfo> ships = get_running_ships(state);
  for (const auto& s : ships) {
    if (s.pierPath == pier_path) continue;
    const std::vector<fs::FolderId> other = fs::folder_and_ancestors(s.pierPath);
    const fs::FolderId& there = other.front();
    if (there == self) return refuse("it is also the pier " + s.pierPath);
    if (among(other, 1, self) || (there.rest.empty() && inside.count({there.dev, there.ino}) != 0))
      return refuse("it holds the pier " + s.pierPath);
    if (among(pier, 1, there)) return refuse("it lies inside the pier " + s.pierPath);
  }
  // A pier in the tree held by a process that cannot be named is in use; nothing can end it.
  for (const auto& f : tree.value().folders)
    if (procs::lock_holder(path::join(f.path, procs::kVereLock)) == 0)
      return Err("Failed to delete pier: " + procs::unnamed_holder_text(pier_path));
  auto runtime = other_live_runtime(state, pier_path, tree.value(), inside, ships);
  if (!runtime) return Err("Failed to delete pier: " + runtime.error());
  if (runtime.value())
    return refuse("a runtime is still running on it (process " + std::to_string(*runtime.value()) + ")");
  // The delete never goes into a file system mounted there or inside: nothing there belongs to
  // the pier.
  if (tree.value().mount) return refuse(fs::mount_point_text(*tree.value().mount));
  switch (tree.value().cut) {
    case fs::FolderTree::Cut::None:
      break;
    case fs::FolderTree::Cut::Folders:
      return refuse("it holds more than " + std::to_string(kTreeLimits.max_folders) + " folders");
    case fs::FolderTree::Cut::Depth:
      return refuse("its folders go more than " + std::to_string(kTreeLimits.max_depth) + " levels deep");
  }
  // A folder without `.urb` holds no pier: a person's own folder, or the empty mount point of a disk
  // not mounted, which its mount needs.
  if (!pier_is_there(p)) return Err(pier_not_found_text(pier_path));
  return Deletable::Yes;
}

}  // namespace

std::vector<ShipInfo> get_running_ships(ShipState& state) { return *state.ships.lock(); }

nlohmann::json list_unread_data_files(ShipState& state) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& u : state.data_files.unread()) out.push_back({{"error", u.error}, {"file", u.file}});
  return out;
}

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
  end_run(state, pier_path);
  return drop_records(state, pier_path);
}

Status delete_ship(ShipState& state, const std::string& pier_path) {
  HOLLIN_TRY(refuse_while_claimed(state, pier_path));
  // Only a folder that the registry calls a pier is ever deleted: a stray or crafted path leaves
  // the disk alone.
  auto ship = state.find_ship(pier_path);
  if (!ship) return remove_ship(state, pier_path);
  // The folder its path leads to now is not the one its run began in: that may be another ship's.
  HOLLIN_TRY(state.check_runs_here(pier_path));
  HOLLIN_TRY(state.check_run_holds_folder(pier_path));
  auto deletable = check_deletable(state, pier_path);
  if (!deletable) return std::move(deletable).take_error();
  end_run(state, pier_path);
  if (deletable.value() == Deletable::Yes) {
    // The record stays until the folder is gone, so a failed delete can be retried.
    if (auto r = fs::remove_all(pier_path); !r) return Err("Failed to delete pier: " + r.error());
  }
  return drop_records(state, pier_path);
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
