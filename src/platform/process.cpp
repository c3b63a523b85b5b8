#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "platform/os_error.h"

extern "C" {
extern char** environ;
}

namespace hollin {
namespace {

int pidfd_send_signal_(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

ExitStatus from_wait_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
    s.core_dumped = WCOREDUMP(st);
  }
  return s;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    default: return nullptr;
  }
}

}  // namespace

std::string ExitStatus::text() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) {
    std::string t = "signal: " + std::to_string(*signal);
    if (const char* n = signal_name(*signal)) t += std::string(" (") + n + ")";
    if (core_dumped) t += " (core dumped)";
    return t;
  }
  return "unknown status";
}

Child::~Child() = default;
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      status_(std::move(o.status_)) {}
Child& Child::operator=(Child&& o) noexcept {
  pid_ = std::exchange(o.pid_, -1);
  pidfd_ = std::move(o.pidfd_);
  in_ = std::move(o.in_);
  out_ = std::move(o.out_);
  err_ = std::move(o.err_);
  status_ = std::move(o.status_);
  return *this;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return std::optional<ExitStatus>(*status_);
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Err(last_os_error());
  if (r == 0) return std::optional<ExitStatus>();
  status_ = from_wait_status(st);
  pidfd_.reset();
  return std::optional<ExitStatus>(*status_);
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  in_.reset();  // a child waiting on its input must see the end of it
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Err(last_os_error());
  status_ = from_wait_status(st);
  pidfd_.reset();
  return *status_;
}

Status Child::signal(int sig) {
  if (status_ || !pidfd_.valid()) return Err(os_error_text(ESRCH));
  if (pidfd_send_signal_(pidfd_.get(), sig) < 0) return Err(last_os_error());
  return ok();
}

Status Child::kill() { return signal(SIGKILL); }

Status Child::kill_group() {
  if (status_ || pid_ <= 1) return Err(os_error_text(ESRCH));
  if (::kill(-pid_, SIGKILL) < 0) return Err(last_os_error());
  return ok();
}

