#include "platform/line_reader.h"

#include <unistd.h>

#include <cerrno>

#include "platform/unicode.h"

namespace hollin {

std::optional<std::string> LineReader::next() {
  for (;;) {
    size_t nl = pending_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return unicode::lossy(line);
    }
    scanned_ = pending_.size();
    if (ended_) {
      if (pending_.empty()) return std::nullopt;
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
