// The program's own file: giving it its execute bits back, and replacing it with a new release
// (the self-update). The file is the AppImage named by $APPIMAGE.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace hollin {

// $APPIMAGE when it is set to valid text (even empty); none otherwise.
std::optional<std::string> appimage_path();

// The file is appimage_path() when there is one, else the running program.
// Adds u+x, g+x and o+x to its mode; the OS error text on failure.
[[nodiscard]] Status fix_appimage_permissions();

// The file a self-update replaces: appimage_path() with links followed, which must be a regular
// file. Without $APPIMAGE the error says so (a program installed otherwise is not replaced).
[[nodiscard]] Result<std::string> update_target();

// What a restart runs: the AppImage file, so that one replaced by a self-update starts in its new
// release (the running image belongs to the old file's mount), else the running program.
std::string restart_image();

// Replaces the program file `path` with `data`: a temporary file in the same folder, mode 0755,
// synced, then renamed over it, so the old program stays whole until the new one is complete.
// "failed to install the update over {path}: {OS error}" on failure.
[[nodiscard]] Status replace_program_file(const std::string& path, std::string_view data);

}  // namespace hollin
