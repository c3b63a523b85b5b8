// End to end: one program per data folder. A start while the program runs brings its window to
// the front and changes nothing; the program stopped, killed, closing or restarted, and what the
// next start does then.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/instance.h"
#include "platform/procs.h"
#include "support/test_support.h"
#include "window.h"
#include "window_manager.h"

namespace hollin::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A start of the program outside the driver, and what it says on standard error as it comes.
class Started {
 public:
  explicit Started(Child c) : child_(std::move(c)), err_(child_.take_stderr()) {
    ::fcntl(err_.get(), F_SETFL, O_NONBLOCK);
  }
  ~Started() {
    if (!child_.reaped()) {
      (void)child_.kill();
      (void)child_.wait();
    }
  }
  pid_t pid() const { return child_.pid(); }
  const std::string& err() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_.get(), buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    return text_;
  }
  // Its exit status once it has ended within `timeout`.
  std::optional<ExitStatus> end(std::chrono::milliseconds timeout = 60s) {
    std::optional<ExitStatus> status;
    test::wait_until(
        [&] {
          err();
          auto s = child_.try_wait();
          if (s.ok() && s->has_value()) status = **s;
          return status.has_value();
        },
        timeout);
    err();
    return status;
  }
  // Closes its window as a person does and waits for it to end.
  bool close() {
    if (ask_windows_to_close(pid()) == 0) return false;
    return end().has_value();
  }

 private:
  Child child_;
  Fd err_;
  std::string text_;
};

// Every file of the data folder and of its ship-log folder, with its content.
std::map<std::string, std::string> data_files(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const std::string sub : {"", "/ship-logs"}) {
    DIR* d = ::opendir((folder + sub).c_str());
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d)) {
      std::string p = folder + sub + "/" + e->d_name;
      struct stat st {};
      if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out[p] = test::read_text(p);
    }
    ::closedir(d);
  }
  return out;
}

// Whether process `pid` has a descriptor open on `file`.
bool has_open(pid_t pid, const std::string& file) {
  struct stat want {};
  if (::stat(file.c_str(), &want) != 0) return false;
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fds.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    if (e->d_name[0] != '.' && ::stat((fds + "/" + e->d_name).c_str(), &st) == 0 && st.st_dev == want.st_dev &&
        st.st_ino == want.st_ino)
      found = true;
  }
  ::closedir(d);
  return found;
}

// The owner, group and mode of the data folder and of everything in it and in its ship-log folder.
std::map<std::string, std::string> owners_of(const std::string& folder) {
  std::map<std::string, std::string> out;
  auto note = [&](const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0)
      out[p] = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode);
  };
  note(folder);
  for (const std::string sub : {"", "/ship-logs"}) {
    DIR* d = ::opendir((folder + sub).c_str());
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") note(folder + sub + "/" + e->d_name);
    ::closedir(d);
  }
  return out;
}

// Gives the data folder and everything in it (its ship logs too) to `uid`.
void give_folder_to(const std::string& folder, uid_t uid) {
  for (const auto& [p, owner] : owners_of(folder)) (void)::lchown(p.c_str(), uid, uid);
}

