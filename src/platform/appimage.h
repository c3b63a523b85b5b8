// The program's own file: giving it its execute bits back, restarting it, and replacing it with a
// new release (the self-update). That file is the AppImage named by $APPIMAGE, but only when it is
// the AppImage this process runs from: every child of an AppImage inherits APPIMAGE and APPDIR, so
// a program started from a terminal that is itself an AppImage finds the terminal's path there.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace hollin {

// Where the program looks at itself: the link to its running file, its mount table, and the process
// table (`self`, and a folder per process id with `stat`, `exe` and `fd/`). The system's by default.
struct ProcFiles {
  std::string exe = "/proc/self/exe";
  std::string mountinfo = "/proc/self/mountinfo";
  std::string processes = "/proc";
};

// The files that the functions below read. Tests, and the end-to-end hooks of test builds, point
// them at a layout of their own. Thread-safe.
ProcFiles proc_files();
void set_proc_files(ProcFiles files);

// $APPIMAGE when it is set to valid text (even empty); none otherwise.
std::optional<std::string> appimage_path();
// $APPDIR likewise: the mount point of the AppImage that the program was started from.
std::optional<std::string> appdir_path();

// The file is update_target() when APPIMAGE names this program's AppImage, else the running
// program (also when APPIMAGE names another file). Adds u+x, g+x and o+x to its mode; the OS error
// text on failure. An APPIMAGE that names nothing (or is empty) fails with the OS error, without
// falling back.
[[nodiscard]] Status fix_appimage_permissions();

// What `head`, the start of a file, says of it: the header of a type-2 AppImage (the ELF magic,
// then "AI" and 2 at offset 8, in a whole ELF header) for the machine this program runs on (the
// same ELF class, byte order and machine as the program's own), one for another machine, or none
// (also a file too short to hold the header).
enum class AppImageHeader { Ours, OtherMachine, None };
AppImageHeader appimage_header(std::string_view head);
// The bytes of a file's start that appimage_header needs at most.
inline constexpr size_t kAppImageHeaderBytes = 64;

// Whether a self-update may replace `path`: only an AppImage of this user, that is a regular file
// (not a link) owned by the effective user whose header marks a type-2 AppImage for this machine
// (appimage_header). Else "refusing to install the update over {path}: {why}", or "the AppImage
// {path} cannot be replaced: {OS error}" when it cannot be looked at.
[[nodiscard]] Status check_appimage_file(const std::string& path);

// One line of a mount table: the device, the mount point (unescaped) and the file-system type.
struct MountEntry {
  dev_t dev = 0;
  std::string point;
  std::string fstype;
};
// The mount on top at `point` (an exact path, no trailing "/") in the text of a mountinfo file:
// the last line mounted there. None when nothing is mounted there.
std::optional<MountEntry> top_mount_at(std::string_view mountinfo, std::string_view point);

// Whether this process runs from the AppImage `path`, whose mount point is `appdir`:
//   - `appdir` is the mount point of a FUSE file system (the top mount there, on the very device
//     that the folder shows);
//   - the running program (proc.exe) lies inside it, on that device;
//   - where the process that serves the mount can be seen (a child of this process holding
//     /dev/fuse open: the type-2 runtime leaves it so), it runs the very file `path` (device and
//     inode), or `path` is the release that this process installed over that file.
// Else "refusing to install the update over {path}: {why}".
[[nodiscard]] Status check_runs_from(const std::string& path, const std::optional<std::string>& appdir,
                                     const ProcFiles& proc);

// The file a self-update replaces, a restart runs and fix_appimage_permissions changes:
// appimage_path() when check_appimage_file and check_runs_from (with appdir_path() and
// proc_files()) pass. Without $APPIMAGE the error says so (a program installed otherwise is not
// replaced).
[[nodiscard]] Result<std::string> update_target();

// What a restart runs: update_target(), so that an AppImage replaced by a self-update starts in its
// new release (the running image belongs to the old file's mount), else the running program
// (proc_files().exe).
std::string restart_image();

// Removes the temporaries that installs over `path` left when they were killed (those whose
// process is gone); gives their paths.
std::vector<std::string> remove_leftover_installs(const std::string& path);

// Replaces the program file `path` with `data`: a temporary file in the same folder, mode 0755,
// synced, then renamed over it, so the old program stays whole until the new one is complete (a
// link put at `path` meanwhile is replaced itself, never written through). Temporaries of earlier
// installs whose process is gone are removed first. The new file then stands for the AppImage that
// this process runs from (check_runs_from) until the program restarts into it.
// "failed to install the update over {path}: {OS error}" on failure.
[[nodiscard]] Status replace_program_file(const std::string& path, std::string_view data);

}  // namespace hollin
