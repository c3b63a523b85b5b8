#include "commands/ships/ship_stop.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "commands/channels/click_stop.h"
#include "commands/channels/conn.h"
#include "commands/maintenance/memory_helpers.h"
#include "platform/kill_helpers.h"
#include "commands/maintenance/ship_stats.h"
#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/procs.h"
#include "platform/process.h"
#include "platform/unicode.h"
#include "commands/ships/ship_logs.h"

namespace hollin::commands {
namespace {

std::atomic<int64_t> g_reply_limit_ms{10'000};

using Deadline = std::chrono::steady_clock::time_point;

// Waits until fd is ready for `events` or the deadline passes (then ETIMEDOUT).
bool wait_ready(int fd, short events, Deadline deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

Status write_frame(int fd, std::string_view data, Deadline deadline) {
  size_t off = 0;
  while (off < data.size()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return Err(last_os_error());
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Err(last_os_error());
    }
    if (n == 0) return Err(kWriteZero);
    off += static_cast<size_t>(n);
  }
  return ok();
}

// Reads and discards exactly n bytes; false on an error, the end of the stream or the deadline.
bool read_exact(int fd, char* into, uint64_t n, Deadline deadline) {
  char scratch[4096];
  while (n > 0) {
    if (!wait_ready(fd, POLLIN, deadline)) return false;
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, sizeof scratch));
    ssize_t got = ::recv(fd, into ? into : scratch, want, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (got == 0) return false;
    if (into) into += got;
    n -= static_cast<uint64_t>(got);
  }
  return true;
}

Result<Fd> connect_conn_sock(const std::string& socket_path, Deadline deadline) {
  if (socket_path.find('\0') != std::string::npos) return Err(kInteriorNul);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) return Err(kSunPathTooLong);
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Err(last_os_error());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EAGAIN && errno != EINPROGRESS) return Err(last_os_error());
    // A listener with a full backlog: wait for room, within the bound.
    if (!wait_ready(fd.get(), POLLOUT, deadline)) return Err(last_os_error());
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Err(last_os_error());
    if (err != 0) return Err(os_error_text(err));
  }
  return fd;
}

void send_log(const AppHandle& app, const std::string& pier_path, const std::string& line) {
  emit_ship_log(app, pier_path, line);
}

bool lock_names_running_ship(ShipState& state, const std::string& pier_path) {
  // The runtime's own lock, which no ended process holds.
  if (auto said = procs::says_running(procs::pier_lock(pier_path))) return *said;
  if (!state.verify_ship_status(pier_path)) return false;
  // An exited child of ours that nobody has reaped yet still answers signal 0; it is gone all the
  // same.
  auto pid = read_lock_pid(pier_path);
  return !(pid && procs::is_zombie(static_cast<pid_t>(*pid)));
}

