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
#include <functional>

#include "platform/fd.h"
#include "platform/numbers.h"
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

Result<bool> is_there(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Err(last_os_error());
}

namespace {

using Found = DataFileRead::Found;

std::string larger_than_text(uint64_t max_bytes) { return "larger than " + std::to_string(max_bytes) + " bytes"; }

// Reads the open descriptor whole when it is a regular file of at most `max_bytes`.
DataFileRead read_open_regular(int fd, uint64_t max_bytes) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return {Found::Unreachable, last_os_error()};
  if (!S_ISREG(st.st_mode)) return {Found::Damaged, "not a regular file"};
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return {Found::Damaged, larger_than_text(max_bytes)};
  // The size can change while the file is read: the cap holds for what is actually read.
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {Found::Unreachable, last_os_error()};
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) return {Found::Damaged, larger_than_text(max_bytes)};
    out.append(buf, static_cast<size_t>(n));
  }
  return {Found::Text, std::move(out)};
}

// Opened without blocking, so a FIFO or a device never stalls or floods the reader.
Fd open_for_reading(const std::string& path) {
  return Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

}  // namespace

Result<std::string> read_regular_file(const std::string& path, uint64_t max_bytes) {
  Fd fd = open_for_reading(path);
  if (!fd.valid()) return Err(last_os_error());
  DataFileRead read = read_open_regular(fd.get(), max_bytes);
  if (read.found != Found::Text) return Err(std::move(read.text));
  return std::move(read.text);
}

DataFileRead read_data_file(const std::string& path, uint64_t max_bytes) {
  // What the path holds is looked at first, without a descriptor: a socket or a device is damage,
  // not a failure to open it.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {Found::Missing, {}};
    return {Found::Unreachable, last_os_error()};
  }
  if (!S_ISREG(st.st_mode)) return {Found::Damaged, "not a regular file"};
  Fd fd = open_for_reading(path);
  if (!fd.valid()) {
    if (errno == ENOENT) return {Found::Missing, {}};
    return {Found::Unreachable, last_os_error()};
  }
  return read_open_regular(fd.get(), max_bytes);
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

