#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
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

// The pid in "<stem><pid>-<n>", when `name` is exactly that.
std::optional<pid_t> temporary_pid(std::string_view name, std::string_view stem) {
  if (stem.empty() || !name.starts_with(stem)) return std::nullopt;
  std::string_view rest = name.substr(stem.size());
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto digits = [](std::string_view t) {
    return !t.empty() && t.size() <= 10 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) return std::nullopt;
  uint64_t pid = std::stoull(std::string(rest.substr(0, dash)));
  if (pid == 0 || pid > 0x7fffffffULL) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Writes `file` itself (no link resolution) through a temporary beside it.
Status write_atomic_at(const std::string& file, std::string_view data, mode_t mode) {
  auto made = create_temporary(file + kTempMark, mode);
  if (!made) return std::move(made).take_error();
  Fd fd = std::move(made.value().fd);
  const std::string tmp = std::move(made.value().path);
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

}  // namespace

Result<Temporary> create_temporary(const std::string& prefix, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  const std::string mine = prefix + std::to_string(::getpid()) + "-";
  // A name can be taken by a file of an earlier process that had this process's id.
  for (int attempt = 0;; ++attempt) {
    std::string tmp = mine + std::to_string(counter++);
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.valid()) return Temporary{std::move(tmp), std::move(fd)};
    if (errno != EEXIST || attempt == 99) return Err(last_os_error());
  }
}

Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode) {
  auto target = write_target(path);
  if (!target) return std::move(target).take_error();
  return write_atomic_at(target.value(), data, mode);
}

Status replace_file_atomic(const std::string& path, std::string_view data, mode_t mode) {
  return write_atomic_at(path, data, mode);
}

std::vector<std::string> remove_leftover_temporaries(const std::string& dir, std::string_view stem) {
  std::vector<std::string> removed;
  Fd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.valid()) return removed;
  DIR* d = ::fdopendir(::dup(dfd.get()));
  if (!d) return removed;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  const uid_t me = ::geteuid();
  for (const auto& n : names) {
    auto pid = temporary_pid(n, stem);
    if (!pid) continue;
    struct stat st{};
    if (::fstatat(dfd.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me)
      continue;
    // Only a writer that is gone can no longer finish: a live one (or a process that reuses the
    // number) keeps its file.
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    if (::unlinkat(dfd.get(), n.c_str(), 0) == 0) removed.push_back(n);
  }
  return removed;
}

std::vector<std::string> remove_leftovers_beside(const std::string& file) {
  std::vector<std::string> removed;
  auto name = path::file_name(file);
  if (!name) return removed;
  std::string dir = path::parent(file).value_or("/");
  for (const auto& n : remove_leftover_temporaries(dir, *name + kTempMark)) removed.push_back(path::join(dir, n));
  return removed;
}

std::vector<std::string> remove_leftover_saves(const std::string& path) {
  auto target = write_target(path);
  if (!target) return {};
  return remove_leftovers_beside(target.value());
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

std::string below(const std::string& where, const std::string& name) {
  return where.ends_with('/') ? where + name : where + "/" + name;
}

// One entry of a folder as it is now: a link is not followed, an automount not triggered.
struct Entry {
  std::string name;
  bool dir = false;
  bool mount = false;  // a file system is mounted here
};

// Where a file system is mounted: on another device than the tree, or the root of a mount (which
// also finds a bind mount of the tree's own device).
bool is_mount_point(const struct statx& sx, dev_t tree_dev) {
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
    return true;
  return makedev(sx.stx_dev_major, sx.stx_dev_minor) != tree_dev;
}

// The entries of the open folder, those gone since the listing left out.
Result<std::vector<Entry>> entries_of(int dir, dev_t tree_dev) {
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
  std::vector<Entry> out;
  for (auto& n : names) {
    struct statx sx{};
    if (::statx(dir, n.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) != 0) {
      if (errno == ENOENT) continue;
      return Err(last_os_error());
    }
    out.push_back({std::move(n), S_ISDIR(sx.stx_mode), is_mount_point(sx, tree_dev)});
  }
  return out;
}

Result<std::optional<std::string>> find_mount_below(int dir, const std::string& where, dev_t dev) {
  auto entries = entries_of(dir, dev);
  if (!entries) return std::move(entries).take_error();
  for (const auto& e : entries.value()) {
    if (e.mount) return std::optional<std::string>(below(where, e.name));
    if (!e.dir) continue;
    Fd sub(::openat(dir, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) {
      if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) continue;
      return Err(last_os_error());
    }
    auto found = find_mount_below(sub.get(), below(where, e.name), dev);
    if (!found || found.value()) return found;
  }
  return std::optional<std::string>();
}

// Empties the folder open as `dir`, descending only through descriptors opened with O_NOFOLLOW,
// and stopping at a file system mounted inside before it deletes anything there.
Status empty_folder(int dir, const std::string& where, dev_t dev) {
  auto entries = entries_of(dir, dev);
  if (!entries) return std::move(entries).take_error();
  for (const auto& e : entries.value()) {
    const char* n = e.name.c_str();
    if (e.mount) return Err(mount_point_text(below(where, e.name)));
    if (e.dir) {
      Fd sub(::openat(dir, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.valid()) {
        HOLLIN_TRY(empty_folder(sub.get(), below(where, e.name), dev));
        if (::unlinkat(dir, n, AT_REMOVEDIR) != 0) return Err(last_os_error());
        continue;
      }
      // Swapped for a link or a file since the look: removed as the entry it is now.
      if (errno != ELOOP && errno != ENOTDIR) return Err(last_os_error());
    }
    if (::unlinkat(dir, n, 0) != 0 && errno != ENOENT) return Err(last_os_error());
  }
  return ok();
}

}  // namespace

std::string mount_point_text(const std::string& path) { return path + " is the mount point of another file system"; }

Result<std::optional<std::string>> find_mount_in(const std::string& given) {
  // A trailing "/" would make the look-up follow a link at the end of the path.
  std::string path(path::without_trailing_slashes(given));
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return Err(last_os_error());
  // The folder itself first: emptying a mount point empties the file system mounted there.
  struct statx self{};
  struct stat above{};
  if (::statx(dir.get(), "", AT_EMPTY_PATH, STATX_TYPE, &self) != 0 || ::fstatat(dir.get(), "..", &above, 0) != 0)
    return Err(last_os_error());
  if (is_mount_point(self, above.st_dev)) return std::optional<std::string>(path);
  return find_mount_below(dir.get(), path, makedev(self.stx_dev_major, self.stx_dev_minor));
}

Status remove_all(const std::string& given) {
  // A trailing "/" would make the look-up follow a link at the end of the path.
  std::string path(path::without_trailing_slashes(given));
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok();
    return Err(last_os_error());
  }
  if (S_ISDIR(st.st_mode)) {
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.valid()) {
      struct stat opened{};
      if (::fstat(dir.get(), &opened) != 0) return Err(last_os_error());
      HOLLIN_TRY(empty_folder(dir.get(), path, opened.st_dev));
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
