/*
 * Sends one noun to a ship over a Unix socket and decodes the one noun that comes back.
 * send_conn_request drives the rest in a fixed order: frame, connect, write, five header bytes,
 * room for the body, body, cue. The read and write helpers return an error text, empty for
 * success, and the caller puts the failed step's name before it. Calls on different threads share
 * two process-wide objects, the node budget and the byte room, and otherwise work on their own
 * socket and buffers.
 */
#include "commands/channels/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "noun/serdes.h"
#include "platform/fd.h"
#include "platform/os_error.h"

namespace hollin::commands {

using noun::Atom;
using noun::Noun;
using Clock = std::chrono::steady_clock;

std::string conn_socket_path(std::string_view pier_path) {
  std::string p(pier_path);
  p += "/.urb/conn.sock";
  return p;
}

Noun khan_eval_request(std::string_view thread_text) {
  return Noun::tuple({Noun::atom(0), Noun::text("fyrd"), Noun::text("base"), Noun::text("khan-eval"),
                      Noun::text("noun"), Noun::text("ted-eval"), Noun::text(thread_text), Noun::atom(0)});
}

std::vector<uint8_t> conn_request_frame(const Noun& request) {
  Atom jammed = noun::serdes::jam(request);
  auto bytes = jammed.bytes();
  uint32_t n = static_cast<uint32_t>(bytes.size());
  std::vector<uint8_t> frame;
  frame.reserve(5 + bytes.size());
  frame.push_back(0x00);
  // Least significant byte first, whatever the host's byte order: a jam of 300 bytes (0x12C) gives
  // 2C 01 00 00 after the leading zero.
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(n >> (8 * i)));
  frame.insert(frame.end(), bytes.begin(), bytes.end());
  return frame;
}

namespace {

// Whole seconds read as seconds, the rest as milliseconds: 10000 gives "10 s", 1500 gives "1500
// ms".
std::string timeout_text(std::chrono::milliseconds t) {
  auto ms = t.count();
  if (ms % 1000 == 0) return "timed out after " + std::to_string(ms / 1000) + " s";
  return "timed out after " + std::to_string(ms) + " ms";
}

// Waits until fd is ready for `events` or the deadline passes. Empty text: ready.
std::string wait_ready(int fd, short events, Clock::time_point deadline, std::chrono::milliseconds limit) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return timeout_text(limit);
    pollfd p{fd, events, 0};
    // Slices of at most 60 s keep the value within an int. The extra millisecond makes up for the
    // rounding down above: with 2.7 ms left, `left` is 2 and poll waits 3, so it does not wake
    // just short of the deadline.
    int r = ::poll(&p, 1, static_cast<int>(left > 60'000 ? 60'000 : left + 1));
    // This includes an error or hang-up on the socket; the caller's next send or recv then reports
    // it.
    if (r > 0) return "";
    if (r < 0 && errno != EINTR) return last_os_error();
  }
}

std::string write_all(int fd, const uint8_t* p, size_t n, std::chrono::milliseconds limit) {
  // One deadline for the whole buffer, so a peer that accepts a few bytes at a time cannot stretch
  // the limit. `limit` itself is passed on for the error text.
  auto deadline = Clock::now() + limit;
  while (n > 0) {
    // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE, which by
    // default ends the process; here it comes back as EPIPE.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w == 0) return kWriteZero;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return last_os_error();
    std::string e = wait_ready(fd, POLLOUT, deadline, limit);
    if (!e.empty()) return e;
  }
  return "";
}

std::string read_exact(int fd, uint8_t* p, size_t n, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  // With n == 0 the socket is not touched and the read succeeds, which is how a reply with an
  // empty body passes.
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    // n is above zero here, so a zero result means that the peer closed before sending all the
    // bytes.
    if (r == 0) return kUnexpectedEof;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return last_os_error();
    std::string e = wait_ready(fd, POLLIN, deadline, limit);
    if (!e.empty()) return e;
  }
  return "";
}

// A connected, non-blocking Unix stream socket, or the error text.
Result<Fd> connect_unix(const std::string& path, std::chrono::milliseconds limit) {
  // The kernel would end the path at the NUL and connect to a different, shorter one.
  if (path.find('\0') != std::string::npos) return Err(kInteriorNul);
  sockaddr_un addr{};
  // ">=" leaves one byte for the terminating NUL, which the zeroed addr already holds and `len`
  // counts.
  if (path.size() >= sizeof(addr.sun_path)) return Err(kSunPathTooLong);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Err(last_os_error());
  // A Unix connect blocks only while the listener's backlog is full; the send time-out bounds it.
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    // On Linux, EAGAIN is how a Unix connect reports that the send time-out ran out.
    if (errno == EAGAIN || errno == EINPROGRESS) return Err(timeout_text(limit));
    return Err(last_os_error());
  }
  // Non-blocking comes after connect, which relies on blocking with a time-out. The read and write
  // loops need EAGAIN instead, so that they reach wait_ready and its deadline.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return Err(last_os_error());
  return fd;
}

}  // namespace

