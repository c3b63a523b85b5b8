// One program per data folder. The hold is an exclusive flock on a lock file in the folder: the
// kernel lets it go however the process ends (exit, crash, kill -9), and its descriptor is
// close-on-exec, so no runtime or other child keeps it once the program has gone. The lock file
// is never removed: a start that removed it could take a fresh lock beside a holder of the old one.
//
// Beside the lock the holder listens on a socket through which another start of the same user asks
// it to show its window (a session bus is not needed for it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/result.h"

namespace hollin::instance {

inline constexpr const char* kLockFile = "hollin.lock";
inline constexpr const char* kSocketFile = "hollin.sock";
// Names the descriptor of the hold that a restart hands to the new program image.
inline constexpr const char* kHandedHoldVariable = "HOLLIN_DATA_HOLD_FD";

class Hold {
 public:
  Hold(std::string folder, Fd fd) : folder_(std::move(folder)), fd_(std::move(fd)) {}
  const std::string& folder() const { return folder_; }
  int fd() const { return fd_.get(); }

 private:
  std::string folder_;
  Fd fd_;
};

// Takes the hold of `folder` (made with mode 0700 when missing, its lock file with 0600): the hold,
// none when another process has it, or the system's error.
[[nodiscard]] Result<std::optional<Hold>> try_take(const std::string& folder);

// The hold that the restart of the program before this image handed over: the descriptor that
// kHandedHoldVariable names, when it is `folder`'s lock file and holds its lock (else none). The
// variable is removed either way, so no child sees it. Call before any thread is started.
std::optional<Hold> take_handed(const std::string& folder);

// Right before the exec that replaces this program: makes the hold's descriptor survive the exec
// and gives the environment entry that names it. take_back after an exec that failed.
std::string hand_over(const Hold& hold);
void take_back(const Hold& hold);

// The process that holds `folder`'s lock, as the kernel tells it (/proc/locks); none when no
// process does or it cannot be told.
std::optional<pid_t> holder_of(const std::string& folder);

// ---- asking the holder ----

enum class Answer {
  Shown,     // the window has been brought to the front
  Starting,  // the window is not there yet and comes up by itself
  Closing,   // the window has closed and the holder is ending
};

// One request of another start: a connection of the same user, its startup notification id (may
// be empty), and the way back to it.
class ShowRequest {
 public:
  ShowRequest(Fd conn, std::string startup_id) : conn_(std::move(conn)), startup_id_(std::move(startup_id)) {}
  const std::string& startup_id() const { return startup_id_; }
  // Tells the asking start how it went; only the first call counts. Any thread.
  void answer(Answer a);

 private:
  Fd conn_;
  std::string startup_id_;
};

// Listens beside the hold's lock file on a thread of its own for the whole run and hands each
// request of the same user to `on_request`, on that thread; connections of other users are closed
// unanswered. Every connection is waited on at once, each for a second at most, so one that sends
// nothing delays no other. A stale socket file of an earlier holder is replaced.
[[nodiscard]] Status listen(const Hold& hold, std::function<void(std::shared_ptr<ShowRequest>)> on_request);

struct Asked {
  enum Kind {
    Answered,    // `answer` holds the holder's answer
    NoListener,  // nobody listens now (ending, restarting, or not listening yet)
    Silent,      // the holder took the request and did not answer before the deadline
  } kind = NoListener;
  Answer answer = Answer::Shown;
  pid_t peer = 0;  // the listening process, when there was one
};

// Asks the holder of `folder` to show its window, waiting for its answer until `deadline`.
Asked ask_to_show(const std::string& folder, const std::string& startup_id,
                  std::chrono::steady_clock::time_point deadline);

// The longest startup notification id that is passed on.
inline constexpr size_t kMaxStartupId = 256;
// Whether `id` can be passed on: printable ASCII, no blank, at most kMaxStartupId bytes.
bool fit_startup_id(std::string_view id);

}  // namespace hollin::instance