namespace {

// The soft limit of open files the program was started with, once it has raised its own (0: not
// raised, children inherit the program's).
std::atomic<rlim_t> g_started_files_soft{0};

// A descriptor that no child may have even while it is let through an exec of the program's own.
std::atomic<int> g_kept_from_children{-1};
// Set before any thread starts, read only after.
std::vector<std::string> g_variables_kept_from_children;

// Everything a new child does before its program runs, made ready by the parent. The child runs
// in the parent's memory until its exec (CLONE_VM | CLONE_VFORK, as posix_spawn does), with
// every signal blocked, and makes system calls only: nothing that allocates, takes a lock or
// could run a handler of the parent's.
struct ChildPlan {
  const char* const* programs;  // the paths to try in turn: the search of PATH is done beforehand
  size_t n_programs;
  char* const* argv;
  char* const* envp;
  int stdio[3];  // put at 0, 1 and 2; -1: left as it is
  const int* inherit;  // kept open across the exec under their own numbers
  size_t n_inherit;
  int kept_from_child;  // closed on the exec whatever its flag says; -1: none
  const char* cwd;  // null: the parent's
  bool own_group;
  bool limit_files;
  rlimit files;
  bool limit_size;
  rlimit size;
  volatile int error;  // set by the child when it fails before its program runs
};

// The kernel's own form of a signal action, for rt_sigaction(2) made directly.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};
constexpr long kKernelSigsetSize = 8;
constexpr int kLastSignal = 64;
// close_range(2)'s flag to mark the range close-on-exec rather than close it (Linux 5.11).
constexpr unsigned kCloseRangeCloexec = 1U << 2;
// Where close_range is missing, how far the descriptors are marked one by one.
constexpr rlim_t kMaxMarkedOneByOne = 1 << 20;

__attribute__((no_sanitize("address", "undefined"))) int child_main(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  // A handler of the parent would run in the parent's memory: each becomes the default. An
  // ignored signal stays ignored, as an exec keeps it, but SIGPIPE, which the program ignores,
  // gets its default back.
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction now{};
    if (::syscall(SYS_rt_sigaction, sig, nullptr, &now, kKernelSigsetSize) != 0) continue;
    if (now.handler == SIG_DFL || (now.handler == SIG_IGN && sig != SIGPIPE)) continue;
    KernelSigaction dfl{};
    dfl.handler = SIG_DFL;
    (void)::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, kKernelSigsetSize);
  }
  int err = 0;
  if (plan->own_group && ::syscall(SYS_setpgid, 0, 0) != 0) goto failed;
  for (int i = 0; i < 3; ++i) {
    const int from = plan->stdio[i];
    if (from < 0) continue;
    // A descriptor already at its place only loses its close-on-exec.
    if (from == i ? ::syscall(SYS_fcntl, i, F_SETFD, 0) != 0 : ::syscall(SYS_dup3, from, i, 0) < 0) goto failed;
  }
  // Libraries open files without close-on-exec: every descriptor above the standard streams is
  // closed on the exec, then the named ones are let through. The table is the child's own copy.
  if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) != 0) {
    if (errno != EINVAL && errno != ENOSYS) goto failed;
    // A kernel before 5.11: each descriptor the limit allows, one by one.
    rlimit open_files{};
    if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &open_files) != 0) goto failed;
    const rlim_t last = std::min<rlim_t>(open_files.rlim_cur, kMaxMarkedOneByOne);
    for (rlim_t fd = 3; fd < last; ++fd) (void)::syscall(SYS_fcntl, static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  for (size_t i = 0; i < plan->n_inherit; ++i)
    if (plan->inherit[i] != plan->kept_from_child && ::syscall(SYS_fcntl, plan->inherit[i], F_SETFD, 0) != 0)
      goto failed;
  if (plan->cwd != nullptr && ::syscall(SYS_chdir, plan->cwd) != 0) goto failed;
  if (plan->limit_files && ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &plan->files, nullptr) != 0) goto failed;
  if (plan->limit_size && ::syscall(SYS_prlimit64, 0, RLIMIT_FSIZE, &plan->size, nullptr) != 0) goto failed;
  {
    const uint64_t none = 0;
    (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kKernelSigsetSize);
  }
  {
    // As execvp searches: a program found but not runnable ends the search, one that is not
    // there goes on to the next folder; denied anywhere is what is told when none ran.
    bool denied = false;
    err = ENOENT;
    for (size_t i = 0; i < plan->n_programs; ++i) {
      (void)::syscall(SYS_execve, plan->programs[i], plan->argv, plan->envp);
      err = errno;
      if (err == EACCES) {
        denied = true;
        continue;
      }
      if (err != ENOENT && err != ESTALE && err != ENOTDIR && err != ENODEV && err != ETIMEDOUT) break;
    }
    if (denied && (err == ENOENT || err == ESTALE || err == ENOTDIR || err == ENODEV || err == ETIMEDOUT))
      err = EACCES;
    plan->error = err;
    // Not _exit: the sanitizers' _exit would check the parent's memory for leaks here.
    (void)::syscall(SYS_exit_group, 127);
  }
failed:
  plan->error = errno;
  (void)::syscall(SYS_exit_group, 127);
  return 127;
}

