// One log file per pier in "<app data>/ship-logs", written natively from every ship-log line (whether
// or not a page listens), and pruned after 14 days without a write. None of these takes a ShipState
// lock.
//
// Every writer of one file goes through one shared entry, so the file's lines keep the order of
// the events whatever thread sends them. Each write opens the file, appends and closes it again;
// nothing is kept open, so a file moved or deleted while its ship runs gets no further lines and
// the next line starts a new one. The readers of a running ship write what the runtime printed
// until its pipe went quiet (at most kLogFileWait of it) in one such write.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/line_reader.h"
#include "platform/result.h"
#include "state/ship_state.h"

namespace hollin::commands {

// "<app data>/ship-logs"
std::string ship_logs_folder(const std::string& app_data_dir);
// "{log name}-{path hash:016x}.log.txt": the pier's last path piece made safe for a file name, and
// a stable hash of the whole path text as given.
std::string ship_log_file_name(std::string_view pier_path);

// One line as the file holds it: "[{unix seconds}] {line}\n", with the trailing line breaks of
// `line` dropped; everything else, line breaks inside it too, is kept as it is. Empty when nothing
// is left.
std::string ship_log_file_line(std::string_view line, int64_t unix_seconds);

// Appends the line to the pier's log file. A line of nothing but line breaks writes and creates
// nothing. Files are 0600 in a 0700 folder. No link is followed below the data folder: a link in
// the log folder's place refuses the line with "the log folder {folder} is not a folder". Only a
// regular file of one name is written: anything else in its place (a link, a FIFO) refuses the
// line with "the log file {path} is not a regular file", and a file with a second hard link with
// "the log file {path} has more than one hard link".
[[nodiscard]] Status append_ship_log_line(const ShipState& state, const std::string& pier_path, std::string_view line);

// The one way a `ship-log` event {line, pier_path} goes out: the line is appended to the pier's
// log file, then sent to the page, in one step per file, so that the file's order is the events'.
// A failed write is reported once per run on standard error and the event is still sent. The
// line is one line: each line break in it, with the blanks around it, becomes one space (none
// before punctuation, none at the ends). Thread-safe.
void emit_ship_log(App& app, const std::string& pier_path, std::string_view line);
// The same through a handle; a null handle sends and writes nothing.
void emit_ship_log(const AppHandle& app, const std::string& pier_path, std::string_view line);

struct LogFile;

// How a ship's output is read (LineReader's gap): a child that prints all the time is taken this
// much at a time, with one wake-up and one write of the log file for all of it rather than one
// for each of its writes. A line waits at most a quarter of one of the window's frames for it, so
// that every frame still finds new lines to show however the machine's load delays a read.
inline constexpr std::chrono::milliseconds kOutputReadGap{4};

// How long a line sent through a ShipLog waits at most for the log file while its child prints
// without pause: a flood costs one open and write of the file for many reads of the pipe.
inline constexpr std::chrono::milliseconds kLogFileWait{100};

// A reader's way to its ship's log file: lines sent through it reach the page at once and the
// file at the next flush (or when more than 64 KiB wait, or when any other line of the same file
// goes out), in one write. Each object is used by one thread.
class ShipLog {
 public:
  ShipLog(AppHandle app, std::string pier_path);
  ~ShipLog();
  ShipLog(const ShipLog&) = delete;
  ShipLog& operator=(const ShipLog&) = delete;

  void emit(std::string_view line);
  // Writes what waits. Call it before waiting for more output.
  void flush();
  // The next line of `reader`; what waits is written first whenever the reader would wait for its
  // pipe, or once it has waited kLogFileWait, so that a child printing without pause has its
  // lines written many reads at a time.
  std::optional<std::string> next_line(LineReader& reader);

 private:
  AppHandle app_;
  std::string pier_;
  std::string payload_tail_;  // the event payload after its line
  std::string payload_;       // the last line's payload
  std::shared_ptr<LogFile> file_;
  // When the first of this object's lines that wait for the file was sent.
  std::optional<std::chrono::steady_clock::time_point> waiting_since_;
  std::function<void()> flush_{[this] { flush(); }};
};

// At the program's end: writes every line that waits for its file, and from then on every line a
// reader sends is written at once. The end's last step before the process goes (any thread).
void write_waiting_ship_logs();

// Opens the log folder in the desktop's file manager (xdg-open, reaped in the background).
[[nodiscard]] Status open_ship_logs_folder(const ShipState& state);

// Deletes every regular file of the log folder last modified more than 14 days ago (a running
// ship's next line starts a new file). A link in the log folder's place is not followed: "the log
// folder {folder} is not a folder", and nothing is deleted.
[[nodiscard]] Status prune_ship_log_files(const std::string& app_data_dir);

}  // namespace hollin::commands
