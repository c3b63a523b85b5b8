#include "platform/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/fs.h"
#include "platform/numbers.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace hollin::instance {
namespace {

constexpr size_t kMaxRequest = 5 + kMaxStartupId + 1;  // "show " + id + "\n"
constexpr size_t kMaxAnswer = 16;
// A connection that sends no whole request within this is dropped.
constexpr auto kRequestWait = std::chrono::seconds(1);
// Connections of the same user waited on at once, at most; the oldest makes room for a new one.
constexpr size_t kMostUnread = 64;

std::string lock_path(const std::string& folder) { return path::join(folder, kLockFile); }

// The socket's address: its path, or where that is longer than an address holds, the same file
// reached through the folder's descriptor (`dir` keeps that open).
Result<sockaddr_un> socket_address(const std::string& folder, Fd& dir) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path::join(folder, kSocketFile);
  if (p.size() >= sizeof addr.sun_path) {
    dir = Fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return Err(last_os_error());
    p = "/proc/self/fd/" + std::to_string(dir.get()) + "/" + kSocketFile;
  }
  p.copy(addr.sun_path, sizeof addr.sun_path - 1);
  return addr;
}

std::optional<ucred> peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

// Reads up to a line end, at most `max` bytes, until `deadline`: the line without its end, or
// none (nothing whole came, or the peer closed first).
std::optional<std::string> read_line(int fd, size_t max, std::chrono::steady_clock::time_point deadline) {
  std::string got;
  for (;;) {
    if (auto end = got.find('\n'); end != std::string::npos) return got.substr(0, end);
    if (got.size() >= max) return std::nullopt;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[kMaxRequest];
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, max - got.size()), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    got.append(buf, static_cast<size_t>(n));
  }
}

void send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

const char* answer_text(Answer a) {
  switch (a) {
    case Answer::Shown:
      return "shown";
    case Answer::Starting:
      return "starting";
    case Answer::Closing:
      return "closing";
  }
  return "shown";
}

// A connection whose request has not come in whole yet.
struct Unread {
  Fd conn;
  std::string got;
  std::chrono::steady_clock::time_point by;
};

// Takes what `u` has sent: whether it is still to be waited for. A whole request goes to
// `on_request`; a connection that sends more than a request or closes first is dropped.
bool read_request(Unread& u, const std::function<void(std::shared_ptr<ShowRequest>)>& on_request) {
  char buf[kMaxRequest];
  for (;;) {
    ssize_t n = ::recv(u.conn.get(), buf, std::min(sizeof buf, kMaxRequest - u.got.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    u.got.append(buf, static_cast<size_t>(n));
    if (auto end = u.got.find('\n'); end != std::string::npos) {
      std::string line = u.got.substr(0, end);
      std::string id = line.rfind("show ", 0) == 0 ? line.substr(5) : "";
      if (line == "show" || fit_startup_id(id)) on_request(std::make_shared<ShowRequest>(std::move(u.conn), std::move(id)));
      return false;
    }
    if (u.got.size() >= kMaxRequest) return false;
  }
}

// Takes the connections waiting at the listening socket. Only the user who runs this program may
// have its window shown; the folder's mode keeps others out as well, but the kernel's word on the
// peer is what counts.
void accept_all(int fd, std::vector<Unread>& unread) {
  for (;;) {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      // Out of descriptors or memory: room comes back.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return;
    }
    Fd owned(conn);
    auto peer = peer_of(conn);
    if (!peer || peer->uid != ::geteuid()) continue;
    // Room for the newest: a start that asks now is never kept out by older connections.
    if (unread.size() >= kMostUnread) unread.erase(unread.begin());
    unread.push_back({std::move(owned), {}, std::chrono::steady_clock::now() + kRequestWait});
  }
}

// The listener's thread: every connection is waited on at once, so one that sends nothing
// delays no other.
void serve_requests(int fd, const std::function<void(std::shared_ptr<ShowRequest>)>& on_request) {
  std::vector<Unread> unread;
  std::vector<pollfd> polled;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(unread, [&](const Unread& u) { return u.by <= now; });
    polled.assign(1, pollfd{fd, POLLIN, 0});
    int wait = -1;
    for (const auto& u : unread) {
      polled.push_back({u.conn.get(), POLLIN, 0});
      auto left = std::chrono::ceil<std::chrono::milliseconds>(u.by - now).count();
      wait = wait < 0 ? static_cast<int>(left) : std::min(wait, static_cast<int>(left));
    }
    int r = ::poll(polled.data(), polled.size(), wait);
    if (r < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (polled[0].revents & (POLLERR | POLLNVAL)) return;
    // Read before accepting: `polled` follows `unread` as it is now.
    std::vector<Unread> still;
    for (size_t i = 0; i < unread.size(); ++i)
      if (polled[i + 1].revents == 0 || read_request(unread[i], on_request)) still.push_back(std::move(unread[i]));
    unread = std::move(still);
    if (polled[0].revents & POLLIN) accept_all(fd, unread);
  }
}

}  // namespace

bool fit_startup_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxStartupId) return false;
  for (char c : id)
    if (c <= ' ' || c > '~') return false;
  return true;
}

