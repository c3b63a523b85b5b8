#include "platform/procs.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>

#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/paths.h"

namespace hollin::procs {
namespace {

bool is_runtime_name(std::string_view argv0) {
  auto name = path::file_name(argv0);
  if (!name) return false;
  return *name == "urbit" || *name == ".run" || name->rfind("urbit-", 0) == 0 || name->rfind("vere-", 0) == 0;
}

std::string_view without_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

bool is_runtime_cmdline(const std::vector<std::string>& argv, std::string_view pier) {
  if (argv.empty() || pier.empty()) return false;
  std::string_view want = without_trailing_slashes(pier);
  if (argv[0] == path::join(want, ".run")) return true;
  if (!is_runtime_name(argv[0])) return false;
  for (size_t i = 1; i < argv.size(); ++i)
    if (without_trailing_slashes(argv[i]) == want) return true;
  return false;
}

std::vector<std::string> cmdline_of(pid_t pid) {
  auto text = fs::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> argv;
  if (!text) return argv;
  const std::string& t = text.value();
  size_t i = 0;
  while (i < t.size()) {
    size_t j = t.find('\0', i);
    if (j == std::string::npos) j = t.size();
    argv.emplace_back(t.substr(i, j - i));
    i = j + 1;
  }
  return argv;
}

bool is_zombie(pid_t pid) {
  auto text = fs::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return false;
  // "pid (comm) S ...": the state follows the last ')', since comm may hold anything.
  auto close = text.value().rfind(')');
  if (close == std::string::npos || close + 2 >= text.value().size()) return false;
  return text.value()[close + 2] == 'Z';
}

Result<std::vector<pid_t>> runtime_pids_of_pier(std::string_view pier) {
  DIR* d = ::opendir("/proc");
  if (!d) return Err(last_os_error());
  std::vector<pid_t> out;
  pid_t self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (!std::isdigit(static_cast<unsigned char>(n[0]))) continue;
    char* end = nullptr;
    long v = std::strtol(n, &end, 10);
    if (*end != '\0' || v <= 1) continue;
    pid_t pid = static_cast<pid_t>(v);
    if (pid == self) continue;
    if (!is_runtime_cmdline(cmdline_of(pid), pier)) continue;
    if (is_zombie(pid)) continue;
    out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

bool is_runtime_of_pier(uint64_t pid, std::string_view pier) {
  if (!signallable_pid(pid)) return false;
  auto p = static_cast<pid_t>(pid);
  if (p == ::getpid()) return false;
  return is_runtime_cmdline(cmdline_of(p), pier) && !is_zombie(p);
}

}  // namespace hollin::procs
