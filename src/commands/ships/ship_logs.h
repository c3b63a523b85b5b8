// One log file per pier in "<app data>/ship-logs", written natively from every ship-log line (whether
// or not a page listens), and pruned after 14 days without a write. None of these takes a ShipState
// lock.
#pragma once

#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/result.h"
#include "state/ship_state.h"

namespace hollin::commands {

// "<app data>/ship-logs"
std::string ship_logs_folder(const std::string& app_data_dir);
// "{log name}-{path hash:016x}.log.txt": the pier's last path piece made safe for a file name, and
// a stable hash of the whole path text as given.
std::string ship_log_file_name(std::string_view pier_path);

// Appends "[{unix seconds}] {line}\n" (trailing line breaks of `line` dropped) to the pier's log
// file. A line of nothing but line breaks writes and creates nothing. Files are 0600 in a 0700
// folder; each line goes out in one append, so concurrent callers never interleave within a line.
[[nodiscard]] Status append_ship_log_line(const ShipState& state, const std::string& pier_path, std::string_view line);

// The one way a `ship-log` event {line, pier_path} goes out: the line is appended to the pier's
// log file, then sent to the page. One lock keeps each file's order that of the events. A failed
// write is reported once per run on standard error and the event is still sent. Thread-safe.
void emit_ship_log(App& app, const std::string& pier_path, std::string_view line);
// The same through a handle; a null handle sends and writes nothing.
void emit_ship_log(const AppHandle& app, const std::string& pier_path, std::string_view line);

// Opens the log folder in the desktop's file manager (xdg-open, reaped in the background).
[[nodiscard]] Status open_ship_logs_folder(const ShipState& state);

// Deletes every regular file of the log folder last modified more than 14 days ago.
[[nodiscard]] Status prune_ship_log_files(const std::string& app_data_dir);

}  // namespace hollin::commands
