#include "commands/ships/ship_logs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/opener.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/siphash.h"
#include "platform/unicode.h"

namespace hollin::commands {
namespace {

constexpr int64_t kKeepSeconds = 14 * 24 * 60 * 60;  // 1,209,600
constexpr size_t kMaxLogName = 48;

std::string log_name(std::string_view pier_path) {
  size_t cut = pier_path.find_last_of("/\\");
  std::string last = unicode::lossy(cut == std::string_view::npos ? pier_path : pier_path.substr(cut + 1));
  std::string name;
  for (size_t i = 0; i < last.size() && name.size() < kMaxLogName;) {
    char32_t c = unicode::next_scalar(last, i);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    name.push_back(keep ? static_cast<char>(c) : '_');
  }
  return name.empty() ? "ship" : name;
}

bool is_permission_error(int e) { return e == EACCES || e == EPERM; }

}  // namespace

std::string ship_logs_folder(const std::string& app_data_dir) { return path::join(app_data_dir, "ship-logs"); }

std::string ship_log_file_name(std::string_view pier_path) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash_text(pier_path)));
  return log_name(pier_path) + "-" + hex + ".log.txt";
}

Status append_ship_log_line(const ShipState& state, const std::string& pier_path, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return ok();
  std::string folder = ship_logs_folder(state.app_data_dir());
  HOLLIN_TRY(fs::create_dir_all(folder, 0700));
  std::string file = path::join(folder, ship_log_file_name(pier_path));
  Fd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return Err(last_os_error());
  int64_t now = unix_now();
  std::string text = "[" + std::to_string(now < 0 ? 0 : now) + "] ";
  text.append(line);
  text.push_back('\n');
  return write_all(fd.get(), text);
}

void emit_ship_log(App& app, const std::string& pier_path, std::string_view line) {
  static auto* mu = new std::mutex;  // used by detached threads up to exit
  static bool reported = false;
  std::lock_guard lock(*mu);
  Status written = append_ship_log_line(app.state(), pier_path, line);
  if (!written.ok() && !reported) {
    reported = true;
    eprintln("[hollin] Failed to write the ship log of " + pier_path + ": " + written.error());
  }
  app.emit("ship-log", nlohmann::json{{"line", std::string(line)}, {"pier_path", pier_path}});
}

void emit_ship_log(const AppHandle& app, const std::string& pier_path, std::string_view line) {
  if (app) emit_ship_log(*app, pier_path, line);
}

Status open_ship_logs_folder(const ShipState& state) {
  std::string folder = ship_logs_folder(state.app_data_dir());
  HOLLIN_TRY(fs::create_dir_all(folder, 0700));
  return open_with_opener(folder);
}

Status prune_ship_log_files(const std::string& app_data_dir) {
  std::string folder = ship_logs_folder(app_data_dir);
  if (!fs::exists(folder)) return ok();
  int64_t now = unix_now();
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return Err(last_os_error());
  Status result = ok();
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0 && !is_permission_error(errno)) result = Err(last_os_error());
      break;
    }
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string file = path::join(folder, n);
    auto target = fs::examine(file);
    if (!target || !S_ISREG(target->st_mode)) continue;
    struct stat own{};
    if (::lstat(file.c_str(), &own) != 0) {
      if (is_permission_error(errno)) continue;
      result = Err(last_os_error());
      break;
    }
    int64_t age = now - static_cast<int64_t>(own.st_mtim.tv_sec);
    if (age > kKeepSeconds) (void)::unlink(file.c_str());
  }
  ::closedir(dir);
  return result;
}

}  // namespace hollin::commands
