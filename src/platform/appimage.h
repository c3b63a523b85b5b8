// Giving the program's own file its execute bits back (after a self-update replaced it).
#pragma once

#include "platform/result.h"

namespace hollin {

// The file is $APPIMAGE when it is set to valid text (even empty), else the running program.
// Adds u+x, g+x and o+x to its mode; the OS error text on failure.
[[nodiscard]] Status fix_appimage_permissions();

}  // namespace hollin
