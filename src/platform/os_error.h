// Operating-system error texts, written the way the program shows them everywhere.
#pragma once

#include <string>

namespace hollin {

// "{description} (os error {n})", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);
// The same for the current errno.
std::string last_os_error();

// Fixed texts of input and output failures that do not come from the operating system.
inline constexpr const char* kUnexpectedEof = "failed to fill whole buffer";
inline constexpr const char* kWriteZero = "failed to write whole buffer";
inline constexpr const char* kSunPathTooLong = "path must be shorter than SUN_LEN";
inline constexpr const char* kInteriorNul = "paths must not contain interior null bytes";

}  // namespace hollin