Fd pidfd_of(pid_t pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }
bool has_ended(const Fd& pidfd) {
  pollfd p{pidfd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

class OneProgram : public WindowTest<OneProgram> {
 public:
  static std::vector<ShipInfo> registry(const AppWindow&) { return {}; }

 protected:
  // Boots a comet `name` on the fake runtime in the open window; its runtime's process once it
  // runs and its record has been saved with what the runtime printed.
  static pid_t boot(const std::string& name) {
    const std::string runtime = window_->pier("runtime/urbit");
    test::install_fake_urbit(runtime, "mkpier\nlock\nout urbit 3.1\nsleep 600000\n");
    json booted = window_->invoke("boot_comet", {{"binaryPath", runtime},
                                                 {"pierDir", window_->pier("comets")},
                                                 {"cometName", name},
                                                 {"loomSize", "none"}});
    EXPECT_EQ(booted, json({{"ok", true}, {"value", nullptr}}));
    const std::string pier = window_->pier("comets/" + name);
    pid_t runtime_pid = 0;
    bool up = test::wait_until([&] {
      json r = record(pier);
      auto lock = test::pier_holder(pier);
      // Until the runtime's first line is in the record and in the log file, the program still
      // writes.
      if (!r.is_object() || r.value("runtimeVersion", "").empty() || !lock) return false;
      if (test::read_text(window_->ship_log_file(pier)).find("urbit 3.1") == std::string::npos) return false;
      runtime_pid = static_cast<pid_t>(*lock);
      return true;
    });
    EXPECT_TRUE(up) << "the comet " << name << " did not come up";
    return runtime_pid;
  }
  static json record(const std::string& pier) {
    json ships = json::parse(test::read_text(window_->data_dir() + "/hollin_ships.json"), nullptr, false);
    if (ships.is_array())
      for (const auto& s : ships)
        if (s.value("pierPath", "") == pier) return s;
    return nullptr;
  }
  // The program started once more on the sandbox.
  static std::unique_ptr<Started> start_again() {
    auto child = window_->start_again();
    EXPECT_TRUE(child.ok()) << child.error();
    return child.ok() ? std::make_unique<Started>(std::move(child).value()) : nullptr;
  }
  static void end_runtime(pid_t pid) { test::end_started_by_hand(pid, window_->pier("runtime/urbit")); }
  // A start while the program runs: answered, it ends with 0 and shows no window of its own.
  static void expect_answered_start() {
    auto s = start_again();
    ASSERT_TRUE(s);
    auto status = s->end();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << s->err();
    EXPECT_EQ(shown_windows(s->pid()), 0);
  }
};

TEST_F(OneProgram, WhatAStartDoesWhileAnotherHoldsTheFolder) {
  enum class First { Runs, Stopped, Killed, Closing };
  struct Row {
    const char* what;
    First first;
    const char* comet;
  };
  const Row rows[] = {
      {"the first runs: its window comes to the front", First::Runs, "zod"},
      {"the first is stopped: the start says so and changes nothing", First::Stopped, "nec"},
      {"the first was killed: the start holds the folder at once and ends the orphan", First::Killed, "bud"},
      {"the first is closing: the start comes up once it has ended", First::Closing, "wes"},
  };
  const std::string folder = window_->data_dir();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (window_->program() == 0) {
      (void)window_->close();
      ASSERT_TRUE(window_->open().ok());
    }
    const pid_t first = window_->program();
    ASSERT_GT(first, 0);
    const Fd first_end = pidfd_of(first);
    const pid_t runtime = boot(row.comet);
    ASSERT_GT(runtime, 0);
    const std::string name = record(window_->pier(std::string("comets/") + row.comet)).value("name", "");
    // The runtime never has the folder's lock: the hold ends with the program alone.
    EXPECT_FALSE(has_open(runtime, folder + "/" + instance::kLockFile));
    const auto files = data_files(folder);

    switch (row.first) {
      case First::Runs: {
        Cover cover;
        ASSERT_TRUE(cover.ok());
        ASSERT_TRUE(test::wait_until([] { return front_window_process() == ::getpid(); }));
        auto s = start_again();
        ASSERT_TRUE(s);
        auto status = s->end();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->code, 0) << s->err();
        EXPECT_EQ(s->err().find("[hollin]"), std::string::npos) << s->err();
        EXPECT_TRUE(test::wait_until(
            [&] { return front_window_process() == first && focused_window_process() == first; }))
            << "in front: " << front_window_process() << ", focused: " << focused_window_process();
        EXPECT_TRUE(procs::is_live(static_cast<uint64_t>(runtime))) << "the first's ship runs on";
        EXPECT_EQ(data_files(folder), files);
        EXPECT_EQ(shown_windows(s->pid()), 0);
        break;
      }
      case First::Stopped: {
        ASSERT_EQ(::kill(first, SIGSTOP), 0);
        auto s = start_again();
        ASSERT_TRUE(s);
        auto status = s->end();
        ::kill(first, SIGCONT);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->code, 1);
        EXPECT_NE(s->err().find("[hollin] hollin already runs on the data folder " + folder + " (process " +
                               std::to_string(first) + ") and does not answer; this start changed nothing\n"),
                  std::string::npos)
            << s->err();
        EXPECT_TRUE(procs::is_live(static_cast<uint64_t>(runtime)));
        EXPECT_EQ(data_files(folder), files);
        break;
      }
      case First::Killed: {
        ASSERT_EQ(::kill(first, SIGKILL), 0);
        ASSERT_TRUE(test::wait_until([&] { return has_ended(first_end); }));
        ASSERT_TRUE(procs::is_live(static_cast<uint64_t>(runtime))) << "a runtime outlives the program";
        auto s = start_again();
        ASSERT_TRUE(s);
        EXPECT_TRUE(test::wait_until([&] { return shown_windows(s->pid()) > 0; }, 60s)) << s->err();
        EXPECT_NE(s->err().find("[hollin] Found orphaned process " + std::to_string(runtime) + " for pier " + name +
                               ", terminating...\n"),
                  std::string::npos)
            << s->err();
        EXPECT_TRUE(test::wait_until([&] { return !procs::is_live(static_cast<uint64_t>(runtime)); }));
        EXPECT_TRUE(s->close()) << s->err();
        break;
      }
      case First::Closing: {
        // The first's end waits for its web engine's network process; held up, it lasts that wait
        // (10 s), longer than a start waits for an answer.
        auto writers = procs::live_children_running(first, "WebKitNetworkProcess");
        ASSERT_FALSE(writers.empty());
        for (pid_t w : writers) ::kill(w, SIGSTOP);
        ASSERT_GT(ask_windows_to_close(first), 0);
        ASSERT_TRUE(test::wait_until([&] { return shown_windows(first) == 0; }));
        auto s = start_again();
        ASSERT_TRUE(s);
        bool up = test::wait_until([&] { return shown_windows(s->pid()) > 0 || s->end(0ms).has_value(); }, 60s);
        const bool first_gone = has_ended(first_end);
        for (pid_t w : writers) {
          ::kill(w, SIGCONT);
          ::kill(w, SIGKILL);
        }
        EXPECT_TRUE(up) << s->err();
        EXPECT_GT(shown_windows(s->pid()), 0) << "the start ended instead of coming up: " << s->err();
        EXPECT_TRUE(first_gone) << "the start came up beside the first";
        EXPECT_TRUE(s->close()) << s->err();
        break;
      }
    }
    end_runtime(runtime);
    if (row.first == First::Killed || row.first == First::Closing) (void)window_->close();
  }
}

