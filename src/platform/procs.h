// Finding the runtime processes of a pier from /proc. One matcher decides for every stop, kill,
// lock-liveness and orphan check. A pier's own lock names its runtime, and that is the first answer:
//   - the process that holds the write lock of the pier's `.vere.lock`, as the kernel names it, is
//     the pier's runtime whatever its program is called or its arguments lead to;
//   - then the runtime program whose pid the pier's `.urb/lock` names, unless it started after that
//     file was last written (its pid given again);
// and a runtime that the own lock of another pier's folder names is not this pier's. The kernel
// names the holder of a file, not of a pier: a lock file is the pier's own only as a regular file
// at its place (not a link) with one name, that no other known pier's lock leads to. A shared one
// (a snapshot made with hard links, a link to another pier's) names nothing by itself.
// Otherwise a live, non-zombie process other than this one is a runtime of the pier when
//   - it names the pier: argv[0] is "<pier>/.run", or one argument is the pier. Arguments are
//     compared as folders: relative ones read against the process's own working folder, each side
//     by its folder identity (folder_id.h), so `urbit zod` started in the pier's parent folder, a
//     link or a bind mount of the pier names the pier, while /s/zod never names /s/zod2 or
//     /s/zod/x. Never a substring or a pattern;
//   - and it is a runtime program: argv[0] named `urbit`, `vere`, `.run`, `urbit-*` or `vere-*`;
//     or its executable is the same file (device and inode) as the ship's recorded runtime, or its
//     argv[0] is that path.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folder_id.h"
#include "platform/result.h"

