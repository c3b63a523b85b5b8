// Reading a child's pipe line by line, as every reader of runtime output does.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

#include "platform/fd.h"

namespace hollin {

// Reads a pipe through an 8 KiB buffer. A line ends at "\n" (a "\r" right before it is dropped);
// the last line needs no line end. Bytes that are not UTF-8 become U+FFFD, so odd output never
// ends the reading. A line longer than kMaxLineBytes is handed on in parts of at most that many
// bytes, cut between characters: a child that prints without line breaks never grows the buffer
// past about kMaxLineBytes plus one read.
//
// With a gap, a read that emptied the pipe is followed by the next one no sooner than `gap` after
// it: a child that prints all the time is then taken a gap's worth at a time, with one wake-up
// (and whatever its reader does once per read) for all of it rather than for each of the child's
// writes, while a child that prints now and then is still read as soon as it prints, and one that
// fills the pipe is read without a pause.
class LineReader {
 public:
  static constexpr size_t kMaxLineBytes = 64 * 1024;

  explicit LineReader(Fd fd, std::chrono::milliseconds gap = std::chrono::milliseconds(0))
      : fd_(std::move(fd)), gap_(gap) {}
  // The next line (or part of a long one); none at the end of the stream or after a read failure.
  std::optional<std::string> next();
  // The same; `before_waiting` runs first whenever the answer needs a read that would wait for the
  // child to write, so that what its caller holds back goes out before the pipe goes quiet.
  std::optional<std::string> next(const std::function<void()>& before_waiting);
  // Whether next() has its answer at hand, without waiting on the pipe.
  bool line_ready() const { return ended_ || pending_.find('\n', head_ + scanned_) != std::string::npos; }
  void close() { fd_.reset(); }
  bool failed() const { return failed_; }

 private:
  // The first part of a long line, taken out of the buffer.
  std::string take_part();
  // One read into buf_, running the hook first when the read would wait.
  ssize_t read_some(const std::function<void()>& before_waiting);

  Fd fd_;
  std::chrono::milliseconds gap_;
  // When a read last emptied the pipe; none before the first, which never waits (the steady
  // clock's zero is the machine's boot, not a time the pipe was read).
  std::optional<std::chrono::steady_clock::time_point> emptied_;
  char buf_[8192];
  std::string pending_;
  size_t head_ = 0;     // pending_ before it has been handed on
  size_t scanned_ = 0;  // bytes after head_ known to hold no line end
  bool ended_ = false;
  bool failed_ = false;
  bool nonblocking_ = false;  // the pipe is read without waiting (once a hook was given)
};

}  // namespace hollin
