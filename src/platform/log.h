// Standard error lines of the program. Tests can catch them with a sink.
#pragma once

#include <functional>
#include <string_view>

namespace hollin {

// Writes one line (a line break is added) to standard error, whole, from any thread.
void eprintln(std::string_view line);

// Replaces the destination of eprintln (nullptr restores standard error).
void set_stderr_sink(std::function<void(std::string_view)> sink);

}  // namespace hollin
