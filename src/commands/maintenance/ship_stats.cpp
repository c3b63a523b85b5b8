#include "commands/maintenance/ship_stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>

#include "commands/ships/boot.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/os_error.h"

namespace hollin::commands {
namespace {

void add_saturating(uint64_t& total, uint64_t n) { total = n > UINT64_MAX - total ? UINT64_MAX : total + n; }

// Walks one open folder. Entries are typed from the listing where the file system tells (no stat
// for folders and links), and a stat is spent only where a file length is needed.
Status walk_dir(int dfd, uint64_t& total) {
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    std::string e = last_os_error();
    ::close(dfd);
    return Err(e);
  }
  Status result = ok();
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) result = Err(last_os_error());
      break;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    unsigned char type = e->d_type;
    struct stat st{};
    bool have_stat = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        result = Err(last_os_error());
        break;
      }
      have_stat = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
    }
    if (type == DT_DIR) {
      int sub = ::openat(dfd, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        result = Err(last_os_error());
        break;
      }
      if (auto r = walk_dir(sub, total); !r) {
        result = r;
        break;
      }
    } else if (type == DT_REG) {
      if (!have_stat && ::fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        result = Err(last_os_error());
        break;
      }
      add_saturating(total, static_cast<uint64_t>(st.st_size));
    }
    // Links, sockets, pipes and devices add nothing.
  }
  ::closedir(d);
  return result;
}

}  // namespace

Status accumulate_dir_size(const std::string& path, uint64_t& total) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Err(last_os_error());
  if (S_ISREG(st.st_mode)) {
    add_saturating(total, static_cast<uint64_t>(st.st_size));
    return ok();
  }
  if (!S_ISDIR(st.st_mode)) return ok();
  int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Err(last_os_error());
  return walk_dir(dfd, total);
}

namespace {

// The size of the pier at `pier_path`, or none when the folder there holds no `.urb` (a plain file,
// a person's own folder, the empty mount point of a disk not mounted): its size would be no pier's.
// `.urb` is looked for in the folder that is then walked, so a size is always one of a pier.
Result<std::optional<uint64_t>> measure_pier(const std::string& pier_path) {
  int dfd = ::open(pier_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    if (errno == ENOTDIR) return std::optional<uint64_t>();
    return Err(last_os_error());
  }
  struct stat urb{};
  if (::fstatat(dfd, ".urb", &urb, 0) != 0) {
    const int err = errno;
    ::close(dfd);
    if (err == ENOENT || err == ENOTDIR) return std::optional<uint64_t>();
    return Err(os_error_text(err));
  }
  uint64_t total = 0;
  HOLLIN_TRY(walk_dir(dfd, total));
  return std::optional<uint64_t>(total);
}

}  // namespace

Result<uint64_t> refresh_ship_size(const AppHandle& app, ShipState& state, const std::string& pier_path) {
  struct stat st{};
  if (::stat(pier_path.c_str(), &st) != 0) return Err("Pier path does not exist: " + pier_path);
  // A path no ship uses is never walked: it may be any folder at all (all of /usr, say), and the
  // answer would be the same after the walk. The record is looked for again once the walk is done.
  if (!state.find_ship(pier_path)) return Err("No ship found at " + pier_path);
  auto measured = measure_pier(pier_path);
  if (!measured) return std::move(measured).take_error();
  // The record keeps the last size of its pier.
  if (!measured.value()) return Err(pier_not_found_text(pier_path));
  const uint64_t total = *measured.value();
  {
    auto ships = state.ships.lock();
    ShipInfo* rec = nullptr;
    for (auto& s : *ships)
      if (s.pierPath == pier_path) {
        rec = &s;
        break;
      }
    if (!rec) return Err("No ship found at " + pier_path);
    rec->pierSizeBytes = total;
  }
  (void)state.save();
  if (app) app->emit("ship-size-updated", nlohmann::json{{"pierPath", pier_path}, {"pierSizeBytes", total}});
  return total;
}

Status refresh_all_sizes_now(const AppHandle& app, ShipState& state) {
  std::vector<std::string> piers;
  {
    auto ships = state.ships.lock();
    for (const auto& s : *ships) piers.push_back(s.pierPath);
  }
  for (const auto& p : piers) (void)refresh_ship_size(app, state, p);
  return ok();
}

void start_periodic_refresh_thread(AppHandle app, std::function<Status(const std::string&)> prune) {
  try {
    std::thread([app = std::move(app), prune = std::move(prune)] {
      for (;;) {
        sleep_ms(21'600'000);
        ShipState& state = app->state();
        if (auto r = refresh_all_sizes_now(app, state); !r) eprintln("[hollin] Failed periodic ship size refresh: " + r.error());
        if (prune) {
          if (auto r = prune(state.app_data_dir()); !r) eprintln("[hollin] Failed periodic ship log pruning: " + r.error());
        }
      }
    }).detach();
  } catch (const std::system_error&) {
    eprintln("failed to spawn thread");
    std::abort();
  }
}

}  // namespace hollin::commands