noun::serdes::NodeBudget& conn_reply_budget() {
  // Never destroyed: detached threads may still hold replies while the process exits.
  static auto* budget = new noun::serdes::NodeBudget(kConnMaxReplyNodes);
  return *budget;
}

bool ConnReplyRoom::take(uint64_t bytes, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  // The room is 16 MiB, so four bodies of 4 MiB fit and a fifth waits. A true result must be
  // matched by one give() of the same size; false has taken nothing.
  if (!cv_.wait_until(lock, deadline, [&] { return used_ + bytes <= kConnReplyBytesAtOnce; })) return false;
  used_ += bytes;
  return true;
}

void ConnReplyRoom::give(uint64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    used_ -= bytes;
  }
  // All waiters are woken because they want different sizes: a single one that still does not fit
  // would use up the wake-up that another could have used.
  cv_.notify_all();
}

uint64_t ConnReplyRoom::in_use() {
  std::lock_guard<std::mutex> lock(mu_);
  return used_;
}

ConnReplyRoom& conn_reply_room() {
  static auto* room = new ConnReplyRoom;  // never destroyed, as the budget
  return *room;
}

Result<ConnReply> send_conn_request(const std::string& socket_path, Noun request, std::chrono::milliseconds timeout) {
  // The frame holds its own copy of the bytes, so the request noun can go before the blocking
  // steps begin.
  std::vector<uint8_t> frame = conn_request_frame(request);
  { Noun consumed = std::move(request); }

  auto conn = connect_unix(socket_path, timeout);
  if (!conn.ok()) return Err("Failed to connect to conn.sock: " + conn.error());
  Fd fd = std::move(conn.value());

  if (auto e = write_all(fd.get(), frame.data(), frame.size(), timeout); !e.empty())
    return Err("Failed to write to socket: " + e);

  uint8_t header[5];
  if (auto e = read_exact(fd.get(), header, sizeof header, timeout); !e.empty())
    return Err("Failed to read response header: " + e);
  // Widening each byte first matters for the top one: shifted as an int, 0x80 or more would run
  // into the sign bit.
  uint32_t m = uint32_t(header[1]) | uint32_t(header[2]) << 8 | uint32_t(header[3]) << 16 | uint32_t(header[4]) << 24;
  if (m > kConnMaxReplyBytes)
    return Err("Failed to read response body: announced length of " + std::to_string(m) +
               " bytes exceeds the limit of " + std::to_string(kConnMaxReplyBytes) + " bytes");

  // Room for the body, held until its atom is gone; then the body is read straight into the
  // reply atom's own buffer: one copy of it, not two.
  ConnReplyRoom& room = conn_reply_room();
  if (!room.take(m, Clock::now() + timeout)) return Err("Failed to read response body: " + timeout_text(timeout));
  // Built after take() has succeeded, so a timed-out wait gives nothing back. It outlives the
  // inner block that holds the atom, so the bytes stay counted while the buffer is in use.
  struct Held {
    ConnReplyRoom& room;
    uint64_t bytes;
    ~Held() { room.give(bytes); }
  } held{room, m};
  // An empty body still gets a one-byte buffer; its length n stays 0, which makes the atom zero.
  const size_t capacity = m ? m : 1;
  uint8_t* body = Atom::allocate_bytes(capacity);
  if (auto e = read_exact(fd.get(), body, m, timeout); !e.empty()) {
    // Until adopt_buffer takes it, the buffer belongs to this function and must be freed by hand
    // with the same capacity.
    Atom::free_bytes(body, capacity);
    return Err("Failed to read response body: " + e);
  }
  fd.reset();
  // Trailing zero bytes are the atom's high end and carry no value: 05 01 00 00 gives n = 2.
  size_t n = m;
  while (n > 0 && body[n - 1] == 0) --n;  // shortest form, as from_bytes makes it

  Result<ConnReply> result = Err(std::string());
  {
    Atom reply = Atom::adopt_buffer(body, capacity, n);
    try {
      ConnReply out;
      auto cued = noun::serdes::cue(reply, conn_reply_budget(), out.hold);
      if (cued.ok()) {
        out.noun = std::move(cued).value();
        result = std::move(out);
      } else {
        result = Err(std::string("Failed to cue response: ") + noun::serdes::error_text(cued.error()));
      }
    } catch (const std::bad_alloc&) {
      result = Err("Failed to cue response: out of memory");
    }
  }
  // The body's buffer is not kept for this thread's next large atoms: replies come from outside,
  // and every thread that reads one would keep one.
  noun::release_spare_buffers();
  return result;
}

}  // namespace hollin::commands
