#include "platform/procs.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

#include "platform/folder_id.h"
#include "platform/fs.h"
#include "platform/numbers.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/unicode.h"

namespace hollin::procs {
namespace {

bool is_runtime_name(std::string_view argv0) {
  auto name = path::file_name(argv0);
  if (!name) return false;
  return *name == "urbit" || *name == "vere" || *name == ".run" || name->rfind("urbit-", 0) == 0 ||
         name->rfind("vere-", 0) == 0;
}

std::string proc_file(pid_t pid, const char* what) { return "/proc/" + std::to_string(pid) + "/" + what; }

// The state letter and the parent of a process, from /proc/<pid>/stat: "pid (comm) S ppid ...",
// read after the last ')', since comm may hold anything, parentheses too.
struct ProcState {
  char state;
  long parent;
};
std::optional<ProcState> state_of(pid_t pid) {
  auto text = fs::read_file(proc_file(pid, "stat"));
  if (!text) return std::nullopt;
  const std::string& t = text.value();
  size_t close = t.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcState st{};
  if (std::sscanf(t.c_str() + close + 1, " %c %ld", &st.state, &st.parent) < 1) return std::nullopt;
  return st;
}

// The pier's exact text among the arguments.
bool names_pier_text(const std::vector<std::string>& argv, std::string_view pier) {
  if (argv[0] == path::join(pier, ".run")) return true;
  for (size_t i = 1; i < argv.size(); ++i)
    if (path::without_trailing_slashes(argv[i]) == pier) return true;
  return false;
}

// Whether `f` takes one of the paths the process names as piers, each as the process reads it
// (relative ones against its own working folder, through /proc/<pid>/cwd, which leads to that
// folder whatever it is called now): the folder holding the `.run` it was started as (not where a
// linked `.run` leads), and its arguments that are not options. An unreadable working folder
// (another user's process) makes relative paths name nothing that matches.
template <class F>
bool any_named_path(const std::vector<std::string>& argv, pid_t pid, const F& f) {
  const std::string cwd = proc_file(pid, "cwd");
  auto as_read = [&](std::string_view p) { return p[0] == '/' ? std::string(p) : path::join(cwd, p); };
  if (path::file_name(argv[0]) == ".run") {
    auto folder = path::parent(argv[0]);
    if (folder && f(as_read(folder->empty() ? "." : *folder))) return true;
  }
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a.empty() || a[0] == '-') continue;  // options, never a pier
    if (f(as_read(a))) return true;
  }
  return false;
}

// Whether the process names a folder that `wanted` takes.
template <class Wanted>
bool names_folder(const std::vector<std::string>& argv, pid_t pid, const Wanted& wanted) {
  return any_named_path(argv, pid, [&](const std::string& p) { return wanted(fs::folder_id(p)); });
}

bool names_pier(const std::vector<std::string>& argv, pid_t pid, const PierRuntimes& t) {
  if (names_pier_text(argv, t.pier)) return true;
  return names_folder(argv, pid, [&](const fs::FolderId& id) { return id == t.id; });
}

// What makes a process a runtime program beyond its name.
struct Marks {
  std::span<const uint32_t> lock_pids;
  std::span<const std::string> binary_paths;
  std::span<const std::pair<dev_t, ino_t>> binary_files;
};

bool is_runtime_program(const std::vector<std::string>& argv, pid_t pid, const Marks& m) {
  if (is_runtime_name(argv[0])) return true;
  // The runtime that holds the pier wrote its own pid there.
  for (uint32_t lock : m.lock_pids)
    if (static_cast<int64_t>(lock) == pid) return true;
  for (const auto& b : m.binary_paths)
    if (!b.empty() && argv[0] == b) return true;
  if (!m.binary_files.empty()) {
    struct stat st{};
    if (::stat(proc_file(pid, "exe").c_str(), &st) == 0)
      for (const auto& [dev, ino] : m.binary_files)
        if (st.st_dev == dev && st.st_ino == ino) return true;
  }
  return false;
}

// A runtime program by its name or its file alone, whatever any lock file says.
Marks program_marks(const PierRuntimes& t) {
  Marks m;
  if (!t.binary_path.empty()) m.binary_paths = {&t.binary_path, 1};
  if (t.binary_file) m.binary_files = {&*t.binary_file, 1};
  return m;
}

