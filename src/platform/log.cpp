/*
 * Hands each line to an installed sink or, without one, writes it to standard error.
 */
#include "platform/log.h"

#include <unistd.h>

#include <mutex>
#include <string>

namespace hollin {
namespace {
// Held for the whole line, so lines from different threads never mix; a sink must therefore not
// call back into this code.
std::mutex g_mu;
std::function<void(std::string_view)> g_sink;
}  // namespace

void eprintln(std::string_view line) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_sink) {
    g_sink(line);
    return;
  }
  std::string s(line);
  s.push_back('\n');
  size_t off = 0;
  // A write may take only part of the line.
  while (off < s.size()) {
    ssize_t n = ::write(STDERR_FILENO, s.data() + off, s.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void set_stderr_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_sink = std::move(sink);
}

}  // namespace hollin
