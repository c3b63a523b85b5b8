// Shared helpers for the tests: a recording application handle, sandbox folders, the fake runtime
// and polling with a deadline instead of sleeps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app.h"
#include "platform/log.h"
#include "state/ship_state.h"

namespace hollin::test {

struct RecordedEvent {
  std::string name;
  std::string payload;  // exactly as serialised by the sender
  std::string feed;     // the feed it was sent in (emit_feed_text), else empty
  nlohmann::json json() const { return nlohmann::json::parse(payload); }
};

class RecordingApp final : public App {
 public:
  explicit RecordingApp(std::shared_ptr<ShipState> state, std::string resource_dir = "", std::string exe = "")
      : resource_dir_(std::move(resource_dir)), state_(std::move(state)), exe_(std::move(exe)) {}

  void emit_text(std::string_view event, std::string payload_json) override;
  void emit_feed_text(std::string_view event, std::string_view feed, std::string_view payload_json) override;
  std::string resource_dir() const override { return resource_dir_; }
  std::string exe_path() const override { return exe_; }
  ShipState& state() override { return *state_; }

  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_named(const std::string& name) const;
  // The `line` of every ship-log event, in order.
  std::vector<std::string> log_lines() const;
  // Waits until pred holds for the recorded events; false when the deadline passes.
  bool wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_event(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear();

  // Public so that a test can point the resource folder elsewhere after construction.
  std::string resource_dir_;

 private:
  std::shared_ptr<ShipState> state_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::string exe_;
};

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string sub(const std::string& rel) const;

 private:
  std::string path_;
};

// Points TMPDIR at a fresh folder of its own while alive, so a test sees what a run leaves there.
class ScopedTmpDir {
 public:
  ScopedTmpDir();
  ~ScopedTmpDir();
  ScopedTmpDir(const ScopedTmpDir&) = delete;
  ScopedTmpDir& operator=(const ScopedTmpDir&) = delete;
  const std::string& path() const { return dir_.path(); }
  // The names in the folder now.
  std::vector<std::string> left() const;

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

// Captures the lines written with eprintln while alive.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::vector<std::string> lines() const;

 private:
  std::shared_ptr<std::pair<std::mutex, std::vector<std::string>>> store_;
};

// Has the channel threads (version query, lens fetchers) noted instead of started, for tests that
// look at which were asked for.
void record_channel_threads_only();
// The same for a whole test file, at namespace scope, before its tests run.
#define HOLLIN_RECORD_CHANNEL_THREADS_ONLY()                 \
  [[maybe_unused]] const bool kNoChannelThreads = [] {       \
    ::hollin::test::record_channel_threads_only();           \
    return true;                                             \
  }()

// Kills and reaps every listed runtime child and drops every stdin sender. How many runs there were.
size_t end_all_runs(ShipState& state);
// Waits until at least n events of that name were recorded.
bool wait_for_count(const RecordingApp& app, const std::string& name, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Path of the built fake runtime.
std::string fake_urbit_binary();
// Installs the fake runtime as `dest` (a symbolic link, so argv[0] is `dest`) and, when given, the
// script beside it as "<dest>.script".
void install_fake_urbit(const std::string& dest, const std::string& script = "");

// Copies the fake runtime to `dest` (a file of its own, so its name and its inode are its own) and,
// when given, the script beside it as "<dest>.script".
void copy_fake_urbit(const std::string& dest, const std::string& script = "");

// Starts argv as someone would by hand, in `cwd` when given: not a child of this program (the shell
// that starts it exits at once), with no standard streams. The caller finds it by what it does
// (the lock file it writes) and ends it with end_started_by_hand.
void start_by_hand(const std::vector<std::string>& argv, const std::string& cwd = "");
// SIGKILL to pid while it is still the program `argv0`.
void end_started_by_hand(pid_t pid, const std::string& argv0);

void write_text(const std::string& path, const std::string& text);
std::string read_text(const std::string& path);

// The pid of a child that has already ended and been reaped: no process has it (for now).
pid_t gone_pid();

// The process that holds the pier as the fake runtime takes it: the kernel's holder of its
// `.vere.lock` (`lock`), else the pid that its `.urb/lock` names (`lock urb`); none until then.
std::optional<pid_t> pier_holder(const std::string& pier);

// For its scope, the process may open only `spare` descriptors more than it has open now (the
// soft limit of open files, lowered; the hard one stays).
class FewDescriptors {
 public:
  explicit FewDescriptors(int spare);
  ~FewDescriptors();
  FewDescriptors(const FewDescriptors&) = delete;
  FewDescriptors& operator=(const FewDescriptors&) = delete;

 private:
  unsigned long long old_soft_ = 0;
  bool lowered_ = false;
};

// Runs `fn` on a thread of its own for which file permissions hold as for any user: without the
// capabilities that let root pass them (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH; a thread's
// capabilities are its own). For tests of a file the program may not read.
void as_plain_user(const std::function<void()>& fn);

// The bytes of a stand-in AppImage: the ELF header of a program for this machine with the type-2
// AppImage mark ("AI", 2 at offset 8), then `rest`.
std::string fake_appimage(const std::string& rest);
// The same for the machine of another ELF class (ELFCLASS32, ELFCLASS64), byte order (ELFDATA2LSB,
// ELFDATA2MSB) or machine number (EM_*).
std::string fake_appimage_for(unsigned char elf_class, unsigned char order, uint16_t machine, const std::string& rest);
// This program's own ELF class, byte order and machine number.
struct OwnElf {
  unsigned char elf_class;
  unsigned char order;
  uint16_t machine;
};
OwnElf own_elf();

// Moves the whole test program, before it starts a thread, into a mount namespace of its own whose
// mounts reach nothing outside; every thread and child process it starts later sees the same
// mounts. Empty on success, else why not (then no test may mount). test_main calls it.
std::string enter_private_mount_namespace();

// A file system mounted for one test in the program's private mount namespace (nothing of it is
// seen outside), unmounted when the object goes. `ok()` is false (with the reason in `error()`)
// where the test may not mount.
class TestMount {
 public:
  enum class Kind { Tmpfs, Bind };
  TestMount(Kind kind, const std::string& target, const std::string& source = "");
  ~TestMount();
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::string target_;
  std::string error_;
};

// Polls pred every 10 ms until it holds or the timeout passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace hollin::test
