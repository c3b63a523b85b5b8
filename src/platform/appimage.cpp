#include "platform/appimage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/fd.h"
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

namespace {

// A type-2 AppImage is an ELF program whose identification padding holds "AI" and the type.
bool is_appimage_header(std::string_view head) {
  return head.size() >= 11 && head.substr(0, 4) == "\x7f" "ELF" && head.substr(8, 3) == std::string_view("AI\x02", 3);
}

}  // namespace

Status check_appimage_file(const std::string& path) {
  auto refuse = [&](const std::string& why) { return Err("refusing to install the update over " + path + ": " + why); };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Err("the AppImage " + path + " cannot be replaced: " + last_os_error());
  if (S_ISLNK(st.st_mode)) return refuse("it is a symbolic link, not an AppImage file");
  if (!S_ISREG(st.st_mode)) return refuse("it is not a regular file");
  if (st.st_uid != ::geteuid()) return refuse("it belongs to another user");
  // The header is read from the file that was looked at: a swap in between is noticed.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return refuse(last_os_error());
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return refuse(last_os_error());
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return refuse("it changed while it was checked");
  char head[16];
  ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
  if (n < 0) return refuse(last_os_error());
  if (!is_appimage_header(std::string_view(head, static_cast<size_t>(n)))) return refuse("it is not an AppImage");
  return ok();
}

Result<std::string> update_target() {
  auto named = appimage_path();
  if (!named) return Err("self-update replaces the AppImage this program was started from, but APPIMAGE is not set");
  HOLLIN_TRY(check_appimage_file(*named));
  return *named;
}

std::vector<std::string> remove_leftover_installs(const std::string& path) { return fs::remove_leftovers_beside(path); }

Status replace_program_file(const std::string& path, std::string_view data) {
  // A kill in the middle of an earlier install left its temporary here.
  (void)remove_leftover_installs(path);
  if (auto w = fs::replace_file_atomic(path, data, 0755); !w)
    return Err("failed to install the update over " + path + ": " + w.error());
  return ok();
}

}  // namespace hollin
