#include "platform/appimage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/os_error.h"
#include "platform/unicode.h"

namespace hollin {

namespace {

Result<std::string> running_program() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Err(last_os_error());
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace

Status fix_appimage_permissions() {
  std::string path;
  const char* env = std::getenv("APPIMAGE");
  if (env != nullptr && unicode::is_valid_utf8(env)) {
    path = env;
  } else {
    auto exe = running_program();
    if (!exe.ok()) return std::move(exe).take_error();
    path = *exe;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err(last_os_error());
  if (::chmod(path.c_str(), (st.st_mode & 07777) | 0111) != 0) return Err(last_os_error());
  return ok();
}

}  // namespace hollin
