#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "platform/os_error.h"

extern "C" {
extern char** environ;
}

namespace hollin {
namespace {

int pidfd_open_(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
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

Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  if (argv.empty()) return Err(os_error_text(EINVAL));
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos) return Err("nul byte found in provided data");

  // Argument and environment vectors are complete before the spawn.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<std::string> env_store;
  std::set<std::string> overridden(opts.env_remove.begin(), opts.env_remove.end());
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

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int i = 0; i < 3; ++i)
    if (child_ends[i].valid()) posix_spawn_file_actions_adddup2(&fa, child_ends[i].get(), i);
  // A dup2 onto the same number clears close-on-exec in the child only.
  for (int fd : opts.inherit_fds) posix_spawn_file_actions_adddup2(&fa, fd, fd);
  if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (opts.own_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Err(os_error_text(rc));

  child.pid_ = pid;
  // We are the only reaper of this pid, so it cannot be reused before the pidfd exists.
  child.pidfd_.reset(pidfd_open_(pid));
  if (opts.file_size_limit) {
    // posix_spawn cannot set a limit; the child has only just been started, and everything it
    // starts from now on inherits the limit. A child that cannot be limited is not let run.
    rlimit limit{static_cast<rlim_t>(*opts.file_size_limit), static_cast<rlim_t>(*opts.file_size_limit)};
    if (::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) != 0) {
      std::string e = last_os_error();
      (void)child.kill();
      (void)child.wait();
      return Err(e);
    }
  }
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