// Where the child's program may be, in the order execvp tries them.
std::vector<std::string> program_paths(const std::string& file) {
  if (file.find('/') != std::string::npos) return {file};
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t colon = folders.find(':', start);
    std::string_view dir = folders.substr(start, colon == std::string_view::npos ? colon : colon - start);
    out.push_back(dir.empty() ? file : std::string(dir) + "/" + file);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

constexpr size_t kChildStack = 64 * 1024;

// Starts the child of `plan`: its pid and its pidfd, or the OS error text.
Result<std::pair<pid_t, Fd>> start_child(ChildPlan& plan) {
  // No handler may run in the child while it shares this memory: everything is blocked from here
  // until the exec (the child sets its own mask just before it).
  uint64_t all = ~uint64_t{0}, old = 0;
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, kKernelSigsetSize) != 0) return Err(last_os_error());
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  int pidfd = -1;
  pid_t pid = -1;
  int clone_error = 0;
  if (stack == MAP_FAILED) {
    clone_error = errno;
  } else {
    // The pidfd comes with the child, so there is never a child without one (out of descriptors,
    // no child is started).
    pid = ::clone(child_main, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD,
                  &plan, &pidfd);
    clone_error = errno;
    ::munmap(stack, kChildStack);
  }
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, kKernelSigsetSize);
  if (pid < 0) return Err(os_error_text(clone_error));
  Fd owned(pidfd);
  if (plan.error != 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return Err(os_error_text(plan.error));
  }
  return std::make_pair(pid, std::move(owned));
}

}  // namespace

Status raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Err(last_os_error());
  // Raised again after a failed exec: the limit the program was started with stays the first one.
  const rlim_t started = g_started_files_soft.load() != 0 ? g_started_files_soft.load() : lim.rlim_cur;
  if (lim.rlim_cur >= lim.rlim_max) return ok();
  rlimit raised{lim.rlim_max, lim.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return Err(last_os_error());
  g_started_files_soft = started;
  return ok();
}

void keep_from_children(int fd) { g_kept_from_children = fd; }

void keep_variable_from_children(std::string name) { g_variables_kept_from_children.push_back(std::move(name)); }

bool kept_from_children(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  return std::find(g_variables_kept_from_children.begin(), g_variables_kept_from_children.end(), name) !=
         g_variables_kept_from_children.end();
}

void restore_started_descriptor_limit() {
  const rlim_t started = g_started_files_soft.load();
  rlimit lim{};
  if (started == 0 || ::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  lim.rlim_cur = started;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  if (argv.empty()) return Err(os_error_text(EINVAL));
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos) return Err("nul byte found in provided data");
  if (argv[0].empty()) return Err(os_error_text(ENOENT));

  // Argument and environment vectors are complete before the spawn.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<std::string> env_store;
  std::set<std::string> overridden(opts.env_remove.begin(), opts.env_remove.end());
  overridden.insert(g_variables_kept_from_children.begin(), g_variables_kept_from_children.end());
  for (const auto& [k, v] : opts.env_set) overridden.insert(k);
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string key(kv.substr(0, eq));
    if (!overridden.count(key)) env_store.emplace_back(kv);
  }
  for (const auto& [k, v] : opts.env_set) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::vector<std::string> programs = program_paths(argv[0]);
  std::vector<const char*> program_ptrs;
  for (const auto& p : programs) program_ptrs.push_back(p.c_str());

  Child child;
  Fd child_ends[3];
  Stdio kinds[3] = {opts.in, opts.out, opts.err};
  const int given[3] = {opts.in_fd, opts.out_fd, opts.err_fd};
  Fd* parent_ends[3] = {&child.in_, &child.out_, &child.err_};
  for (int i = 0; i < 3; ++i) {
    if (kinds[i] == Stdio::Use) {
      if (given[i] < 0) return Err(os_error_text(EBADF));
      // A copy of the caller's descriptor, so the caller's own is never closed here.
      int fd = ::fcntl(given[i], F_DUPFD_CLOEXEC, 3);
      if (fd < 0) return Err(last_os_error());
      child_ends[i].reset(fd);
      continue;
    }
    if (kinds[i] == Stdio::Pipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) < 0) return Err(last_os_error());
      // stdin: the child reads p[0]; stdout/stderr: the child writes p[1].
      if (i == 0) {
        child_ends[i].reset(p[0]);
        parent_ends[i]->reset(p[1]);
      } else {
        child_ends[i].reset(p[1]);
        parent_ends[i]->reset(p[0]);
      }
    } else if (kinds[i] == Stdio::Null) {
      int fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return Err(last_os_error());
      child_ends[i].reset(fd);
    }
  }

  ChildPlan plan{};
  plan.programs = program_ptrs.data();
  plan.n_programs = program_ptrs.size();
  plan.argv = args.data();
  plan.envp = envp.data();
  for (int i = 0; i < 3; ++i) plan.stdio[i] = child_ends[i].valid() ? child_ends[i].get() : -1;
  plan.inherit = opts.inherit_fds.data();
  plan.n_inherit = opts.inherit_fds.size();
  plan.kept_from_child = g_kept_from_children.load();
  plan.cwd = opts.cwd ? opts.cwd->c_str() : nullptr;
  plan.own_group = opts.own_process_group;
  if (const rlim_t started = g_started_files_soft.load(); started != 0) {
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return Err(last_os_error());
    plan.limit_files = true;
    plan.files = {std::min(started, now.rlim_max), now.rlim_max};
  }
  if (opts.file_size_limit) {
    plan.limit_size = true;
    plan.size = {static_cast<rlim_t>(*opts.file_size_limit), static_cast<rlim_t>(*opts.file_size_limit)};
  }

  auto started = start_child(plan);
  if (!started) return std::move(started).take_error();
  child.pid_ = started->first;
  child.pidfd_ = std::move(started->second);
  return child;
}

