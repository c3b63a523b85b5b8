#include "platform/procs.h"

#include <dirent.h>
#include <fcntl.h>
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

// The state letter, the parent and the start (clock ticks after boot) of a process, from
// /proc/<pid>/stat: "pid (comm) S ppid ... starttime ...", read after the last ')', since comm may
// hold anything, parentheses too.
struct ProcState {
  char state;
  long parent;
  std::optional<unsigned long long> start_ticks;
};
std::optional<ProcState> state_of(pid_t pid) {
  auto text = fs::read_file(proc_file(pid, "stat"));
  if (!text) return std::nullopt;
  const std::string& t = text.value();
  size_t close = t.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcState st{};
  // Fields 3 and 4, then 5 to 21 skipped, then field 22.
  unsigned long long start = 0;
  int n = std::sscanf(t.c_str() + close + 1,
                      " %c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                      &st.state, &st.parent, &start);
  if (n < 1) return std::nullopt;
  if (n == 3) st.start_ticks = start;
  return st;
}

bool before_or_at(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

// When pid started, on the wall clock as it reads now: the time since its start is the boot clock's
// (which runs on through a suspend, as the start time does), taken from now.
std::optional<struct timespec> start_on_wall_clock(pid_t pid) {
  auto st = state_of(pid);
  if (!st || !st->start_ticks) return std::nullopt;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  struct timespec wall{}, boot{};
  if (::clock_gettime(CLOCK_REALTIME, &wall) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
  const long double since_boot = static_cast<long double>(*st->start_ticks) / ticks;
  const long double ago = (boot.tv_sec + boot.tv_nsec / 1e9L) - since_boot;
  const long double at = (wall.tv_sec + wall.tv_nsec / 1e9L) - ago;
  struct timespec out{};
  out.tv_sec = static_cast<time_t>(at);
  out.tv_nsec = static_cast<long>((at - static_cast<long double>(out.tv_sec)) * 1e9L);
  return out;
}

// A lock file names the holder of that file, not of a pier: it speaks for the pier only as the
// pier's own, a regular file at its place (no link) with one name.
bool own_file(const struct stat& st, bool through_link) {
  return !through_link && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// The holder of a lock on the first byte of the open file.
std::optional<pid_t> holder_of(int fd) {
  struct flock fl{};
  fl.l_type = F_WRLCK;  // conflicts with any lock, so any holder is reported
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (::fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return std::nullopt;
  // A holder outside this pid namespace reads as 0, an open file description's lock as -1.
  return fl.l_pid > 0 ? fl.l_pid : 0;
}

// A pier's `.vere.lock` as the kernel tells it: who holds it, whether it is the pier's own file,
// and which file it is.
struct VereLock {
  std::optional<pid_t> holder;
  bool own = false;
  std::optional<std::pair<dev_t, ino_t>> file;
};
VereLock examine_vere_lock(const std::string& file) {
  // Read-only and without blocking: asking needs no write access, and a FIFO never stalls it. The
  // kernel reports no lock of this process's own; it holds none on a pier's files.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  bool through_link = false;
  Fd fd(::open(file.c_str(), kFlags | O_NOFOLLOW));
  if (!fd.valid() && errno == ELOOP) {
    through_link = true;
    fd.reset(::open(file.c_str(), kFlags));
  }
  VereLock out;
  struct stat st{};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  out.own = own_file(st, through_link);
  out.file = {st.st_dev, st.st_ino};
  out.holder = holder_of(fd.get());
  return out;
}

// The pid and the time of a `.urb/lock` file, and whether it is the pier's own.
struct LockText {
  uint32_t pid;
  struct timespec written;
  bool own;
  std::pair<dev_t, ino_t> file;
};
std::optional<LockText> read_lock_text(const std::string& file) {
  auto text = fs::read_regular_file(file, kMaxLockFileBytes);
  if (!text) return std::nullopt;
  auto pid = parse_lock_pid(text.value());
  struct stat st{}, at{};
  if (!pid || ::stat(file.c_str(), &st) != 0 || ::lstat(file.c_str(), &at) != 0) return std::nullopt;
  return LockText{*pid, st.st_mtim, own_file(st, S_ISLNK(at.st_mode)), {st.st_dev, st.st_ino}};
}

// Whether a `.urb/lock` that says `said`, last written at `written`, names pid: it says so, and pid
// did not start after it was written.
bool urb_lock_says(std::optional<uint32_t> said, const struct timespec& written, pid_t pid) {
  return said && static_cast<int64_t>(*said) == pid && started_by(static_cast<uint64_t>(pid), written);
}

bool urb_lock_names(const PierRuntimes& t, pid_t pid) {
  return t.own_urb && urb_lock_says(t.lock_pid, t.lock_written, pid);
}

// Whether the own lock of the folder at `pier` names pid: the kernel's holder of its `.vere.lock`,
// or its `.urb/lock` by urb_lock_says.
bool folder_lock_names(const std::string& pier, pid_t pid) {
  if (auto vere = examine_vere_lock(path::join(pier, kVereLock)); vere.own && vere.holder == pid) return true;
  auto lock = read_lock_text(path::join(pier, ".urb/lock"));
  return lock && lock->own && urb_lock_says(lock->pid, lock->written, pid);
}

// The `.urb/lock` rule: the pid it says, written at `written`, is a live runtime of the pier that
// did not start after the file was written.
bool urb_lock_holds(uint32_t pid, const struct timespec& written, const PierRuntimes& target) {
  return started_by(pid, written) && is_pier_runtime(pid, target);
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
  std::span<const std::string> binary_paths;
  std::span<const std::pair<dev_t, ino_t>> binary_files;
};

bool is_runtime_program(const std::vector<std::string>& argv, pid_t pid, const Marks& m) {
  if (is_runtime_name(argv[0])) return true;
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

// The pier paths this program knows.
std::vector<std::string> known_piers() {
  std::function<std::vector<std::string>()> source;
  {
    std::lock_guard<std::mutex> lock(known_mu());
    source = known_source();
  }
  if (!source) return {};
  std::vector<std::string> piers = source();
  std::erase_if(piers, [](const std::string& p) { return p.empty(); });
  return piers;
}

// The locks of the piers this program knows, each read once: what its own lock files say, and
// which files its lock paths lead to.
struct KnownPier {
  PierRuntimes::KnownLock lock;
  std::optional<std::pair<dev_t, ino_t>> vere_file, urb_file;
};
std::vector<KnownPier> known_locks() {
  std::vector<KnownPier> out;
  for (const auto& pier : known_piers()) {
    KnownPier k;
    k.lock.id = fs::folder_id(std::string(path::without_trailing_slashes(pier)));
    const VereLock vere = examine_vere_lock(path::join(pier, kVereLock));
    if (vere.own) k.lock.holder = vere.holder;
    k.vere_file = vere.file;
    if (auto urb = read_lock_text(path::join(pier, ".urb/lock"))) {
      if (urb->own) {
        k.lock.lock_pid = urb->pid;
        k.lock.lock_written = urb->written;
      }
      k.urb_file = urb->file;
    }
    out.push_back(std::move(k));
  }
  return out;
}

// A lock file that the lock paths of two known folders lead to (a link in one to the other's, the
// same file under records of two folders) is neither's own: what it says is dropped, and so is the
// file, for `unshare`'s caller to see.
void unshare(std::vector<KnownPier>& piers) {
  auto shared = [&](const KnownPier& k, auto file) {
    const auto& f = k.*file;
    if (!f) return false;
    for (const auto& other : piers)
      if (&other != &k && !(other.lock.id == k.lock.id) && other.*file == f) return true;
    return false;
  };
  std::vector<std::pair<bool, bool>> drop;
  for (const auto& k : piers) drop.emplace_back(shared(k, &KnownPier::vere_file), shared(k, &KnownPier::urb_file));
  for (size_t i = 0; i < piers.size(); ++i) {
    if (drop[i].first) {
      piers[i].lock.holder.reset();
      piers[i].vere_file.reset();
    }
    if (drop[i].second) {
      piers[i].lock.lock_pid.reset();
      piers[i].urb_file.reset();
    }
  }
}

std::vector<PierRuntimes::KnownLock> locks_of(std::vector<KnownPier> piers) {
  unshare(piers);
  std::vector<PierRuntimes::KnownLock> out;
  for (auto& k : piers) out.push_back(std::move(k.lock));
  return out;
}

// Whether the own lock of a folder that `own` does not take names pid: one that the process names,
// or that of a pier this program knows. That runtime holds that pier, whatever its arguments lead
// to now.
template <class Own>
bool held_elsewhere(const std::vector<std::string>& argv, pid_t pid, const Own& own,
                    const std::vector<PierRuntimes::KnownLock>& known) {
  auto names_pid = [&](const std::string& pier) {
    return folder_lock_names(pier, pid) && !own(fs::folder_id(std::string(path::without_trailing_slashes(pier))));
  };
  if (any_named_path(argv, pid, names_pid)) return true;
  for (const auto& k : known)
    if ((k.holder == pid || urb_lock_says(k.lock_pid, k.lock_written, pid)) && !own(k.id)) return true;
  return false;
}

// Reads the other known piers' locks into `t`, and tells whether `t`'s own lock files are still its
// own (vere, urb): one that another known pier's lock leads to as well (a link there to this one,
// or the same file under records of two folders) is no pier's own.
std::pair<bool, bool> read_known_locks(const PierRuntimes& t) {
  std::vector<KnownPier> others = known_locks();
  std::erase_if(others, [&](const KnownPier& k) { return k.lock.id == t.id; });
  KnownPier self;
  self.lock.id = t.id;
  self.vere_file = t.vere_file;
  self.urb_file = t.urb_file;
  others.push_back(self);
  unshare(others);
  const std::pair<bool, bool> still_own{others.back().vere_file.has_value(), others.back().urb_file.has_value()};
  others.pop_back();
  t.known.emplace();
  for (auto& k : others) t.known->push_back(std::move(k.lock));
  return still_own;
}

const std::vector<PierRuntimes::KnownLock>& known_of(const PierRuntimes& t) {
  if (!t.known) (void)read_known_locks(t);
  return *t.known;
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

bool held_by_another_pier(const std::vector<std::string>& argv, pid_t pid, const PierRuntimes& t) {
  return held_elsewhere(argv, pid, [&](const fs::FolderId& id) { return id == t.id; }, known_of(t));
}

}  // namespace

bool started_by(uint64_t pid, const struct timespec& written) {
  if (!signallable_pid(pid)) return false;
  auto start = start_on_wall_clock(static_cast<pid_t>(pid));
  if (!start) return false;
  struct timespec latest = written;
  latest.tv_sec += kLockClockMargin.count();
  return before_or_at(*start, latest);
}

std::optional<pid_t> lock_holder(const std::string& file) { return examine_vere_lock(file).holder; }

std::optional<pid_t> vere_lock_holder(std::string_view pier_path) {
  return lock_holder(path::join(pier_path, kVereLock));
}

std::optional<fs::FolderId> folder_locked_by(const std::string& pier_path, pid_t pid) {
  if (pid <= 0) return std::nullopt;
  Fd dir = fs::open_folder(pier_path);
  if (!dir.valid()) return std::nullopt;
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0) return std::nullopt;
  // Through the open folder itself, whatever is put at its path meanwhile.
  const std::string at = "/proc/self/fd/" + std::to_string(dir.get());
  if (!folder_lock_names(at, pid)) return std::nullopt;
  return fs::FolderId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), {}};
}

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
  if (path::file_name(lock_file) == kVereLock) return lock_holder(lock_file).has_value();
  auto lock = read_lock_text(lock_file);
  return lock && urb_lock_holds(lock->pid, lock->written, target);
}

bool pier_lock_names_runtime(std::string_view pier, std::string_view binary_path) {
  const PierRuntimes target = pier_runtimes(pier, binary_path);
  if (target.pier.empty()) return false;
  if (target.vere_holder && is_pier_runtime(static_cast<uint64_t>(*target.vere_holder), target)) return true;
  // The `.urb/lock` that pier_runtimes read.
  return target.lock_pid && urb_lock_holds(*target.lock_pid, target.lock_written, target);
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
  const VereLock vere = examine_vere_lock(path::join(t.pier, kVereLock));
  t.vere_holder = vere.holder;
  t.own_vere = vere.own;
  t.vere_file = vere.file;
  if (auto lock = read_lock_text(path::join(t.pier, ".urb/lock"))) {
    t.lock_pid = lock->pid;
    t.lock_written = lock->written;
    t.own_urb = lock->own;
    t.urb_file = lock->file;
  }
  // Whether a lock file is the pier's own needs the other piers' only where it would name a process.
  if ((t.own_vere && t.vere_holder) || (t.own_urb && t.lock_pid && is_live(*t.lock_pid))) {
    const auto [vere_own, urb_own] = read_known_locks(t);
    t.own_vere = t.own_vere && vere_own;
    t.own_urb = t.own_urb && urb_own;
  }
  return t;
}

bool is_pier_runtime(uint64_t pid, const PierRuntimes& t) {
  if (!signallable_pid(pid) || t.pier.empty()) return false;
  auto p = static_cast<pid_t>(pid);
  if (p == ::getpid()) return false;
  // The kernel's answer first: what holds the pier's own `.vere.lock` is its runtime.
  if (t.own_vere && t.vere_holder && *t.vere_holder == p) return is_live(pid);
  std::vector<std::string> argv = cmdline_of(p);
  if (argv.empty()) return false;
  // Past the kernel's answer only a runtime program is one; the cheap test first, so that a scan
  // of /proc resolves paths only for runtime programs.
  if (!is_runtime_program(argv, p, program_marks(t))) return false;
  // The runtime that holds the pier wrote its own pid into the pier's lock, after it started.
  const bool locked_here = urb_lock_names(t, p);
  const bool names = names_pier(argv, p, t);
  if (locked_here && names) return !is_zombie(p);
  // A runtime program that the lock names is the pier's wherever its arguments lead now; one that
  // names the pier but holds another pier by that pier's own lock is not this pier's.
  if (!names && !locked_here) return false;
  if (held_by_another_pier(argv, p, t)) return false;
  return !is_zombie(p);
}

PierLock pier_lock(const PierRuntimes& t) {
  if (t.pier.empty() || !t.vere_holder) return {};
  const pid_t holder = *t.vere_holder;
  if (holder == 0) return {LockHold::Unnamed, 0};
  if (is_pier_runtime(static_cast<uint64_t>(holder), t)) return {LockHold::Runtime, holder};
  // Through a file it shares with another pier, by a process that is not this pier's runtime.
  if (!t.own_vere && is_live(static_cast<uint64_t>(holder))) return {LockHold::Elsewhere, holder};
  return {};
}

PierLock pier_lock(std::string_view pier, std::string_view binary_path) {
  return pier_lock(pier_runtimes(pier, binary_path));
}

std::optional<bool> says_running(const PierLock& lock) {
  switch (lock.hold) {
    case LockHold::Runtime:
    case LockHold::Unnamed:
      return true;
    case LockHold::Elsewhere:
      return false;
    case LockHold::Free:
      break;
  }
  return std::nullopt;
}

std::string unnamed_holder_text(std::string_view pier) {
  return "Could not stop the ship at " + std::string(pier) +
         ": a process that hollin cannot name or signal holds its pier's lock";
}

std::string held_elsewhere_text(std::string_view pier, pid_t pid) {
  return "The pier at " + std::string(pier) + " is not running: another pier's runtime (process " +
         std::to_string(pid) + ") holds its lock";
}

Status check_lock_usable(const PierLock& lock, std::string_view pier) {
  switch (lock.hold) {
    case LockHold::Unnamed:
      return Err(unnamed_holder_text(pier));
    case LockHold::Elsewhere:
      return Err(held_elsewhere_text(pier, lock.pid));
    case LockHold::Free:
    case LockHold::Runtime:
      break;
  }
  return ok();
}

Status check_lock_usable(std::string_view pier, std::string_view binary_path) {
  return check_lock_usable(pier_lock(pier, binary_path), pier);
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
  const Marks m{marks.binary_paths, files};
  const std::vector<PierRuntimes::KnownLock> known = locks_of(known_locks());
  // Only a folder that is there is one of the listed ones; a path still to be made is not.
  auto listed = [&](const fs::FolderId& id) { return id.rest.empty() && folders.count({id.dev, id.ino}) != 0; };
  // What the folders' locks name runs there, wherever its arguments lead now: the first answer.
  std::vector<pid_t> out;
  auto add = [&](pid_t pid) {
    if (std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(pid);
  };
  const pid_t self = ::getpid();
  for (const auto& folder : marks.folder_paths) {
    // A shared lock file's holder is found below only when it names one of the folders.
    if (auto vere = examine_vere_lock(path::join(folder, kVereLock));
        vere.own && vere.holder && *vere.holder > 0 && *vere.holder != self && is_live(static_cast<uint64_t>(*vere.holder)))
      add(*vere.holder);
    // What the folder's own `.urb/lock` names: a runtime program, as is_pier_runtime takes it, or,
    // since nothing here is signalled and a delete would rather refuse, any process that names one
    // of the folders.
    auto lock = read_lock_text(path::join(folder, ".urb/lock"));
    // started_by holds only for a pid that can be signalled.
    if (!lock || !lock->own || !started_by(lock->pid, lock->written)) continue;
    const auto pid = static_cast<pid_t>(lock->pid);
    std::vector<std::string> argv = pid == self ? std::vector<std::string>{} : cmdline_of(pid);
    if (argv.empty() || is_zombie(pid)) continue;
    if (names_folder(argv, pid, listed) ||
        (is_runtime_program(argv, pid, m) && !held_elsewhere(argv, pid, listed, known)))
      add(pid);
  }
  if (!each_pid([&](pid_t pid) {
        if (pid == self) return;
        std::vector<std::string> argv = cmdline_of(pid);
        if (argv.empty() || !is_runtime_program(argv, pid, m) || !names_folder(argv, pid, listed)) return;
        // One that another folder's lock names is that folder's runtime.
        if (held_elsewhere(argv, pid, listed, known)) return;
        if (!is_zombie(pid)) add(pid);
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
