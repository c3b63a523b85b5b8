#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace hollin {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* desc = strerror_r(errnum, buf, sizeof buf);
  return std::string(desc) + " (os error " + std::to_string(errnum) + ")";
}

std::string last_os_error() { return os_error_text(errno); }

}  // namespace hollin