// Makes a rename in the open folder last across a crash.
Status sync_folder(int dir) {
  // Some file systems cannot sync a folder at all; that is no failure of the save.
  if (::fsync(dir) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EROFS) return Err(last_os_error());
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
  // Opened before anything changes: a rename that could not be synced would be a save reported
  // as failed that took place all the same.
  Fd folder = open_folder(path::parent(file).value_or("/"));
  if (!folder.valid()) return Err(last_os_error());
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
  return sync_folder(folder.get());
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

Fd open_folder(const std::string& dir) {
  return Fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

Result<FolderListing> list_open_folder(int dir) {
  int listed = ::dup(dir);
  if (listed < 0) return Err(last_os_error());
  DIR* d = ::fdopendir(listed);
  if (!d) {
    std::string e = last_os_error();
    ::close(listed);
    return Err(e);
  }
  return FolderListing(d, ::closedir);
}

std::vector<std::string> remove_leftover_temporaries(const std::string& dir, std::string_view stem) {
  std::vector<std::string> removed;
  Fd dfd = open_folder(dir);
  if (!dfd.valid()) return removed;
  auto listing = list_open_folder(dfd.get());
  if (!listing.ok()) return removed;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(listing->get())) names.emplace_back(e->d_name);
  listing->reset();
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
  const std::string first = path + ".bad-" + std::to_string(unix_time);
  for (unsigned n = 0; n < 1000; ++n) {
    std::string to = n == 0 ? first : first + "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno == EEXIST) continue;
    if (errno != EINVAL) return Err(last_os_error());
    // A file system that cannot rename without replacing: a name nothing has.
    struct stat st{};
    if (::lstat(to.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return Err(last_os_error());
    if (::rename(path.c_str(), to.c_str()) != 0) return Err(last_os_error());
    return to;
  }
  return Err(os_error_text(EEXIST));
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

// An open folder as its own descriptor tells it: where it is mounted and which folder it is.
struct Opened {
  dev_t dev = 0;
  uint64_t ino = 0;
  bool mount_root = false;
  std::optional<uint64_t> mnt_id;
};

// The mount id from the descriptor's fdinfo, for kernels whose statx does not tell it.
std::optional<uint64_t> fdinfo_mount_id(int fd) {
  auto text = read_file("/proc/self/fdinfo/" + std::to_string(fd));
  if (!text) return std::nullopt;
  const std::string& t = text.value();
  size_t at = t.find("mnt_id:");
  if (at == std::string::npos) return std::nullopt;
  at = t.find_first_not_of(" \t", at + 7);
  if (at == std::string::npos) return std::nullopt;
  auto v = parse_u32(std::string_view(t).substr(at, t.find('\n', at) - at));
  if (!v) return std::nullopt;
  return *v;
}

Result<Opened> look_at(int fd) {
  struct statx sx{};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_MNT_ID, &sx) != 0) return Err(last_os_error());
  Opened o;
  o.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  o.ino = sx.stx_ino;
  o.mount_root =
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  o.mnt_id = (sx.stx_mask & STATX_MNT_ID) != 0 ? std::optional<uint64_t>(sx.stx_mnt_id) : fdinfo_mount_id(fd);
  return o;
}

// Whether the opened folder lies on another mount than the folder it was opened from (a mount
// that appeared after the look at the entry, a same-device bind mount included).
bool other_mount(const Opened& o, const Opened& parent) {
  if (o.mount_root || o.dev != parent.dev) return true;
  return o.mnt_id && parent.mnt_id && *o.mnt_id != *parent.mnt_id;
}

// The entries of the open folder, those gone since the listing left out.
Result<std::vector<Entry>> entries_of(int dir, dev_t tree_dev) {
  std::vector<std::string> names;
  {
    auto listing = list_open_folder(dir);
    if (!listing.ok()) return std::move(listing).take_error();
    while (dirent* e = ::readdir(listing->get())) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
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

// A folder of the tree opened below its parent, never through a link.
struct Sub {
  enum Kind { Folder, NotAFolder, Mount } kind = NotAFolder;
  Fd fd;
  Opened info;
};

// Opens the entry `name` of the open folder and checks the folder opened on its own descriptor
// before anything in it is touched: what is mounted there now is never entered, whatever the
// listing saw. NotAFolder: gone, or swapped for a link or a file since the listing.
Result<Sub> open_sub(int dir, const std::string& name, const Opened& parent) {
  Sub s;
  s.fd = Fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!s.fd.valid()) {
    if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) return s;
    return Err(last_os_error());
  }
  auto info = look_at(s.fd.get());
  if (!info) return std::move(info).take_error();
  s.info = info.value();
  s.kind = other_mount(s.info, parent) ? Sub::Mount : Sub::Folder;
  return s;
}

// The folder `path` opened itself (a link at its end not followed), and whether it is a mount
// point: the root of a mount, or on another mount than the folder holding it.
struct Top {
  Fd fd;
  Opened info;
  bool mount = false;
};
Result<Top> look_at_top(Fd fd) {
  Top t;
  t.fd = std::move(fd);
  auto info = look_at(t.fd.get());
  if (!info) return std::move(info).take_error();
  t.info = info.value();
  Fd up(::openat(t.fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!up.valid()) return Err(last_os_error());
  auto above = look_at(up.get());
  if (!above) return std::move(above).take_error();
  // The root folder is its own "..".
  const bool root = above.value().dev == t.info.dev && above.value().ino == t.info.ino;
  t.mount = t.info.mount_root || (!root && other_mount(t.info, above.value()));
  return t;
}

Fd open_folder_nofollow(const std::string& path) {
  return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

struct Lister {
  const TreeLimits& limits;
  FolderTree& tree;

  // Lists the folders below the open folder `dir`; false once a limit cut the listing short.
  Result<bool> below_folder(int dir, const std::string& where, const Opened& info, size_t depth) {
    auto entries = entries_of(dir, info.dev);
    if (!entries) return std::move(entries).take_error();
    for (const auto& e : entries.value()) {
      const std::string at = below(where, e.name);
      if (e.mount) {
        if (!tree.mount) tree.mount = at;
        continue;
      }
      if (!e.dir) continue;
      auto sub = open_sub(dir, e.name, info);
      if (!sub) return std::move(sub).take_error();
      if (sub.value().kind == Sub::NotAFolder) continue;
      if (sub.value().kind == Sub::Mount) {
        if (!tree.mount) tree.mount = at;
        continue;
      }
      if (depth + 1 > limits.max_depth) {
        tree.cut = FolderTree::Cut::Depth;
        return false;
      }
      if (tree.folders.size() - 1 >= limits.max_folders) {  // the tree's own folder is not counted
        tree.cut = FolderTree::Cut::Folders;
        return false;
      }
      const Opened& si = sub.value().info;
      tree.folders.push_back({at, {static_cast<uint64_t>(si.dev), si.ino, {}}});
      auto more = below_folder(sub.value().fd.get(), at, si, depth + 1);
      if (!more || !more.value()) return more;
    }
    return true;
  }
};

// The hook of the descent for tests (see set_descent_hook_for_tests).
std::function<void(const std::string&)>& descent_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// Empties the folder open as `dir`, descending only through descriptors opened with O_NOFOLLOW,
// and stopping at a file system mounted inside before it deletes anything there.
Status empty_folder(int dir, const std::string& where, const Opened& info) {
  auto entries = entries_of(dir, info.dev);
  if (!entries) return std::move(entries).take_error();
  if (descent_hook()) descent_hook()(where);
  for (const auto& e : entries.value()) {
    const char* n = e.name.c_str();
    if (e.mount) return Err(mount_point_text(below(where, e.name)));
    if (e.dir) {
      auto sub = open_sub(dir, e.name, info);
      if (!sub) return std::move(sub).take_error();
      if (sub.value().kind == Sub::Mount) return Err(mount_point_text(below(where, e.name)));
      if (sub.value().kind == Sub::Folder) {
        HOLLIN_TRY(empty_folder(sub.value().fd.get(), below(where, e.name), sub.value().info));
        if (::unlinkat(dir, n, AT_REMOVEDIR) != 0) return Err(last_os_error());
        continue;
      }
      // Swapped for a link or a file since the look: removed as the entry it is now.
    }
    if (::unlinkat(dir, n, 0) != 0 && errno != ENOENT) return Err(last_os_error());
  }
  return ok();
}

}  // namespace

std::string mount_point_text(const std::string& path) { return path + " is the mount point of another file system"; }

Result<FolderTree> list_folder_tree(const std::string& given, const TreeLimits& limits) {
  // A trailing "/" would make the look-up follow a link at the end of the path.
  std::string path(path::without_trailing_slashes(given));
  Fd fd = open_folder_nofollow(path);
  if (!fd.valid()) return Err(last_os_error());
  auto top = look_at_top(std::move(fd));
  if (!top) return std::move(top).take_error();
  FolderTree tree;
  const Opened& info = top.value().info;
  tree.folders.push_back({path, {static_cast<uint64_t>(info.dev), info.ino, {}}});
  // Emptying a mount point empties the file system mounted there: nothing of it is listed.
  if (top.value().mount) {
    tree.mount = path;
    return tree;
  }
  Lister lister{limits, tree};
  auto listed = lister.below_folder(top.value().fd.get(), path, info, 0);
  if (!listed) return std::move(listed).take_error();
  return tree;
}

void set_descent_hook_for_tests(std::function<void(const std::string& folder)> hook) {
  descent_hook() = std::move(hook);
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
    Fd fd = open_folder_nofollow(path);
    if (fd.valid()) {
      auto top = look_at_top(std::move(fd));
      if (!top) return std::move(top).take_error();
      if (top.value().mount) return Err(mount_point_text(path));
      HOLLIN_TRY(empty_folder(top.value().fd.get(), path, top.value().info));
      top.value().fd.reset();
      if (::rmdir(path.c_str()) != 0) return Err(last_os_error());
      return ok();
    }
    if (errno != ELOOP && errno != ENOTDIR) return Err(last_os_error());
  }
  if (::unlink(path.c_str()) != 0) return Err(last_os_error());
  return ok();
}

}  // namespace hollin::fs
