// The program's own file: giving it its execute bits back, and replacing it with a new release
// (the self-update). The file is the AppImage named by $APPIMAGE.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace hollin {

// $APPIMAGE when it is set to valid text (even empty); none otherwise.
std::optional<std::string> appimage_path();

// The file is appimage_path() when there is one, else the running program.
// Adds u+x, g+x and o+x to its mode; the OS error text on failure.
[[nodiscard]] Status fix_appimage_permissions();

// Whether a self-update may replace `path`: only an AppImage of this user, that is a regular file
// (not a link) owned by the effective user whose header marks a type-2 AppImage (ELF, with "AI"
// and 2 at offset 8). Else "refusing to install the update over {path}: {why}", or "the AppImage
// {path} cannot be replaced: {OS error}" when it cannot be looked at.
[[nodiscard]] Status check_appimage_file(const std::string& path);

// The file a self-update replaces: appimage_path() when check_appimage_file passes. Without
// $APPIMAGE the error says so (a program installed otherwise is not replaced).
[[nodiscard]] Result<std::string> update_target();

// What a restart runs: the AppImage file, so that one replaced by a self-update starts in its new
// release (the running image belongs to the old file's mount), else the running program.
std::string restart_image();

// Removes the temporaries that installs over `path` left when they were killed (those whose
// process is gone); gives their paths.
std::vector<std::string> remove_leftover_installs(const std::string& path);

// Replaces the program file `path` with `data`: a temporary file in the same folder, mode 0755,
// synced, then renamed over it, so the old program stays whole until the new one is complete.
// Temporaries of earlier installs whose process is gone are removed first.
// "failed to install the update over {path}: {OS error}" on failure.
[[nodiscard]] Status replace_program_file(const std::string& path, std::string_view data);

}  // namespace hollin