std::mutex& known_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::function<std::vector<std::string>()>& known_source() {
  static auto* f = new std::function<std::vector<std::string>()>;
  return *f;
}

// Whether the lock of another folder than the target's names pid: one that the process names, or
// that of a pier this program knows. That runtime holds that pier, whatever its arguments lead to
// now.
bool held_by_another_pier(const std::vector<std::string>& argv, pid_t pid, const PierRuntimes& t) {
  auto names_pid = [&](const std::string& pier) {
    auto lock_pid = read_lock_pid(pier);
    return lock_pid && static_cast<int64_t>(*lock_pid) == pid &&
           fs::folder_id(std::string(path::without_trailing_slashes(pier))) != t.id;
  };
  if (any_named_path(argv, pid, names_pid)) return true;
  std::function<std::vector<std::string>()> source;
  {
    std::lock_guard<std::mutex> lock(known_mu());
    source = known_source();
  }
  if (!source) return false;
  for (const auto& pier : source())
    if (!pier.empty() && names_pid(pier)) return true;
  return false;
}

// Each process id listed in /proc above 1, in the order listed; false when /proc cannot be listed.
template <class F>
bool each_pid(const F& f) {
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (!std::isdigit(static_cast<unsigned char>(n[0]))) continue;
    char* end = nullptr;
    long v = std::strtol(n, &end, 10);
    if (*end != '\0' || v <= 1) continue;
    f(static_cast<pid_t>(v));
  }
  ::closedir(d);
  return true;
}

}  // namespace

Result<std::string> read_lock_file(const std::string& pier_path) {
  return fs::read_regular_file(path::join(pier_path, ".urb/lock"), kMaxLockFileBytes);
}

std::optional<uint32_t> parse_lock_pid(std::string_view text) {
  if (!unicode::is_valid_utf8(text)) return std::nullopt;
  return parse_plus_u32(unicode::trim(text));
}

std::optional<uint32_t> read_lock_pid(const std::string& pier_path) {
  auto text = read_lock_file(pier_path);
  if (!text) return std::nullopt;
  return parse_lock_pid(text.value());
}

bool is_live(uint64_t pid) {
  // 0 and -1 would test whole groups, and init is never a runtime.
  if (!signallable_pid(pid)) return false;
  auto p = static_cast<pid_t>(pid);
  // EPERM: it exists, it belongs to someone else.
  if (::kill(p, 0) != 0 && errno != EPERM) return false;
  return !is_zombie(p);
}

