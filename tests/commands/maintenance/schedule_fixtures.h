// Helpers shared by the schedule tests.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <ostream>
#include <string>

#include "state/memory_schedule.h"
#include "state/ship_state.h"

namespace hollin {

// Readable failures.
inline void PrintTo(const MemorySchedule& s, std::ostream* os) { *os << schedule_to_compact(s); }

}  // namespace hollin

namespace hollin::test {

inline ShipInfo registered_ship(const std::string& pier) {
  ShipInfo s;
  s.name = "~zod";
  s.pierPath = pier;
  s.status = "stopped";
  s.binaryPath = "/usr/bin/urbit";
  return s;
}

inline MemorySchedule schedule_of(const std::string& pier, const std::string& op) {
  MemorySchedule s;
  s.pierPath = pier;
  s.op = op;
  s.intervalDays = 1;
  s.enabled = true;
  s.startTime = "03:00";
  return s;
}

// Makes every file write of this process that grows a file beyond `bytes` fail with EFBIG, also
// for root (who can write into read-only folders).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

}  // namespace hollin::test