Result<std::optional<Hold>> try_take(const std::string& folder) {
  if (auto made = fs::create_dir_all(folder, 0700); !made) return Err(folder + ": " + made.error());
  std::string file = lock_path(folder);
  // Read-only is enough for a lock, and also works where the folder cannot be written.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd.valid()) return Err(file + ": " + last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err(file + ": " + last_os_error());
  if (!S_ISREG(st.st_mode)) return Err(file + " is not a regular file");
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<Hold>();
    return Err(file + ": " + last_os_error());
  }
  if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd.get(), 0600);
  return std::optional<Hold>(Hold(folder, std::move(fd)));
}

std::optional<Hold> take_handed(const std::string& folder) {
  const char* named = std::getenv(kHandedHoldVariable);
  std::string text = named != nullptr ? named : "";
  ::unsetenv(kHandedHoldVariable);
  auto number = parse_u32(text);
  if (!number || *number < 3 || *number > 0x7fffffff) return std::nullopt;
  int fd = static_cast<int>(*number);
  struct stat held {}, file {};
  if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) return std::nullopt;
  if (::lstat(lock_path(folder).c_str(), &file) != 0 || held.st_dev != file.st_dev || held.st_ino != file.st_ino)
    return std::nullopt;
  // Our own lock file from here on: kept as the hold when this description holds the lock (taking
  // it again changes nothing then), closed when it does not.
  Fd owned(fd);
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return std::nullopt;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR) return std::nullopt;
  return Hold(folder, std::move(owned));
}

std::string hand_over(const Hold& hold) {
  // A child that another thread starts between this and the exec still gets no copy of the hold.
  keep_from_children(hold.fd());
  (void)::fcntl(hold.fd(), F_SETFD, 0);
  return std::string(kHandedHoldVariable) + "=" + std::to_string(hold.fd());
}

void take_back(const Hold& hold) { (void)::fcntl(hold.fd(), F_SETFD, FD_CLOEXEC); }

std::optional<pid_t> holder_of(const std::string& folder) {
  struct stat st {};
  if (::lstat(lock_path(folder).c_str(), &st) != 0) return std::nullopt;
  std::ifstream locks("/proc/locks");
  std::string line;
  // "1: FLOCK  ADVISORY  WRITE 1234 08:02:131 0 EOF"; a waiter's line has "->" after the number.
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string number, kind, mode, access, pid, id;
    in >> number >> kind;
    if (kind == "->") continue;
    in >> mode >> access >> pid >> id;
    if (kind != "FLOCK" || access != "WRITE") continue;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    if (std::sscanf(id.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
    if (maj != major(st.st_dev) || min != minor(st.st_dev) || ino != st.st_ino) continue;
    auto p = parse_u32(pid);
    if (p && *p > 0 && *p <= 0x7fffffff) return static_cast<pid_t>(*p);
  }
  return std::nullopt;
}

void ShowRequest::answer(Answer a) {
  if (!conn_.valid()) return;
  send_all(conn_.get(), std::string(answer_text(a)) + "\n");
  conn_.reset();
}

Status listen(const Hold& hold, std::function<void(std::shared_ptr<ShowRequest>)> on_request) {
  Fd dir;
  auto addr = socket_address(hold.folder(), dir);
  if (!addr.ok()) return std::move(addr).take_error();
  // Whoever made the file before is gone: the lock says so.
  (void)::unlink(addr->sun_path);
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return Err(last_os_error());
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return Err(last_os_error());
  (void)::chmod(addr->sun_path, 0600);
  if (::listen(sock.get(), 16) != 0) return Err(last_os_error());
  try {
    std::thread([fd = sock.get(), on_request = std::move(on_request)] {
      serve_requests(fd, on_request);
    }).detach();
  } catch (const std::system_error& e) {
    return Err(std::string("no thread for the window requests: ") + e.what());
  }
  (void)sock.release();  // the thread's for the whole run
  return ok();
}

Asked ask_to_show(const std::string& folder, const std::string& startup_id,
                  std::chrono::steady_clock::time_point deadline) {
  Asked asked;
  Fd dir;
  auto addr = socket_address(folder, dir);
  if (!addr.ok()) return asked;
  // Not blocking: a stopped holder whose queue is full must not stop this start too.
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return asked;
  int rc;
  do {
    rc = ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return asked;
  // A listener of another user is not ours to ask.
  auto peer = peer_of(sock.get());
  if (!peer || peer->uid != ::geteuid()) return asked;
  asked.peer = peer->pid;
  std::string request = "show";
  if (fit_startup_id(startup_id)) request += " " + startup_id;
  send_all(sock.get(), request + "\n");
  // A holder that stops, hangs or is replaced by its restart answers nothing; only a read that
  // runs into the deadline counts as silence.
  auto line = read_line(sock.get(), kMaxAnswer, deadline);
  if (!line) {
    if (std::chrono::steady_clock::now() >= deadline) asked.kind = Asked::Silent;
    return asked;
  }
  for (Answer a : {Answer::Shown, Answer::Starting, Answer::Closing})
    if (*line == answer_text(a)) {
      asked.kind = Asked::Answered;
      asked.answer = a;
    }
  return asked;
}

}  // namespace hollin::instance