namespace hollin::procs {

// ---- the pier's lock file ----

// A lock file holds one process id.
inline constexpr uint64_t kMaxLockFileBytes = 4096;
// The text of "<pier>/.urb/lock": a regular file of at most kMaxLockFileBytes, else the error.
Result<std::string> read_lock_file(const std::string& pier_path);
// A lock file's process id: decimal digits with an optional leading "+", trimmed of white space,
// at most 4294967295.
std::optional<uint32_t> parse_lock_pid(std::string_view text);
// The pid in "<pier>/.urb/lock", when the file is there and reads as one.
std::optional<uint32_t> read_lock_pid(const std::string& pier_path);

// `.urb/lock` is only text: a pid that the system may since have given to another process. A
// process that started after the file was last written is not the one that wrote it. The margin
// covers the clocks' steps (a file's time comes from the kernel's coarse clock, a start time counts
// in ticks) and a clock set back a little between the start and the write.
inline constexpr std::chrono::seconds kLockClockMargin{2};
// Whether pid is a process that did not start after `written` (on the wall clock, within the
// margin); false when its start cannot be read.
bool started_by(uint64_t pid, const struct timespec& written);

// ---- the runtime's own lock ----

// The runtime keeps "<pier>/.vere.lock": it writes its pid there and holds a POSIX write lock on the
// file's first byte for as long as it runs. The kernel names the holder and forgets it when the
// process ends; the file's text is never read, so a copy of the pier, a re-pointed link or a reused
// pid cannot mislead it.
inline constexpr const char* kVereLock = ".vere.lock";
// The holder of a lock on the first byte of the regular file `file`: none when the file is not
// there or nothing holds one; 0 for a holder that this process cannot name (in another pid
// namespace, or by the lock of an open file description).
std::optional<pid_t> lock_holder(const std::string& file);
// lock_holder of the pier's `.vere.lock`.
std::optional<pid_t> vere_lock_holder(std::string_view pier_path);
// The folder at `pier_path` when pid holds its lock there: the `.vere.lock` the kernel names it
// for, or a `.urb/lock` naming it. The folder is opened once and both are read through it, so the
// identity is that of the folder where the lock was found.
std::optional<fs::FolderId> folder_locked_by(const std::string& pier_path, pid_t pid);

// Whether pid (2..INT32_MAX) is a process that exists and has not ended (a zombie has).
bool is_live(uint64_t pid);

// Waits up to `limit` of real time (a killed process takes a moment to end) until pid is not live.
// Whether it ended.
bool wait_for_end(uint64_t pid, std::chrono::milliseconds limit);

// The live (not zombie) children of `parent` whose executable's file name is `program`.
std::vector<pid_t> live_children_running(pid_t parent, std::string_view program);

// ---- the matcher ----

// What one check matches processes against; read once, so a scan of /proc reads the lock file and
// the runtime's identity once.
struct PierRuntimes {
  std::string pier;         // as given, without trailing slashes
  fs::FolderId id;          // its folder
  std::string binary_path;  // the ship's recorded runtime; empty when none is known
  std::optional<std::pair<dev_t, ino_t>> binary_file;
  std::optional<pid_t> vere_holder;  // vere_lock_holder of the pier
  bool own_vere = false;             // whether `.vere.lock` is the pier's own file
  std::optional<uint32_t> lock_pid;  // what `.urb/lock` says
  struct timespec lock_written{};    // when it was last written
  bool own_urb = false;              // whether `.urb/lock` is the pier's own file
  std::optional<std::pair<dev_t, ino_t>> vere_file, urb_file;  // the files its lock paths lead to
  // What the own locks of the other piers this program knows say: read once, when first needed
  // (with many piers, most checks never need them).
  struct KnownLock {
    fs::FolderId id;
    std::optional<pid_t> holder;       // of its `.vere.lock`
    std::optional<uint32_t> lock_pid;  // of its `.urb/lock`
    struct timespec lock_written{};
  };
  mutable std::optional<std::vector<KnownLock>> known;
};
PierRuntimes pier_runtimes(std::string_view pier, std::string_view binary_path = {});

// The matcher: whether pid is a live, non-zombie runtime of the pier (never this process, never a
// pid outside 2..INT32_MAX).
bool is_pier_runtime(uint64_t pid, const PierRuntimes& target);

// Who holds a pier's `.vere.lock`:
//   - Free: nothing (or only a process that has ended);
//   - Runtime: a runtime of the pier, by the matcher;
//   - Unnamed: a process the kernel cannot name (another pid namespace, an open file description's
//     lock): the pier is in use, and nothing may stop, signal or maintain it;
//   - Elsewhere: through a file the pier shares with another pier, a process that is not this
//     pier's runtime: the pier is not running, and nothing may start on it.
enum class LockHold { Free, Runtime, Unnamed, Elsewhere };
struct PierLock {
  LockHold hold = LockHold::Free;
  pid_t pid = 0;  // the holder, for Runtime and Elsewhere
};
PierLock pier_lock(const PierRuntimes& target);
PierLock pier_lock(std::string_view pier, std::string_view binary_path = {});
// What the lock says of whether the pier runs: it does (Runtime, Unnamed), it does not (Elsewhere),
// or nothing (Free).
std::optional<bool> says_running(const PierLock& lock);
// The answers for a pier that is Unnamed or Elsewhere.
std::string unnamed_holder_text(std::string_view pier);
std::string held_elsewhere_text(std::string_view pier, pid_t pid);
// Ok while nothing forbids stopping, starting or maintaining the pier: it is Free or Runtime.
[[nodiscard]] Status check_lock_usable(const PierLock& lock, std::string_view pier);
[[nodiscard]] Status check_lock_usable(std::string_view pier, std::string_view binary_path = {});

// Live runtime processes of the pier, this process excluded. Fails only when /proc cannot be listed.
Result<std::vector<pid_t>> runtime_pids_of_pier(std::string_view pier, std::string_view binary_path = {});

// The matcher over many folders at once: the live runtime processes (this one excluded) that the
// lock of one of `folders` names (each given by a path that leads to it), then those that name one of
// them (device and inode; a path that is not there names none of them), read as the matcher reads a
// process's arguments, unless the lock of a folder outside them names it. Besides its name, a
// process is a runtime program when its program is one of `binary_paths` (by path or as the same
// file). Fails only when /proc cannot be listed.
struct FolderRuntimes {
  std::vector<std::string> folder_paths;
  std::vector<std::string> binary_paths;
};
Result<std::vector<pid_t>> runtime_pids_in_folders(const std::set<std::pair<uint64_t, uint64_t>>& folders,
                                                   const FolderRuntimes& marks);

// The one rule for a pier's lock files in every operation: `.vere.lock` holds the pier while a
// process holds its lock; `.urb/lock` while the pid it names is a live runtime of that pier by the
// matcher. A pid that is gone, out of range or now another process's leaves a stale file.
bool lock_names_runtime(const std::string& lock_file, const PierRuntimes& target);
bool lock_names_runtime(const std::string& lock_file, std::string_view pier, std::string_view binary_path = {});
// Whether the pier's lock names a live runtime of it: a holder of its `.vere.lock`, else the pid of
// its `.urb/lock` by lock_names_runtime.
bool pier_lock_names_runtime(std::string_view pier, std::string_view binary_path = {});
// Removes a lock file unless it holds the pier: while it does, it is what keeps a second runtime
// off the pier. Whether the file is gone afterwards (a missing file is).
bool remove_lock_unless_held(const std::string& lock_file, std::string_view pier, std::string_view binary_path = {});

// The pier paths whose lock files the matcher reads to tell which pier a runtime holds: those this
// program knows, given by the shared state. The source is called with no lock of the shared state
// held by the caller of the matcher.
void set_known_piers(std::function<std::vector<std::string>()> source);

// is_pier_runtime for a pier read afresh.
bool is_runtime_of_pier(uint64_t pid, std::string_view pier, std::string_view binary_path = {});

// The part of the matcher that needs only an argument vector (no working folder, lock file or
// executable): a runtime name and the pier's exact text.
bool is_runtime_cmdline(const std::vector<std::string>& argv, std::string_view pier);

// The argument vector of a live process (empty when it is gone or unreadable).
std::vector<std::string> cmdline_of(pid_t pid);
bool is_zombie(pid_t pid);

// The only pids that may ever be signalled by number.
inline bool signallable_pid(uint64_t pid) { return pid > 1 && pid <= 0x7fffffffULL; }

}  // namespace hollin::procs
