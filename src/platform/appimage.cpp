#include "platform/appimage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/fs.h"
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

std::optional<std::string> appimage_path() {
  const char* env = std::getenv("APPIMAGE");
  if (env == nullptr || !unicode::is_valid_utf8(env)) return std::nullopt;
  return std::string(env);
}

Status fix_appimage_permissions() {
  std::string path;
  if (auto a = appimage_path()) {
    path = std::move(*a);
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

std::string restart_image() {
  if (auto a = appimage_path(); a && !a->empty()) return *a;
  return "/proc/self/exe";
}

Result<std::string> update_target() {
  auto named = appimage_path();
  if (!named) return Err("self-update replaces the AppImage this program was started from, but APPIMAGE is not set");
  char resolved[PATH_MAX];
  if (::realpath(named->c_str(), resolved) == nullptr)
    return Err("the AppImage " + *named + " cannot be replaced: " + last_os_error());
  auto st = fs::examine(resolved);
  if (!st || !S_ISREG(st->st_mode)) return Err("the AppImage " + *named + " is not a regular file");
  return std::string(resolved);
}

Status replace_program_file(const std::string& path, std::string_view data) {
  if (auto w = fs::write_file_atomic(path, data, 0755); !w)
    return Err("failed to install the update over " + path + ": " + w.error());
  return ok();
}

}  // namespace hollin
