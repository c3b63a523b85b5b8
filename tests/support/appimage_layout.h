// A running AppImage laid out in a folder, for the checks on which AppImage this process runs from.
// A folder stands for the FUSE mount (no FUSE mount is made), and a process table of files stands
// for /proc:
//   <dir>/Hollin.AppImage          the AppImage file, APPIMAGE
//   <dir>/mnt                      its mount point, APPDIR, holding usr/bin/hollin
//   <dir>/proc/self -> 100         this process, running <dir>/mnt/usr/bin/hollin, with the mount
//                                  table <dir>/proc/100/mountinfo (the folder mounted as fuse)
//   <dir>/proc/101                 its child that serves the mount: runs the AppImage file (its
//                                  inode, named <dir>/running-image too) and holds /dev/fuse open
//   <dir>/proc/102                 its child that runs a ship's runtime
// While the layout lives, APPIMAGE and APPDIR name it and the checks read its process table.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/appimage.h"
#include "support/test_support.h"

namespace hollin::test {

// A line of a mount table for `point` of the given type, on `dev` (the device that the folder
// shows when none is given).
std::string mountinfo_line(const std::string& point, const std::string& fstype, std::optional<dev_t> dev = {});

class AppImageLayout {
 public:
  static constexpr pid_t kSelf = 100, kServer = 101, kRuntime = 102;

  AppImageLayout();
  ~AppImageLayout();
  AppImageLayout(const AppImageLayout&) = delete;
  AppImageLayout& operator=(const AppImageLayout&) = delete;

  std::string sub(const std::string& rel) const { return dir_.sub(rel); }
  std::string appimage() const { return sub("Hollin.AppImage"); }
  std::string appdir() const { return appdir_; }
  std::string program() const { return appdir_ + "/usr/bin/hollin"; }
  ProcFiles proc() const;

  // The mount table: these lines after the root's.
  void set_mounts(const std::vector<std::string>& lines);
  // A process of the table; `exe` is what it runs, `fds` what its open descriptors name.
  void add_process(pid_t pid, pid_t parent, const std::string& exe, const std::vector<std::string>& fds = {});
  void remove_process(pid_t pid);
  // What this process runs.
  void set_running(const std::string& exe);

 private:
  TempDir dir_;
  std::string appdir_;
  std::optional<std::string> old_appimage_, old_appdir_;
  ProcFiles old_files_;
};

}  // namespace hollin::test
