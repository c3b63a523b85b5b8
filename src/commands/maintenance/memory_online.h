// Online pack and meld: the running ship is asked through its conn.c socket to do the work itself.
// Three children joined by pipes, each started from an argument vector (no shell):
//   <runtime> eval -jn  |  nc -U -w 1 <pier>/.urb/conn.sock  |  <runtime> eval -cn
// with the request "[0 %urth %{op}]" written to the first one's input. The bytes pass through
// this program between the stages: `nc` starts once the request is framed whole, and its reply
// is counted on the way to the last stage. The run succeeds only when
// every stage exits 0 and the socket answered: a runtime that is gone, or a socket nobody answers
// (`nc` also ends with 0 when its time-out passes), is a failure even though the last stage may
// end well on its empty input.
#pragma once

#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/result.h"

namespace hollin::commands {

// 'text' with every ' written as '\'' (the form a POSIX shell reads back as the same text).
std::string shell_single_quote(std::string_view text);

// The pipeline as a shell would write it, for the log.
std::string online_pipeline_text(const std::string& op, const std::string& runtime, const std::string& pier_path);

// Blocks until the three stages have ended; their output goes to the ship's log.
// "No conn.sock found at {}. Is the ship running?" (nothing started), "Failed to start online `{}`
// pipeline: {}", "online `{}` pipeline exited with {} in `{stage}`" for the first stage that did
// not exit 0 (stages: "eval -jn", "nc", "eval -cn"), "online `{}` pipeline got no reply from
// conn.sock", "online `{}` pipeline got a reply from conn.sock larger than {} bytes" (the reply
// is cut off at the frame of the largest reply the program takes from conn.sock).
[[nodiscard]] Status run_online_pack_meld(const std::string& op, const std::string& runtime,
                                          const std::string& pier_path, const AppHandle& app);

}  // namespace hollin::commands
