#include "platform/line_reader.h"

#include <unistd.h>

#include <cerrno>

#include "platform/unicode.h"

namespace hollin {

std::string LineReader::take_part() {
  // Back to the start of the character at the cut, unless the bytes there are no UTF-8 anyway.
  size_t cut = kMaxLineBytes;
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(pending_[i]) & 0xC0) == 0x80; };
  while (cut > kMaxLineBytes - 3 && continuation(cut)) --cut;
  if (continuation(cut)) cut = kMaxLineBytes;
  std::string part = pending_.substr(0, cut);
  pending_.erase(0, cut);
  scanned_ = 0;
  return unicode::lossy(part);
}

std::optional<std::string> LineReader::next() {
  for (;;) {
    size_t nl = pending_.find('\n', scanned_);
    if (nl != std::string::npos) {
      size_t len = nl > 0 && pending_[nl - 1] == '\r' ? nl - 1 : nl;
      if (len > kMaxLineBytes) return take_part();
      std::string line = pending_.substr(0, len);
      pending_.erase(0, nl + 1);
      scanned_ = 0;
      return unicode::lossy(line);
    }
    scanned_ = pending_.size();
    // One byte more than a part, so that a "\r" right at the cap can still meet its "\n".
    if (pending_.size() > kMaxLineBytes + 1) return take_part();
    if (ended_) {
      if (pending_.empty()) return std::nullopt;
      if (pending_.size() > kMaxLineBytes) return take_part();
      std::string line = std::move(pending_);
      pending_.clear();
      scanned_ = 0;
      return unicode::lossy(line);
    }
    ssize_t n = ::read(fd_.get(), buf_, sizeof buf_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      failed_ = n < 0;
      continue;
    }
    pending_.append(buf_, static_cast<size_t>(n));
  }
}

}  // namespace hollin
