// What a start that does not start tells a person who started it from a launcher, which shows no
// standard error.
#pragma once

#include <string>

namespace hollin::shell {

// Shows `why` in a small message dialog titled `title` and waits until it is closed. Nothing when
// no display can be opened (standard error has said it already). Main thread, before any window.
void show_start_refusal(const std::string& title, const std::string& why);

}  // namespace hollin::shell
