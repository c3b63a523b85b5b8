// Opening a folder or an address with the desktop's opener program, `xdg-open`.
#pragma once

#include <string>

#include "platform/result.h"

namespace hollin {

// Starts `xdg-open target` (looked up on PATH, no shell) and reaps it on a thread of its own; the
// answer does not wait for it. When there is no such program to start, the error says so:
// "No program to open {target} was found (xdg-open)".
[[nodiscard]] Status open_with_opener(const std::string& target);

}  // namespace hollin
