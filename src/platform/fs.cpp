#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <limits.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

Result<std::string> read_regular_file(const std::string& path, uint64_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return Err(last_os_error());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Err(last_os_error());
  if (!S_ISREG(st.st_mode)) return Err("not a regular file");
  auto too_large = [&] { return Err("larger than " + std::to_string(max_bytes) + " bytes"); };
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  // The size can change while the file is read: the cap holds for what is actually read.
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_os_error());
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) return too_large();
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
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

namespace {

constexpr const char* kTempMark = ".tmp-";

// Where a write of `path` must land: the path itself, or the final target when it is a link.
Result<std::string> write_target(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return path;
    return Err(last_os_error());
  }
  if (!S_ISLNK(st.st_mode)) return path;
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return std::string(buf);
  int e = errno;
  if (e != ENOENT) return Err(os_error_text(e));
  // Dangling: say where it points, one step, for the user to recognise.
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  std::string to = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("?");
  return Err("refusing to replace " + path + ", a link to the missing " + to);
}

// Makes a rename in `dir` last across a crash.
Status sync_folder(const std::string& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Err(last_os_error());
  // Some file systems cannot sync a folder at all; that is no failure of the save.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EROFS) return Err(last_os_error());
  return ok();
}

// "<file>.tmp-<pid>-<n>": the pid, when `name` is one of our temporaries.
std::optional<pid_t> temporary_pid(std::string_view name) {
  size_t at = name.rfind(kTempMark);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view rest = name.substr(at + std::strlen(kTempMark));
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return std::nullopt;
  auto digits = [](std::string_view t) {
    return t.size() <= 10 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) return std::nullopt;
  uint64_t pid = std::stoull(std::string(rest.substr(0, dash)));
  if (pid == 0 || pid > 0x7fffffffULL) return std::nullopt;
  return static_cast<pid_t>(pid);
}

}  // namespace

Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  auto target = write_target(path);
  if (!target) return std::move(target).take_error();
  const std::string& file = target.value();
  std::string tmp = file + kTempMark + std::to_string(::getpid()) + "-" + std::to_string(counter++);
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
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    std::string e = last_os_error();
    ::unlink(tmp.c_str());
    return Err(e);
  }
  return sync_folder(path::parent(file).value_or("/"));
}

std::vector<std::string> remove_stale_temporaries(const std::string& dir) {
  std::vector<std::string> removed;
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.valid()) return removed;
  DIR* d = ::fdopendir(::dup(dfd.get()));
  if (!d) return removed;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  const pid_t self = ::getpid();
  const time_t now = ::time(nullptr);
  for (const auto& n : names) {
    auto pid = temporary_pid(n);
    if (!pid) continue;
    struct stat st{};
    if (::fstatat(dfd.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A live other process may be in the middle of that very save; a save never takes an hour.
    bool gone = *pid == self || (::kill(*pid, 0) != 0 && errno == ESRCH);
    if (!gone && now - st.st_mtime < 3600) continue;
    if (::unlinkat(dfd.get(), n.c_str(), 0) == 0) removed.push_back(n);
  }
  return removed;
}

Result<std::string> keep_aside(const std::string& path, int64_t unix_time) {
  std::string to = path + ".bad-" + std::to_string(unix_time);
  if (::rename(path.c_str(), to.c_str()) != 0) return Err(last_os_error());
  return to;
}

namespace {

std::string temp_base() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

}  // namespace

Result<Fd> anonymous_temp_file() {
  std::string base = temp_base();
  Fd fd(::open(base.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
  if (fd.valid()) return fd;
  // A file system without O_TMPFILE: a named file, unlinked at once.
  std::string tmpl = base + "/hollin-XXXXXX";
  fd.reset(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd.valid()) return Err(last_os_error());
  ::unlink(tmpl.c_str());
  return fd;
}

Result<std::string> make_private_temp_dir(std::string_view prefix) {
  std::string tmpl = temp_base() + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Err(last_os_error());
  return tmpl;
}

namespace {

// Empties the folder open as `dir`, descending only through descriptors opened with O_NOFOLLOW.
Status empty_folder(int dir) {
  std::vector<std::string> names;
  {
    DIR* d = ::fdopendir(::dup(dir));
    if (!d) return Err(last_os_error());
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
  }
  for (const auto& n : names) {
    struct stat st{};
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Err(last_os_error());
    }
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.valid()) {
        HOLLIN_TRY(empty_folder(sub.get()));
        if (::unlinkat(dir, n.c_str(), AT_REMOVEDIR) != 0) return Err(last_os_error());
        continue;
      }
      // Swapped for a link or a file since the look: removed as the entry it is now.
      if (errno != ELOOP && errno != ENOTDIR) return Err(last_os_error());
    }
    if (::unlinkat(dir, n.c_str(), 0) != 0 && errno != ENOENT) return Err(last_os_error());
  }
  return ok();
}

}  // namespace

Status remove_all(const std::string& given) {
  // A trailing "/" would make the look-up follow a link at the end of the path.
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok();
    return Err(last_os_error());
  }
  if (S_ISDIR(st.st_mode)) {
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.valid()) {
      HOLLIN_TRY(empty_folder(dir.get()));
      dir.reset();
      if (::rmdir(path.c_str()) != 0) return Err(last_os_error());
      return ok();
    }
    if (errno != ELOOP && errno != ENOTDIR) return Err(last_os_error());
  }
  if (::unlink(path.c_str()) != 0) return Err(last_os_error());
  return ok();
}

}  // namespace hollin::fs