Result<std::string> read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_os_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status write_all(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_os_error());
    }
    if (n == 0) return Err(kWriteZero);
    off += static_cast<size_t>(n);
  }
  return ok();
}

Result<Output> run_capture(const std::vector<std::string>& argv, const RunOptions& opts) {
  SpawnOptions so;
  so.in = opts.input ? Stdio::Pipe : Stdio::Null;
  so.out = Stdio::Pipe;
  so.err = Stdio::Pipe;
  so.cwd = opts.cwd;
  so.env_set = opts.env_set;
  so.env_remove = opts.env_remove;
  so.own_process_group = opts.own_process_group;
  so.file_size_limit = opts.file_size_limit;
  auto spawned = spawn(argv, so);
  if (!spawned) return std::move(spawned).take_error();
  Child child = std::move(spawned.value());

  std::thread feeder;
  if (opts.input) {
    Fd in = child.take_stdin();
    feeder = std::thread([fd = std::move(in), data = *opts.input]() mutable {
      (void)write_all(fd.get(), data);
      fd.reset();
    });
  }

  Fd out = child.take_stdout(), err = child.take_stderr();
  Output result;
  bool timed_out = false, too_much = false;
  auto deadline = opts.timeout ? std::chrono::steady_clock::now() + *opts.timeout
                               : std::chrono::steady_clock::time_point::max();
  std::string* sinks[2] = {&result.out, &result.err};
  Fd* fds[2] = {&out, &err};
  while (out.valid() || err.valid()) {
    pollfd pfds[2];
    int n = 0;
    int map[2];
    for (int i = 0; i < 2; ++i)
      if (fds[i]->valid()) {
        pfds[n] = {fds[i]->get(), POLLIN, 0};
        map[n++] = i;
      }
    int wait_ms = -1;
    if (opts.timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 1000));
    }
    int r = ::poll(pfds, n, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      if (!(pfds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = ::read(pfds[k].fd, buf, sizeof buf);
      if (got > 0) {
        if (result.out.size() + result.err.size() + static_cast<size_t>(got) > opts.max_output) {
          too_much = true;
          break;
        }
        sinks[map[k]]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[map[k]]->reset();
      }
    }
    if (too_much) break;
  }
  if (timed_out || too_much) {
    if (opts.own_process_group) (void)child.kill_group();
    (void)child.kill();
    (void)child.wait();
    if (feeder.joinable()) feeder.join();
    if (too_much) return Err(too_much_output_text(opts.max_output));
    return Err("timed out after " + std::to_string(opts.timeout->count() / 1000) + " s");
  }
  auto st = child.wait();
  if (feeder.joinable()) feeder.join();
  if (!st) return std::move(st).take_error();
  result.status = st.value();
  return result;
}

std::string too_much_output_text(size_t max_output) {
  return "printed more than " + std::to_string(max_output) + " bytes";
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace hollin