TEST_F(OneProgram, TheRestartComesUpAsTheOneProgram) {
  const pid_t program = window_->program();
  ASSERT_GT(program, 0);
  const Fd program_end = pidfd_of(program);
  const std::string folder = window_->data_dir();
  ASSERT_FALSE(windows_of(program).empty());
  // Not waited for: the program that would answer is replaced, maybe before the script's own answer
  // is back.
  (void)window_->run("window.__HOLLIN__.invoke('plugin:process|restart', {}); return null;");
  // The old image's window goes with it; the new image, in the same process, shows its own (which
  // may have the same number on the display, so the gap between them is what shows the change).
  ASSERT_TRUE(test::wait_until([&] { return windows_of(program).empty(); }, 60s)) << "the program was not replaced";
  ASSERT_TRUE(test::wait_until([&] { return !windows_of(program).empty(); }, 60s)) << "the new image shows no window";
  EXPECT_FALSE(has_ended(program_end));
  EXPECT_EQ(instance::holder_of(folder), program) << "the new image holds the folder";
  // It is the one program: a start now asks it for its window.
  ASSERT_NO_FATAL_FAILURE(expect_answered_start());
  EXPECT_EQ(windows_of(program).size(), 1u);
}

// A start that cannot take the folder's hold does not start beside the program that may still
// have it: it says why in a dialog and on standard error, and the ship that a program killed left
// running runs on, with every file of the folder as it was.
TEST_F(OneProgram, AStartThatCannotHoldTheFolderSaysWhyAndChangesNothing) {
  const std::string folder = window_->data_dir();
  const std::string lock = folder + "/" + instance::kLockFile;
  const pid_t first = window_->program();
  ASSERT_GT(first, 0);
  const Fd first_end = pidfd_of(first);
  const pid_t runtime = boot("ryx");
  ASSERT_GT(runtime, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(test::wait_until([&] { return has_ended(first_end); }));
  (void)window_->close();
  ASSERT_EQ(::rename(lock.c_str(), (lock + ".kept").c_str()), 0);

  enum class Way { Folder, Link, Fifo, PersonsFolder };
  struct Row {
    const char* what;
    Way way;
    std::string why;
  };
  const Row rows[] = {
      {"the lock file is a folder", Way::Folder, lock + ": Is a directory (os error 21)"},
      {"the lock file is a link", Way::Link, lock + ": Too many levels of symbolic links (os error 40)"},
      {"the lock file is a FIFO", Way::Fifo, lock + " is not a regular file"},
      {"a start as root on a person's folder", Way::PersonsFolder,
       "the data folder belongs to nobody (uid 65534), not to root (uid 0)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    switch (row.way) {
      case Way::Folder: ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0); break;
      case Way::Link: ASSERT_EQ(::symlink("hollin_ships.json", lock.c_str()), 0); break;
      case Way::Fifo: ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); break;
      case Way::PersonsFolder:
        ASSERT_EQ(::rename((lock + ".kept").c_str(), lock.c_str()), 0);
        give_folder_to(folder, 65534);
        break;
    }
    const auto files = data_files(folder);
    const auto owners = owners_of(folder);
    auto s = start_again();
    ASSERT_TRUE(s);
    EXPECT_TRUE(test::wait_until([&] { return shown_windows(s->pid()) > 0 || s->end(0ms).has_value(); }, 60s));
    EXPECT_EQ(shown_windows(s->pid()), 1) << "the dialog that says why: " << s->err();
    EXPECT_GT(ask_windows_to_close(s->pid()), 0);
    auto status = s->end();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 1);
    EXPECT_NE(s->err().find("[hollin] Could not hold the data folder " + folder + ": " + row.why +
                            "; this start changed nothing\n"),
              std::string::npos)
        << s->err();
    EXPECT_TRUE(procs::is_live(static_cast<uint64_t>(runtime))) << "the ship runs on";
    EXPECT_EQ(data_files(folder), files);
    EXPECT_EQ(owners_of(folder), owners);
    if (row.way == Way::PersonsFolder)
      give_folder_to(folder, 0);
    else
      ASSERT_EQ(::remove(lock.c_str()), 0);
  }
  end_runtime(runtime);
  ASSERT_TRUE(window_->open().ok());
}

// Connections that send nothing keep no start waiting for its answer.
TEST_F(OneProgram, ASecondStartIsAnsweredWhileOtherConnectionsSendNothing) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  (window_->data_dir() + "/" + instance::kSocketFile).copy(addr.sun_path, sizeof addr.sun_path - 1);
  std::vector<Fd> silent;
  for (int i = 0; i < 50; ++i) {
    Fd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(c.valid());
    ASSERT_EQ(::connect(c.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    silent.push_back(std::move(c));
  }
  expect_answered_start();
}

}  // namespace
}  // namespace hollin::e2e
