#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/fd.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace hollin::fs {

std::optional<struct stat> examine(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

Result<std::string> read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Err(last_os_error());
  return read_all(fd.get());
}

Status create_dir_all(const std::string& path, mode_t mode) {
  if (path.empty()) return ok();
  auto is_dir = [&] {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (::mkdir(path.c_str(), mode) == 0) return ok();
  int e = errno;
  if (e == ENOENT) {
    if (auto par = path::parent(path); par && !par->empty()) HOLLIN_TRY(create_dir_all(*par, 0777));
    if (::mkdir(path.c_str(), mode) == 0) return ok();
    e = errno;
  }
  if (is_dir()) return ok();
  return Err(os_error_text(e));
}

Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.valid()) return Err(last_os_error());
  auto fail = [&](std::string text) -> Status {
    fd.reset();
    ::unlink(tmp.c_str());
    return Err(std::move(text));
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(last_os_error());
  if (auto w = write_all(fd.get(), data); !w) return fail(w.error());
  if (::fsync(fd.get()) != 0) return fail(last_os_error());
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string e = last_os_error();
    ::unlink(tmp.c_str());
    return Err(e);
  }
  return ok();
}

Result<std::string> keep_aside(const std::string& path, int64_t unix_time) {
  std::string to = path + ".bad-" + std::to_string(unix_time);
  if (::rename(path.c_str(), to.c_str()) != 0) return Err(last_os_error());
  return to;
}

Result<std::string> make_private_temp_dir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Err(last_os_error());
  return tmpl;
}

Status remove_all(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok();
    return Err(last_os_error());
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return Err(last_os_error());
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      if (auto r = remove_all(path::join(path, n)); !r) {
        ::closedir(d);
        return r;
      }
    }
    ::closedir(d);
    if (::rmdir(path.c_str()) != 0) return Err(last_os_error());
  } else if (::unlink(path.c_str()) != 0) {
    return Err(last_os_error());
  }
  return ok();
}

}  // namespace hollin::fs
