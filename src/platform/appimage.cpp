#include "platform/appimage.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/numbers.h"
#include "platform/os_error.h"
#include "platform/unicode.h"

// The ELF header of the program this process runs, as the linker maps it.
extern "C" const ElfW(Ehdr) __ehdr_start;

namespace hollin {

namespace {

// A mount table has a line per mount: a few hundred KiB on the busiest systems.
constexpr uint64_t kMaxMountinfoBytes = 8 << 20;
constexpr uint64_t kMaxStatBytes = 4096;

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

struct Self {
  std::mutex mu;
  ProcFiles files;
  // The release this process installed over its AppImage, and where: what a restart runs.
  std::optional<std::pair<std::string, FileId>> installed;
};

Self& self() {
  static auto* s = new Self;  // never destroyed: threads may still ask at exit
  return *s;
}

Result<std::string> read_link(const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return Err(last_os_error());
  buf.resize(static_cast<size_t>(n));
  return buf;
}

enum class Links { Follow, Keep };

std::optional<FileId> file_id(const std::string& path, Links links) {
  struct stat st {};
  if ((links == Links::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::optional<std::string> env_text(const char* name) {
  const char* env = std::getenv(name);
  if (env == nullptr || !unicode::is_valid_utf8(env)) return std::nullopt;
  return std::string(env);
}

// Mount tables write a blank, tab, newline and backslash in a path as "\ooo".
std::string unescape_mount_path(std::string_view s) {
  auto octal = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return fields;
}

std::optional<dev_t> parse_dev(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto major = parse_u32(text.substr(0, colon));
  auto minor = parse_u32(text.substr(colon + 1));
  if (!major || !minor) return std::nullopt;
  return makedev(*major, *minor);
}

bool is_fuse_type(std::string_view fstype) { return fstype == "fuse" || fstype.starts_with("fuse."); }

std::optional<pid_t> pid_of(std::string_view name) {
  auto n = parse_u32(name);
  if (!n || *n < 1 || *n > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(*n);
}

// The parent's id in the text of a stat file: "pid (comm) S ppid ...", where comm may hold anything.
std::optional<pid_t> parent_in_stat(std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto fields = split_blanks(stat.substr(close + 1));
  if (fields.size() < 2) return std::nullopt;
  return pid_of(fields[1]);
}

bool holds_fuse_device(const std::string& fd_dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(fd_dir.c_str()), ::closedir);
  if (!d) return false;
  char target[64];
  while (dirent* e = ::readdir(d.get())) {
    ssize_t n = ::readlinkat(::dirfd(d.get()), e->d_name, target, sizeof target);
    if (n >= 0 && std::string_view(target, static_cast<size_t>(n)) == "/dev/fuse") return true;
  }
  return false;
}

// The running files of this process's children that hold /dev/fuse open: the servers of FUSE
// mounts that this process started (the type-2 runtime forks its server before it runs the
// program in its place). Empty when none can be seen.
std::vector<FileId> fuse_servers(const ProcFiles& proc) {
  std::vector<FileId> out;
  auto me_link = read_link(proc.processes + "/self");
  if (!me_link.ok()) return out;
  auto me = pid_of(*me_link);
  if (!me) return out;
  std::vector<pid_t> pids;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(proc.processes.c_str()), ::closedir);
    if (!d) return out;
    while (dirent* e = ::readdir(d.get()))
      if (auto pid = pid_of(e->d_name); pid && *pid != *me) pids.push_back(*pid);
  }
  for (pid_t pid : pids) {
    const std::string dir = proc.processes + "/" + std::to_string(pid);
    auto stat = fs::read_regular_file(dir + "/stat", kMaxStatBytes);
    if (!stat.ok() || parent_in_stat(*stat) != *me || !holds_fuse_device(dir + "/fd")) continue;
    if (auto id = file_id(dir + "/exe", Links::Follow)) out.push_back(*id);
  }
  return out;
}

std::string refusal(const std::string& path, const std::string& why) {
  return "refusing to install the update over " + path + ": " + why;
}

}  // namespace

// A type-2 AppImage is an ELF program whose identification padding holds "AI" and the type. It
// runs here only when it is built as this program is: the ELF header that the program was loaded
// from tells its class, byte order and machine.
AppImageHeader appimage_header(std::string_view head) {
  static_assert(kAppImageHeaderBytes >= sizeof(Elf64_Ehdr) && kAppImageHeaderBytes >= sizeof(Elf32_Ehdr));
  if (head.size() < EI_NIDENT || head.substr(0, SELFMAG) != ELFMAG ||
      head.substr(8, 3) != std::string_view("AI\x02", 3))
    return AppImageHeader::None;
  const auto elf_class = static_cast<unsigned char>(head[EI_CLASS]);
  const auto order = static_cast<unsigned char>(head[EI_DATA]);
  if ((elf_class != ELFCLASS32 && elf_class != ELFCLASS64) || (order != ELFDATA2LSB && order != ELFDATA2MSB))
    return AppImageHeader::None;
  if (head.size() < (elf_class == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr))) return AppImageHeader::None;
  // e_machine lies at the same offset in both classes, in the file's own byte order.
  static_assert(offsetof(Elf64_Ehdr, e_machine) == offsetof(Elf32_Ehdr, e_machine));
  const auto lo = static_cast<unsigned char>(head[offsetof(Elf64_Ehdr, e_machine) + (order == ELFDATA2LSB ? 0 : 1)]);
  const auto hi = static_cast<unsigned char>(head[offsetof(Elf64_Ehdr, e_machine) + (order == ELFDATA2LSB ? 1 : 0)]);
  const uint16_t machine = static_cast<uint16_t>(lo | hi << 8);
  const ElfW(Ehdr)& own = __ehdr_start;
  if (elf_class != own.e_ident[EI_CLASS] || order != own.e_ident[EI_DATA] || machine != own.e_machine)
    return AppImageHeader::OtherMachine;
  return AppImageHeader::Ours;
}

ProcFiles proc_files() {
  std::lock_guard<std::mutex> lock(self().mu);
  return self().files;
}

void set_proc_files(ProcFiles files) {
  std::lock_guard<std::mutex> lock(self().mu);
  self().files = std::move(files);
}

std::optional<std::string> appimage_path() { return env_text("APPIMAGE"); }
std::optional<std::string> appdir_path() { return env_text("APPDIR"); }

std::optional<MountEntry> top_mount_at(std::string_view mountinfo, std::string_view point) {
  std::optional<MountEntry> top;
  size_t at = 0;
  while (at < mountinfo.size()) {
    size_t end = mountinfo.find('\n', at);
    if (end == std::string_view::npos) end = mountinfo.size();
    // "id parent major:minor root mount-point options [optional fields] - type source super-options"
    auto fields = split_blanks(mountinfo.substr(at, end - at));
    at = end + 1;
    if (fields.size() < 7 || unescape_mount_path(fields[4]) != point) continue;
    auto dash = std::find(fields.begin() + 6, fields.end(), "-");
    if (dash == fields.end() || dash + 1 == fields.end()) continue;
    auto dev = parse_dev(fields[2]);
    if (!dev) continue;
    top = MountEntry{*dev, std::string(point), std::string(dash[1])};
  }
  return top;
}

Status check_runs_from(const std::string& path, const std::optional<std::string>& appdir, const ProcFiles& proc) {
  auto refuse = [&](const std::string& why) { return Err(refusal(path, why)); };
  if (!appdir || appdir->empty()) return refuse("APPDIR is not set, so this program does not run from an AppImage");
  const std::string not_mount = *appdir + " is not the mount point of an AppImage";
  std::unique_ptr<char, void (*)(void*)> real(::realpath(appdir->c_str(), nullptr), std::free);
  if (!real) return refuse(not_mount + " (" + last_os_error() + ")");
  const std::string point = real.get();
  struct stat dir {};
  if (::stat(point.c_str(), &dir) != 0) return refuse(not_mount + " (" + last_os_error() + ")");

  auto table = fs::read_regular_file(proc.mountinfo, kMaxMountinfoBytes);
  if (!table.ok()) return refuse("the mount table " + proc.mountinfo + " cannot be read: " + table.error());
  // The top mount is what the folder shows; a covered FUSE mount below another one does not count.
  auto mount = top_mount_at(*table, point);
  if (!mount || !is_fuse_type(mount->fstype) || mount->dev != dir.st_dev) return refuse(not_mount);

  auto exe = read_link(proc.exe);
  if (!exe.ok()) return refuse("the running program cannot be found: " + exe.error());
  auto exe_id = file_id(proc.exe, Links::Follow);
  if (!exe->starts_with(point + "/") || !exe_id || exe_id->dev != mount->dev)
    return refuse("this program runs from " + *exe + ", not from the AppImage mounted at " + *appdir);

  auto servers = fuse_servers(proc);
  if (servers.empty()) return ok();
  auto named = file_id(path, Links::Keep);
  if (!named) return refuse(last_os_error());
  if (std::find(servers.begin(), servers.end(), *named) != servers.end()) return ok();
  {
    std::lock_guard<std::mutex> lock(self().mu);
    if (self().installed == std::pair{path, *named}) return ok();
  }
  return refuse("the AppImage mounted at " + *appdir + " is another file");
}

Status fix_appimage_permissions() {
  std::string path;
  if (auto named = appimage_path()) {
    // APPIMAGE naming nothing is an error of its own, not a reason to change another file.
    struct stat st {};
    if (::stat(named->c_str(), &st) != 0) return Err(last_os_error());
    if (auto own = update_target(); own.ok()) path = std::move(own).value();
  }
  if (path.empty()) {
    auto exe = read_link(proc_files().exe);
    if (!exe.ok()) return std::move(exe).take_error();
    path = std::move(exe).value();
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err(last_os_error());
  if (::chmod(path.c_str(), (st.st_mode & 07777) | 0111) != 0) return Err(last_os_error());
  return ok();
}

std::string restart_image() {
  if (auto own = update_target(); own.ok()) return std::move(own).value();
  return proc_files().exe;
}

Status check_appimage_file(const std::string& path) {
  auto refuse = [&](const std::string& why) { return Err(refusal(path, why)); };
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
  char head[kAppImageHeaderBytes];
  ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
  if (n < 0) return refuse(last_os_error());
  switch (appimage_header(std::string_view(head, static_cast<size_t>(n)))) {
    case AppImageHeader::Ours:
      return ok();
    case AppImageHeader::OtherMachine:
      return refuse("it is an AppImage for another machine");
    case AppImageHeader::None:
      break;
  }
  return refuse("it is not an AppImage");
}

Result<std::string> update_target() {
  auto named = appimage_path();
  if (!named) return Err("self-update replaces the AppImage this program was started from, but APPIMAGE is not set");
  HOLLIN_TRY(check_appimage_file(*named));
  HOLLIN_TRY(check_runs_from(*named, appdir_path(), proc_files()));
  return *named;
}

std::vector<std::string> remove_leftover_installs(const std::string& path) { return fs::remove_leftovers_beside(path); }

Status replace_program_file(const std::string& path, std::string_view data) {
  // A kill in the middle of an earlier install left its temporary here.
  (void)remove_leftover_installs(path);
  if (auto w = fs::replace_file_atomic(path, data, 0755); !w)
    return Err("failed to install the update over " + path + ": " + w.error());
  if (auto id = file_id(path, Links::Keep)) {
    std::lock_guard<std::mutex> lock(self().mu);
    self().installed = std::pair{path, *id};
  }
  return ok();
}

}  // namespace hollin
