// Stopping a ship: the exit request through conn.c, then through click, then a kill of the
// recorded process, and finally the clean-up of the child, its stdin sender and the record.
// Blocking; thread-safe. The lists of ShipState are taken one at a time and none is held across a
// request, a click run, a wait or a kill, except the running list while its child is killed.
#pragma once

#include <chrono>
#include <string>

#include "platform/app.h"
#include "platform/result.h"
#include "state/ship_state.h"

namespace hollin::commands {

// The thread that makes the ship exit, sent through the khan-eval request.
inline constexpr const char* kExitThreadText =
    "=/  m  (strand ,vase)  ;<  ~  bind:m  (poke-our %hood %drum-exit !>(~))  (pure:m !>(~))";

// The request frame of the exit request: 0x00, the jam's length (4 bytes, little-endian), the jam.
std::string exit_request_frame();

// Sends the exit request once to "<pier>/.urb/conn.sock". Counts as sent once written: a reply is
// read and thrown away, and a missing, short or late reply is no error. Every socket step is bounded
// by stop_reply_time_limit(). "Failed to connect to conn.sock: {}", "Failed to write to socket: {}".
[[nodiscard]] Status send_ship_stop_jam(const std::string& pier_path);

// The command: the exit request alone, no record needed; refused (runs_elsewhere_text) when the
// ship's run was started in another folder than its text leads to now.
[[nodiscard]] Status ship_stop_jam(const std::string& pier_path, ShipState& state);

// Up to 20 checks of the pier's lock file, 500 ms apart (through the clock): true as soon as it
// names no live process (an unreaped, exited child counts as gone), false after the last.
bool wait_for_ship_exit(ShipState& state, const std::string& pier_path);

// The whole escalation. A recorded pid is only killed while it is still a runtime of the pier. A
// ship whose runtime is still alive at the end is not marked stopped: the answer is
// "Ship at {} is still running after every stop attempt" and the record stays as it was. A ship
// whose run was started in another folder than its text leads to now skips every step that goes
// through the folder and ends only its own child.
// Maintenance calls this while it holds the pier.
[[nodiscard]] Status stop_ship_internal(const std::string& pier_path, const AppHandle& app, ShipState& state);
// The command: stop_ship_internal, refused while maintenance holds the pier.
[[nodiscard]] Status stop_ship_main(const std::string& pier_path, const AppHandle& app, ShipState& state);

// The bound on each socket wait of send_ship_stop_jam (10 s unless a test changed it).
std::chrono::milliseconds stop_reply_time_limit();
void set_stop_reply_time_limit(std::chrono::milliseconds limit);

}  // namespace hollin::commands
