// Child processes: argument vectors only (never a shell line), close-on-exec everywhere, exec
// failures reported by spawn, a pidfd per child so that signalling never hits a reused pid, and
// reaping of our own children only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/result.h"

namespace hollin {

struct ExitStatus {
  std::optional<int> code;    // set when the child exited normally
  std::optional<int> signal;  // set when a signal ended it
  bool core_dumped = false;   // with `signal`: a core was written
  bool success() const { return code && *code == 0; }
  // "exit status: 1" / "signal: 9 (SIGKILL)" / "signal: 11 (SIGSEGV) (core dumped)"; the way the
  // program prints a child's end.
  std::string text() const;
};

// Use: the stream is a descriptor of the caller's (SpawnOptions::in_fd, out_fd, err_fd), which the
// caller keeps and closes; how children are joined by pipes.
enum class Stdio { Inherit, Null, Pipe, Use };

struct SpawnOptions {
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  int in_fd = -1, out_fd = -1, err_fd = -1;  // for Stdio::Use
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env_set;  // added to (or replacing in) the inherited environment
  std::vector<std::string> env_remove;
  // The child leads a process group of its own, so that it and everything it starts can be ended
  // together (Child::kill_group).
  bool own_process_group = false;
  // Descriptors the child gets under the same numbers. They stay close-on-exec here, so no other
  // child started meanwhile inherits them.
  std::vector<int> inherit_fds;
  // The largest file the child and everything it starts may write (RLIMIT_FSIZE, soft and hard, so
  // none of them can raise it); a write past it fails and the writer gets SIGXFSZ. Set in the child
  // before its program runs.
  std::optional<uint64_t> file_size_limit;
};

class Child {
 public:
  Child() = default;
  ~Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The parent's ends of the pipes (empty when not piped or already taken).
  Fd take_stdin() { return std::move(in_); }
  Fd take_stdout() { return std::move(out_); }
  Fd take_stderr() { return std::move(err_); }

  // Non-blocking: the status once the child has ended (reaping it), none while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends; a reaped child answers its kept status.
  Result<ExitStatus> wait();
  // SIGKILL through the pidfd. Fails once the child has been reaped.
  Status kill();
  Status signal(int sig);
  // SIGKILL to the child's process group (spawned with own_process_group). Fails once the child
  // has been reaped, so the group id cannot have been reused.
  Status kill_group();

  bool reaped() const { return status_.has_value(); }

 private:
  friend Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& opts);
  pid_t pid_ = -1;
  Fd pidfd_;
  Fd in_, out_, err_;
  std::optional<ExitStatus> status_;
};

// Starts argv[0] (looked up on PATH when it holds no "/"). The error is the OS error text of the
// failed start, e.g. "No such file or directory (os error 2)". The child starts with every signal
// unblocked and at its default, except those the program ignores (SIGPIPE excepted), and with the
// descriptor limit the program was started with (raise_descriptor_limit).
Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& opts = {});
// No child started from now on has `fd`, even while its close-on-exec is cleared for an exec of the
// program itself (the data folder's hold handed to a restart). Thread-safe.
void keep_from_children(int fd);
// No child started from now on gets the environment variable `name`, which the program set for the
// web engine's own processes alone, unless its SpawnOptions set it. Before any thread starts.
void keep_variable_from_children(std::string name);
// Whether the entry "NAME=value" of the environment is one of those.
bool kept_from_children(std::string_view entry);

// The limit of open files. Each running ship holds several of the program's descriptors, far more
// in all than the usual soft limit of 1,024 allows for many ships: the program raises its soft
// limit to the hard one at start. Every child gets back the limit the program was started with,
// set in the child before its program runs, since some programs still watch descriptors with
// select(2), which cannot take one numbered 1,024 or above.
//
// Raises the soft limit to the hard one and keeps the limit found for the children. Called at
// start, before any thread; the OS error text when the limit stays as it was.
[[nodiscard]] Status raise_descriptor_limit();
// Puts the program's own soft limit back to the one it was started with, for the program image
// that is to replace it (a restart), which starts as the program was started. When the
// replacement fails, raise_descriptor_limit() again.
void restore_started_descriptor_limit();

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// What run_capture keeps of a child's output unless told otherwise: far above what the programs
// it runs print, far below what would strain the program's memory.
inline constexpr size_t kMaxCapturedOutput = size_t(4) << 20;

struct RunOptions {
  std::optional<std::string> input;  // written to stdin, then closed; stdin is empty when unset
  std::optional<std::chrono::milliseconds> timeout;  // child killed when it runs longer
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env_set;
  std::vector<std::string> env_remove;
  // On a time-out the child's whole process group is killed, not only the child.
  bool own_process_group = false;
  // What is kept of stdout and stderr together; a child that prints more is killed and reaped
  // (with its group, as on a time-out) and the error is too_much_output_text(max_output).
  size_t max_output = kMaxCapturedOutput;
  std::optional<uint64_t> file_size_limit;  // as in SpawnOptions
};

// Runs a program to its end with stdout and stderr captured. A child that outlives the time-out is
// killed and reaped, and the error is "timed out after {n} s".
Result<Output> run_capture(const std::vector<std::string>& argv, const RunOptions& opts = {});
// "printed more than {n} bytes": the error of a run stopped at RunOptions::max_output.
std::string too_much_output_text(size_t max_output);

// Reads everything from fd until end of file.
Result<std::string> read_all(int fd);
// Writes all of data to fd (retrying short writes).
Status write_all(int fd, std::string_view data);

// Ignores SIGPIPE for the whole process, so a closed pipe is an error value, not a death.
void ignore_sigpipe();

}  // namespace hollin
