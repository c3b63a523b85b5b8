#include "platform/line_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/unicode.h"

namespace hollin {

std::string LineReader::take_part() {
  std::string_view rest = std::string_view(pending_).substr(head_);
  // Back to the start of the character at the cut, unless the bytes there are no UTF-8 anyway.
  size_t cut = kMaxLineBytes;
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(rest[i]) & 0xC0) == 0x80; };
  while (cut > kMaxLineBytes - 3 && continuation(cut)) --cut;
  if (continuation(cut)) cut = kMaxLineBytes;
  std::string part = unicode::lossy(rest.substr(0, cut));
  head_ += cut;
  scanned_ = 0;
  return part;
}

std::optional<std::string> LineReader::next() { return next(nullptr); }

ssize_t LineReader::read_some(const std::function<void()>& before_waiting) {
  // With a hook the pipe is read without waiting: a read that finds bytes, as every read of a
  // child that prints without pause does, needs no look at the pipe first.
  if (before_waiting && !nonblocking_) {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    nonblocking_ = flags >= 0 && ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) == 0;
    if (!nonblocking_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) before_waiting();
      return ::read(fd_.get(), buf_, sizeof buf_);
    }
  }
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf_, sizeof buf_);
    if (n >= 0 || errno != EAGAIN) return n;
    if (before_waiting) before_waiting();
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
  }
}

std::optional<std::string> LineReader::next(const std::function<void()>& before_waiting) {
  for (;;) {
    // Lines are taken from the front by moving `head_`; what was taken goes before the next read.
    std::string_view rest = std::string_view(pending_).substr(head_);
    size_t nl = rest.find('\n', scanned_);
    if (nl != std::string_view::npos) {
      size_t len = nl > 0 && rest[nl - 1] == '\r' ? nl - 1 : nl;
      if (len > kMaxLineBytes) return take_part();
      std::string line = unicode::lossy(rest.substr(0, len));
      head_ += nl + 1;
      scanned_ = 0;
      return line;
    }
    scanned_ = rest.size();
    // One byte more than a part, so that a "\r" right at the cap can still meet its "\n".
    if (rest.size() > kMaxLineBytes + 1) return take_part();
    if (ended_) {
      if (rest.empty()) return std::nullopt;
      if (rest.size() > kMaxLineBytes) return take_part();
      std::string line = unicode::lossy(rest);
      pending_.clear();
      head_ = 0;
      scanned_ = 0;
      return line;
    }
    pending_.erase(0, head_);
    head_ = 0;
    if (emptied_) std::this_thread::sleep_until(*emptied_ + gap_);
    ssize_t n = read_some(before_waiting);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      failed_ = n < 0;
      continue;
    }
    // Fewer bytes than asked for: the pipe held no more.
    if (gap_.count() > 0 && static_cast<size_t>(n) < sizeof buf_) emptied_ = std::chrono::steady_clock::now();
    pending_.append(buf_, static_cast<size_t>(n));
  }
}

}  // namespace hollin