// Whether a live runtime of the pier is left, by the process matcher. A process that was just
// sent SIGKILL takes a moment to die, so a live one is looked at again for up to a second.
bool pier_has_live_runtime(const std::string& pier_path, const std::string& binary_path) {
  for (int i = 0;; ++i) {
    auto pids = procs::runtime_pids_of_pier(pier_path, binary_path);
    if (!pids.ok() || pids.value().empty()) return false;
    if (i == 20) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::chrono::milliseconds stop_reply_time_limit() { return std::chrono::milliseconds(g_reply_limit_ms.load()); }
void set_stop_reply_time_limit(std::chrono::milliseconds limit) { g_reply_limit_ms = limit.count(); }

std::string exit_request_frame() {
  std::vector<uint8_t> frame = conn_request_frame(khan_eval_request(kExitThreadText));
  return std::string(frame.begin(), frame.end());
}

Status send_ship_stop_jam(const std::string& pier_path) {
  const Deadline deadline = std::chrono::steady_clock::now() + stop_reply_time_limit();
  auto fd = connect_conn_sock(conn_socket_path(pier_path), deadline);
  if (!fd) return Err("Failed to connect to conn.sock: " + fd.error());
  if (auto w = write_frame(fd->get(), exit_request_frame(), deadline); !w)
    return Err("Failed to write to socket: " + w.error());
  // The request counts as sent once written; the reply, if any, is read and thrown away.
  char header[5];
  if (!read_exact(fd->get(), header, sizeof header, deadline)) return ok();
  uint64_t len = 0;
  for (int i = 0; i < 4; ++i) len |= static_cast<uint64_t>(static_cast<unsigned char>(header[1 + i])) << (8 * i);
  (void)read_exact(fd->get(), nullptr, len, deadline);
  return ok();
}

Status ship_stop_jam(const std::string& pier_path, ShipState& state) {
  HOLLIN_TRY(state.check_runs_here(pier_path));
  return send_ship_stop_jam(pier_path);
}

bool wait_for_ship_exit(ShipState& state, const std::string& pier_path) {
  for (int i = 0; i < 20; ++i) {
    if (!lock_names_running_ship(state, pier_path)) return true;
    sleep_ms(500);
  }
  return false;
}

Status stop_ship_main(const std::string& pier_path, const AppHandle& app, ShipState& state) {
  HOLLIN_TRY(refuse_while_claimed(state, pier_path));
  return stop_ship_internal(pier_path, app, state);
}

Status stop_ship_internal(const std::string& pier_path, const AppHandle& app, ShipState& state) {
  std::optional<ShipInfo> ship = state.find_ship(pier_path);
  // When the text leads to another pier now, every means that goes through the folder would reach
  // that pier: the ship's own child is all there is to end.
  const bool elsewhere = state.runs_elsewhere(pier_path);
  if (elsewhere) send_log(app, pier_path, "[hollin] " + runs_elsewhere_text(pier_path));
  // A pier whose lock another pier's runtime holds through a shared file is not running, and its
  // socket may be that pier's: nothing is sent or signalled through it. One whose holder cannot be
  // named cannot be stopped.
  bool held_elsewhere = false;
  if (ship && !elsewhere) {
    const procs::PierLock held = procs::pier_lock(ship->pierPath, ship->binaryPath);
    if (held.hold == procs::LockHold::Unnamed) return Err(procs::unnamed_holder_text(pier_path));
    if (auto usable = procs::check_lock_usable(held, pier_path); !usable) {
      send_log(app, pier_path, "[hollin] " + usable.error());
      held_elsewhere = true;
    }
  }
  if (ship && !elsewhere && !held_elsewhere) {
    const std::string& pier = ship->pierPath;
    bool exited = false;
    if (auto jam = send_ship_stop_jam(pier); jam) {
      send_log(app, pier_path, "[hollin] Sent shutdown using jam");
      exited = wait_for_ship_exit(state, pier);
      send_log(app, pier_path, exited ? "[hollin] Ship exited after jam shutdown"
                                      : "[hollin] Ship still running after jam shutdown; trying click");
    } else {
      send_log(app, pier_path, "[hollin] Shutdown using jam failed: " + jam.error() + "; trying click");
    }
    if (!exited) {
      if (auto click = stop_ship_click(pier, *app); click) {
        send_log(app, pier_path, "[hollin] Sent shutdown using click");
        exited = wait_for_ship_exit(state, pier);
      } else {
        send_log(app, pier_path, "[hollin] Shutdown using click failed: " + click.error() + "; falling back to PID kill");
      }
    }
    if (!exited) {
      if (ship->pid) {
        // The recorded pid may be stale and since given to another process: only a live runtime
        // of this pier is signalled.
        if (procs::is_runtime_of_pier(*ship->pid, pier, ship->binaryPath)) {
          HOLLIN_TRY(procs::kill_ship_by_pid(*ship->pid));
          send_log(app, pier_path, "[hollin] Force-killed ship process PID " + std::to_string(*ship->pid));
        } else {
          send_log(app, pier_path, "[hollin] PID " + std::to_string(*ship->pid) +
                                       " is no longer a runtime of this ship; not killed");
        }
      } else {
        send_log(app, pier_path, "[hollin] No PID recorded for final force-kill");
      }
    }
  }

  {
    auto running = state.running.lock();
    auto it = std::find_if(running->begin(), running->end(),
                           [&](const RunningProcess& p) { return p.pierPath == pier_path; });
    if (it != running->end()) {
      RunningProcess proc = std::move(*it);
      running->erase(it);
      auto st = proc.child.try_wait();
      if (!st) return Err("Failed to inspect process state: " + st.error());
      if (!st.value()) {
        // Through the child's own handle: it cannot hit a reused pid.
        if (auto k = proc.child.kill(); !k)
          return Err("Failed to kill process " + std::to_string(proc.child.pid()) + ": " + k.error());
        (void)proc.child.wait();
      }
    }
  }

  // Never report a ship as stopped while its runtime still runs (one this program did not start,
  // with no pid to kill, that ignored both requests): the record keeps saying what is true.
  if (ship && !elsewhere && pier_has_live_runtime(pier_path, ship->binaryPath))
    return Err("Ship at " + pier_path + " is still running after every stop attempt");

  state.drop_stdin_senders(pier_path);
  {
    auto ships = state.ships.lock();
    for (auto& s : *ships) {
      if (s.pierPath != pier_path) continue;
      s.status = "stopped";
      s.pid.reset();
      s.url.clear();
      s.loopbackPort.reset();
      s.connPort.reset();
      break;
    }
  }
  (void)state.save();
  (void)refresh_ship_size(app, state, pier_path);
  return ok();
}

}  // namespace hollin::commands
