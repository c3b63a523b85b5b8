// File-system helpers that answer errors as the OS error text.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/result.h"

namespace hollin::fs {

// stat(2), following links; none on any failure (the path "is not there").
std::optional<struct stat> examine(const std::string& path);
inline bool exists(const std::string& path) { return examine(path).has_value(); }

Result<std::string> read_file(const std::string& path);

// Reads a data file whole, but only a regular file (checked on the open descriptor, which is opened
// without blocking, so a FIFO or a device never stalls or floods the reader) of at most `max_bytes`.
// "not a regular file", "larger than {max_bytes} bytes", or the OS error text.
Result<std::string> read_regular_file(const std::string& path, uint64_t max_bytes);

// Creates the folder and any missing parents; new folders get `mode` (before the umask).
Status create_dir_all(const std::string& path, mode_t mode = 0777);

// Writes data to a temporary file "<file>.tmp-<pid>-<n>" beside the file, sets `mode`, syncs,
// renames it over the file and syncs the folder. When `path` is a symbolic link the write goes
// through it to its target, so the link stays; a dangling link is never replaced (its target may
// be on a disk that is not mounted): "refusing to replace {path}, a link to the missing {target}".
// The temporary is removed on any failure; readers never see a partial file.
Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Removes the temporaries that write_file_atomic left in `dir` when the program was killed in the
// middle of a save: those of a process that is gone (or of this one) and those older than an hour.
// Gives the names removed.
std::vector<std::string> remove_stale_temporaries(const std::string& dir);

// Moves `path` aside as "<path>.bad-<unix time>" (keeping an unreadable data file for the user).
Result<std::string> keep_aside(const std::string& path, int64_t unix_time);

// A temporary file (0600) under the system's temporary folder that has no name, so it is gone
// with its descriptor whatever happens to the program. Open for reading and writing.
Result<Fd> anonymous_temp_file();

// A fresh private folder (0700) under the system's temporary folder.
Result<std::string> make_private_temp_dir(std::string_view prefix);

// Removes a file tree (no-op when missing). Symbolic links are removed, never followed: the walk
// goes through descriptors opened without following links, so a folder swapped for a link while
// the walk runs is not entered either.
Status remove_all(const std::string& path);

}  // namespace hollin::fs
