// The three threads that follow each started runtime (stdin feeder, stdout reader, stderr reader)
// and the parsers for the runtime's output lines. Used by every boot flow.
//
// Each run of a pier gets a run id, claimed while the boot records the ship. A reader changes the
// record only while its run is still the pier's current one, so the readers of a run that ended
// (after a restart, say) never mark the newer run stopped or clear its pid, url and ports.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/channel.h"
#include "platform/fd.h"
#include "platform/result.h"

namespace hollin::commands {

// The text after the first "urbit ", trimmed, up to the first character that is not a version
// character (a Unicode number, "-", ".", or a hexadecimal letter). Empty: no version.
std::string parse_version(std::string_view line);
// The digits after the first "localhost:", when they make a number up to 65535.
std::optional<uint16_t> parse_port(std::string_view line);
// The trimmed text after "conn: listening on ", when not empty.
std::optional<std::string> parse_conn_port(std::string_view line);
// "mdns: {name} registered on all interfaces" gives "~{name}" with leading "~" removed first.
std::optional<std::string> parse_mdns_azimuth_name(std::string_view line);

// Starts a new run of the pier and makes it the current one. Call it while holding the ships
// lock, in the step that records the boot.
uint64_t claim_run(const std::string& pier_path);
// Whether run_id is still the pier's current run. Called under the ships lock.
bool is_current_run(const std::string& pier_path, uint64_t run_id);

// Only the comet boot's stdout reader measures the pier when the web interface is up and at the end.
enum class SizeRefresh { No, Yes };

struct RuntimePipes {
  Fd in, out, err;
};

// The thread bodies (each runs until its stream or channel ends).
void run_stdin_feeder(Receiver<std::string> lines, Fd stdin_pipe);
// `on_live_or_end`, when set, runs once: at the first pier-live line, else when the output ends
// (the key-file boot removes its private key file then).
void run_stdout_reader(AppHandle app, std::string pier_path, uint64_t run_id, Fd stdout_pipe, SizeRefresh refresh,
                       std::function<void()> on_live_or_end = {});
void run_stderr_reader(AppHandle app, std::string pier_path, uint64_t run_id, Fd stderr_pipe);

// Starts the three detached threads in the order feeder, stdout reader, stderr reader.
// "Failed to start the ship's I/O threads: {}" when the system refuses a thread.
[[nodiscard]] Status start_io_threads(const AppHandle& app, const std::string& pier_path, uint64_t run_id,
                                      Receiver<std::string> lines, RuntimePipes pipes, SizeRefresh refresh,
                                      std::function<void()> on_live_or_end = {});

}  // namespace hollin::commands