bool wait_for_end(uint64_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (is_live(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<pid_t> live_children_running(pid_t parent, std::string_view program) {
  std::vector<pid_t> out;
  each_pid([&](pid_t pid) {
    auto st = state_of(pid);
    if (!st || st->parent != parent || st->state == 'Z') return;
    char exe[4096];
    ssize_t n = ::readlink(proc_file(pid, "exe").c_str(), exe, sizeof exe);
    if (n <= 0) return;
    if (path::file_name(std::string_view(exe, static_cast<size_t>(n))) == program) out.push_back(pid);
  });
  return out;
}

bool lock_names_runtime(const std::string& lock_file, const PierRuntimes& target) {
  auto text = fs::read_regular_file(lock_file, kMaxLockFileBytes);
  if (!text) return false;
  auto pid = parse_lock_pid(text.value());
  return pid && is_pier_runtime(*pid, target);
}

bool lock_names_runtime(const std::string& lock_file, std::string_view pier, std::string_view binary_path) {
  return lock_names_runtime(lock_file, pier_runtimes(pier, binary_path));
}

bool remove_lock_unless_held(const std::string& lock_file, std::string_view pier, std::string_view binary_path) {
  if (lock_names_runtime(lock_file, pier, binary_path)) return false;
  return ::unlink(lock_file.c_str()) == 0 || errno == ENOENT;
}

PierRuntimes pier_runtimes(std::string_view pier, std::string_view binary_path) {
  PierRuntimes t;
  t.pier = std::string(path::without_trailing_slashes(pier));
  if (t.pier.empty()) return t;
  t.id = fs::folder_id(t.pier);
  t.binary_path = std::string(binary_path);
  struct stat st{};
  if (!t.binary_path.empty() && ::stat(t.binary_path.c_str(), &st) == 0) t.binary_file = {st.st_dev, st.st_ino};
  t.lock_pid = read_lock_pid(t.pier);
  return t;
}

bool is_pier_runtime(uint64_t pid, const PierRuntimes& t) {
  if (!signallable_pid(pid) || t.pier.empty()) return false;
  auto p = static_cast<pid_t>(pid);
  if (p == ::getpid()) return false;
  std::vector<std::string> argv = cmdline_of(p);
  if (argv.empty()) return false;
  // The runtime that holds the pier wrote its own pid into the pier's lock.
  const bool locked_here = t.lock_pid && static_cast<int64_t>(*t.lock_pid) == p;
  // The cheap tests first: a scan of /proc resolves paths only for runtime programs.
  const bool program = is_runtime_program(argv, p, program_marks(t));
  if (!program && !locked_here) return false;
  const bool names = names_pier(argv, p, t);
  if (locked_here && names) return !is_zombie(p);
  // A runtime program that the lock names is the pier's wherever its arguments lead now; one that
  // names the pier but holds another known pier by that pier's lock is not this pier's.
  if (!program || (!names && !locked_here)) return false;
  if (held_by_another_pier(argv, p, t)) return false;
  return !is_zombie(p);
}

Result<std::vector<pid_t>> runtime_pids_of_pier(std::string_view pier, std::string_view binary_path) {
  const PierRuntimes target = pier_runtimes(pier, binary_path);
  std::vector<pid_t> out;
  if (!each_pid([&](pid_t pid) {
        if (is_pier_runtime(static_cast<uint64_t>(pid), target)) out.push_back(pid);
      }))
    return Err(last_os_error());
  return out;
}

Result<std::vector<pid_t>> runtime_pids_in_folders(const std::set<std::pair<uint64_t, uint64_t>>& folders,
                                                   const FolderRuntimes& marks) {
  std::vector<std::pair<dev_t, ino_t>> files;
  for (const auto& b : marks.binary_paths) {
    struct stat st{};
    if (!b.empty() && ::stat(b.c_str(), &st) == 0) files.emplace_back(st.st_dev, st.st_ino);
  }
  const Marks m{marks.lock_pids, marks.binary_paths, files};
  // Only a folder that is there is one of the listed ones; a path still to be made is not.
  auto listed = [&](const fs::FolderId& id) { return id.rest.empty() && folders.count({id.dev, id.ino}) != 0; };
  const pid_t self = ::getpid();
  std::vector<pid_t> out;
  if (!each_pid([&](pid_t pid) {
        if (pid == self) return;
        std::vector<std::string> argv = cmdline_of(pid);
        if (argv.empty() || !is_runtime_program(argv, pid, m)) return;
        // A runtime program that one of the folders' locks names runs there, wherever its arguments
        // lead now.
        const bool locked = std::find(marks.lock_pids.begin(), marks.lock_pids.end(),
                                      static_cast<uint32_t>(pid)) != marks.lock_pids.end();
        const Marks by_program{{}, marks.binary_paths, files};
        if (!(locked && is_runtime_program(argv, pid, by_program)) && !names_folder(argv, pid, listed)) return;
        if (!is_zombie(pid)) out.push_back(pid);
      }))
    return Err(last_os_error());
  return out;
}

void set_known_piers(std::function<std::vector<std::string>()> source) {
  std::lock_guard<std::mutex> lock(known_mu());
  known_source() = std::move(source);
}

bool is_runtime_of_pier(uint64_t pid, std::string_view pier, std::string_view binary_path) {
  if (!signallable_pid(pid)) return false;
  return is_pier_runtime(pid, pier_runtimes(pier, binary_path));
}

bool is_runtime_cmdline(const std::vector<std::string>& argv, std::string_view pier) {
  if (argv.empty() || pier.empty()) return false;
  std::string_view want = path::without_trailing_slashes(pier);
  return (is_runtime_name(argv[0]) || argv[0] == path::join(want, ".run")) && names_pier_text(argv, want);
}

std::vector<std::string> cmdline_of(pid_t pid) {
  auto text = fs::read_file(proc_file(pid, "cmdline"));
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
  auto st = state_of(pid);
  return st && st->state == 'Z';
}

}  // namespace hollin::procs
