/*
 * Writes to a temporary folder the files that the AppImage checks read, then points APPIMAGE,
 * APPDIR and the process-wide proc files at them. The constructor saves the old values of all
 * three before it changes them, and the destructor puts them back. Later calls to set_mounts,
 * add_process and set_running edit the same files, so a test can change the scene while the layout
 * lives.
 */
#include "support/appimage_layout.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/fs.h"

namespace hollin::test {
namespace {

// An unset variable gives nullopt and an empty one an empty string, so that restore can tell
// unsetting from setting to "".
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

// The kernel writes these four characters as octal in mountinfo, since spaces separate its fields:
// "/a b" becomes "/a\040b".
std::string escape_mount_path(const std::string& p) {
  std::string out;
  for (char c : p) {
    if (c == ' ') out += "\\040";
    else if (c == '\t') out += "\\011";
    else if (c == '\n') out += "\\012";
    else if (c == '\\') out += "\\134";
    else out.push_back(c);
  }
  return out;
}

// symlink fails on an existing name, hence the unlink first. The target need not exist, so
// "pipe:[4242]" works as a descriptor's link.
void link_to(const std::string& target, const std::string& link) {
  ::unlink(link.c_str());
  if (::symlink(target.c_str(), link.c_str()) != 0) std::abort();
}

}  // namespace

std::string mountinfo_line(const std::string& point, const std::string& fstype, std::optional<dev_t> dev) {
  if (!dev) {
    struct stat st {};
    if (::stat(point.c_str(), &st) != 0) std::abort();
    dev = st.st_dev;
  }
  // The lone "-" ends the optional fields such as shared:30; the type, source and options follow
  // it.
  return "50 25 " + std::to_string(major(*dev)) + ":" + std::to_string(minor(*dev)) + " / " +
         escape_mount_path(point) + " ro,nosuid,nodev,relatime shared:30 - " + fstype + " " +
         escape_mount_path(point) + " ro,user_id=" + std::to_string(::geteuid()) + ",group_id=0";
}

AppImageLayout::AppImageLayout()
    : old_appimage_(env("APPIMAGE")), old_appdir_(env("APPDIR")), old_files_(proc_files()) {
  write_text(appimage(), fake_appimage("the program as installed"));
  ::chmod(appimage().c_str(), 0644);
  // APPDIR is built from the resolved path, so it holds no symlinks even where the temporary
  // folder's own path does.
  char real[PATH_MAX];
  if (::realpath(dir_.path().c_str(), real) == nullptr) std::abort();
  appdir_ = std::string(real) + "/mnt";
  if (!fs::create_dir_all(appdir_ + "/usr/bin").ok()) std::abort();
  write_text(program(), "the program inside the mount");
  write_text(sub("urbit"), "a runtime");
  if (!fs::create_dir_all(sub("proc")).ok()) std::abort();
  // A relative link: it reads "100", and dangles until add_process makes that folder beside it.
  link_to(std::to_string(kSelf), sub("proc/self"));
  add_process(kSelf, 99, program(), {"/dev/null"});
  // The server runs the file's inode, which a release renamed over the path does not change: a
  // second name of it stands for that.
  if (::link(appimage().c_str(), sub("running-image").c_str()) != 0) std::abort();
  add_process(kServer, kSelf, sub("running-image"), {"/dev/null", "/dev/null", "/dev/null", "/dev/fuse"});
  add_process(kRuntime, kSelf, sub("urbit"), {"/dev/null", "pipe:[4242]"});
  // With no device given, the line takes the folder's own, so it agrees with stat on the files
  // inside. It must come after add_process(kSelf), which makes the folder that holds mountinfo.
  set_mounts({mountinfo_line(appdir_, "fuse.Hollin.AppImage")});
  ::setenv("APPIMAGE", appimage().c_str(), 1);
  ::setenv("APPDIR", appdir_.c_str(), 1);
  set_proc_files(proc());
}

AppImageLayout::~AppImageLayout() {
  restore("APPIMAGE", old_appimage_);
  restore("APPDIR", old_appdir_);
  set_proc_files(old_files_);
}

ProcFiles AppImageLayout::proc() const {
  return ProcFiles{sub("proc/self/exe"), sub("proc/self/mountinfo"), sub("proc")};
}

// Replaces the whole table; an empty list leaves just the root's line.
void AppImageLayout::set_mounts(const std::vector<std::string>& lines) {
  std::string text = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
  for (const auto& l : lines) text += l + "\n";
  write_text(sub("proc/" + std::to_string(kSelf) + "/mountinfo"), text);
}

// For a pid already there, the old fd folder goes first, or descriptors beyond a shorter new list
// would stay.
void AppImageLayout::add_process(pid_t pid, pid_t parent, const std::string& exe, const std::vector<std::string>& fds) {
  const std::string d = sub("proc/" + std::to_string(pid));
  (void)fs::remove_all(d + "/fd");
  if (!fs::create_dir_all(d + "/fd").ok()) std::abort();
  // The process name is "a) b", so a reader has to look for the last parenthesis: "101 (a) b) S
  // 100" has parent 100.
  write_text(d + "/stat", std::to_string(pid) + " (a) b) S " + std::to_string(parent) + " " + std::to_string(pid) +
                              " 0 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0\n");
  link_to(exe, d + "/exe");
  for (size_t i = 0; i < fds.size(); ++i) link_to(fds[i], d + "/fd/" + std::to_string(i));
}

void AppImageLayout::remove_process(pid_t pid) { (void)fs::remove_all(sub("proc/" + std::to_string(pid))); }

void AppImageLayout::set_running(const std::string& exe) { link_to(exe, sub("proc/" + std::to_string(kSelf) + "/exe")); }

}  // namespace hollin::test
