// File-system helpers that answer errors as the OS error text.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/folder_id.h"
#include "platform/result.h"

namespace hollin::fs {

// stat(2), following links; none on any failure (the path "is not there").
std::optional<struct stat> examine(const std::string& path);
inline bool exists(const std::string& path) { return examine(path).has_value(); }
// Whether anything is at `path` (stat(2), following links): false only when nothing is (ENOENT,
// ENOTDIR); the OS error text when the system cannot tell (no permission, an I/O error, ...).
Result<bool> is_there(const std::string& path);

Result<std::string> read_file(const std::string& path);

// Reads a data file whole, but only a regular file (checked on the open descriptor, which is opened
// without blocking, so a FIFO or a device never stalls or floods the reader) of at most `max_bytes`.
// "not a regular file", "larger than {max_bytes} bytes", or the OS error text.
Result<std::string> read_regular_file(const std::string& path, uint64_t max_bytes);

// A data file of the program as a read finds it. Damaged comes only from what the file is: not a
// regular file, or larger than `max_bytes`. An error of the system in reaching or reading it (out
// of descriptors or memory, an I/O error, no permission) is Unreachable: the file may well be whole.
struct DataFileRead {
  enum class Found { Missing, Text, Damaged, Unreachable };
  Found found = Found::Missing;
  std::string text;  // Text: the contents; Damaged, Unreachable: why (the OS error text for the latter)
};
DataFileRead read_data_file(const std::string& path, uint64_t max_bytes);

// The folder `dir` ("" is the working folder) opened for reading, following links.
Fd open_folder(const std::string& dir);

// A listing of the open folder `dir`, read through a copy of its descriptor so that `dir` stays
// open; the OS error text when no copy can be made (out of descriptors) or it cannot be listed.
using FolderListing = std::unique_ptr<DIR, int (*)(DIR*)>;
Result<FolderListing> list_open_folder(int dir);

// Creates the folder and any missing parents; new folders get `mode` (before the umask).
Status create_dir_all(const std::string& path, mode_t mode = 0777);

// Writes data to a temporary file "<file>.tmp-<pid>-<n>" beside the file, sets `mode`, syncs,
// renames it over the file and syncs the folder. Every descriptor it needs is open before the
// rename, so a save that fails (out of descriptors included) has changed nothing. When `path` is
// a symbolic link the write goes through it to its target, so the link stays; a dangling link is
// never replaced (its target may be on a disk that is not mounted): "refusing to replace {path},
// a link to the missing {target}". The temporary is removed on any failure; readers never see a
// partial file.
Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode = 0600);
// The same, but a link at `path` is replaced itself, never written through.
Status replace_file_atomic(const std::string& path, std::string_view data, mode_t mode);

// The program's temporary files are named "<stem><pid>-<n>": the id of the writing process and a
// count. A new one, "<prefix><pid>-<n>" where `prefix` is the folder joined with the stem, opened
// for writing with O_EXCL and the given mode.
struct Temporary {
  std::string path;
  Fd fd;
};
Result<Temporary> create_temporary(const std::string& prefix, mode_t mode);

// Removes the temporaries that a kill left in `dir`: regular files of this user named exactly
// "<stem><pid>-<n>" whose process is gone. Those of a live process (this one included) may be in
// the middle of their write and stay. Gives the names removed.
std::vector<std::string> remove_leftover_temporaries(const std::string& dir, std::string_view stem);
// The same for the temporaries of replace_file_atomic(file), which lie beside `file`. Gives the
// paths removed.
std::vector<std::string> remove_leftovers_beside(const std::string& file);
// The same for the temporaries of write_file_atomic(path): beside the link's target when `path` is
// a link. Gives the paths removed.
std::vector<std::string> remove_leftover_saves(const std::string& path);

// Moves `path` aside as "<path>.bad-<unix time>" (keeping an unreadable data file for the user), or
// as "<path>.bad-<unix time>-<n>" when an earlier copy has that name: a kept copy is never replaced.
Result<std::string> keep_aside(const std::string& path, int64_t unix_time);

// A temporary file (0600) under the system's temporary folder that has no name, so it is gone
// with its descriptor whatever happens to the program. Open for reading and writing.
Result<Fd> anonymous_temp_file();

// A fresh private folder (0700) under the system's temporary folder.
Result<std::string> make_private_temp_dir(std::string_view prefix);

// Removes a file tree (no-op when missing). Symbolic links are removed, never followed: the walk
// goes through descriptors opened without following links, so a folder swapped for a link while
// the walk runs is not entered either. Nor is a file system mounted there or inside the tree: each
// folder opened is checked on its own descriptor before anything in it is touched (a mount that
// appeared after the folder holding it was listed included), and the walk stops there with
// "{mount point} is the mount point of another file system".
Status remove_all(const std::string& path);

// Tests: `hook` is called by remove_all with each folder's path once it has listed the folder and
// before it touches anything in it; empty: none.
void set_descent_hook_for_tests(std::function<void(const std::string& folder)> hook);

// The folders of a tree by identity: the folder `path` (a link at its end not followed) and every
// folder below it, reached through descriptors opened without following links. No file system
// mounted there or inside is entered (each opened folder is checked on its own descriptor); the
// first such mount point met is `mount`. The listing stops when it would go deeper than
// `max_depth` levels below `path` or hold more than `max_folders` folders below it, and says so.
struct TreeLimits {
  size_t max_folders;
  size_t max_depth;
};
struct FolderTree {
  struct Folder {
    std::string path;
    FolderId id;
  };
  enum class Cut { None, Folders, Depth };
  std::vector<Folder> folders;  // `path` itself first
  std::optional<std::string> mount;
  Cut cut = Cut::None;
};
Result<FolderTree> list_folder_tree(const std::string& path, const TreeLimits& limits);

// "{path} is the mount point of another file system".
std::string mount_point_text(const std::string& path);

}  // namespace hollin::fs
