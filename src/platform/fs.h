// File-system helpers that answer errors as the OS error text.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace hollin::fs {

// stat(2), following links; none on any failure (the path "is not there").
std::optional<struct stat> examine(const std::string& path);
inline bool exists(const std::string& path) { return examine(path).has_value(); }

Result<std::string> read_file(const std::string& path);

// Creates the folder and any missing parents; new folders get `mode` (before the umask).
Status create_dir_all(const std::string& path, mode_t mode = 0777);

// Writes data to a temporary file beside `path`, sets `mode`, syncs and renames it over `path`.
// The temporary is removed on any failure; readers never see a partial file.
Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Moves `path` aside as "<path>.bad-<unix time>" (keeping an unreadable data file for the user).
Result<std::string> keep_aside(const std::string& path, int64_t unix_time);

// A fresh private folder (0700) under the system's temporary folder.
Result<std::string> make_private_temp_dir(std::string_view prefix);

// Removes a file tree (no-op when missing). Symbolic links are removed, never followed.
Status remove_all(const std::string& path);

}  // namespace hollin::fs
