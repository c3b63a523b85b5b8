// A pier's lock speaks for the pier only as its own file. A snapshot made with hard links, or a
// `.vere.lock` that is a link to another pier's, shares the lock of a pier whose runtime runs: the
// snapshot is not running, nothing of it reaches that runtime, and nothing starts on it. A lock
// whose holder the kernel cannot name (an open file description's lock) is a pier in use that
// nothing stops, signals or maintains.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "commands/maintenance/maintenance_fixtures.h"
#include "commands/maintenance/memory_offline.h"
#include "commands/maintenance/memory_op.h"
#include "commands/ships/boot.h"
#include "commands/ships/ship_records.h"
#include "commands/ships/ship_stop.h"
#include "platform/procs.h"

namespace hollin::commands {
namespace {

using test::MaintenanceSandbox;

bool alive(pid_t pid) { return procs::is_live(static_cast<uint64_t>(pid)); }

// A copy of the fake runtime at "<sandbox>/hand/<name>", started by hand and so listed nowhere.
std::string hand_program(MaintenanceSandbox& s, const std::string& name, const std::string& script) {
  const std::string program = s.dir.sub("hand/" + name);
  (void)fs::create_dir_all(s.dir.sub("hand"));
  test::copy_fake_urbit(program, script);
  return program;
}

// What each operation on the ship at `s.pier` is checked against.
enum class Act { StartUp, Status, Stop, Restart, Pack, RollPreflight, ChopPreflight, Chop, Delete };
const Act kActs[] = {Act::StartUp,       Act::Status, Act::Stop,  Act::Restart, Act::Pack,
                     Act::RollPreflight, Act::ChopPreflight, Act::Chop, Act::Delete};
const char* name(Act a) {
  const char* names[] = {"start-up", "status", "stop", "restart", "pack", "roll preflight", "chop preflight",
                         "chop", "delete"};
  return names[static_cast<int>(a)];
}

// The runtime of another pier, started by hand (not listed): the file name `urbit`, its pid in the
// pier's `.urb/lock` too, and the pier's `.vere.lock` held as the published runtime holds it.
struct Original {
  std::string program;
  std::string pier;
  pid_t pid = 0;

  explicit Original(MaintenanceSandbox& s) : program(hand_program(s, "urbit", "lock\nhang\n")), pier(s.dir.sub("orig")) {
    (void)fs::create_dir_all(pier + "/.urb");
    test::write_text(pier + "/data", "the original's");
    test::start_by_hand({program, pier});
    EXPECT_TRUE(test::wait_until([&] {
      auto h = procs::vere_lock_holder(pier);
      return h && *h > 0;
    }));
    pid = procs::vere_lock_holder(pier).value_or(0);
    test::write_text(pier + "/.urb/lock", std::to_string(pid));
  }
  ~Original() { test::end_started_by_hand(pid, program); }
};

enum class Shared { HardLinkedSnapshot, LinkedLock };

// The listed pier at s.pier as a snapshot of the original: its whole tree hard-linked, or a pier of
// its own whose `.vere.lock` is a link to the original's.
void make_sharing_pier(MaintenanceSandbox& s, const Original& o, Shared how) {
  (void)fs::remove_all(s.pier);
  if (how == Shared::HardLinkedSnapshot) {
    auto cp = run_capture({"cp", "-al", o.pier, s.pier});
    ASSERT_TRUE(cp.ok() && cp->status.success()) << (cp.ok() ? cp->err : cp.error());
  } else {
    (void)fs::create_dir_all(s.pier + "/.urb");
    ASSERT_EQ(::symlink((o.pier + "/.vere.lock").c_str(), (s.pier + "/.vere.lock").c_str()), 0);
  }
}

// Runs one act on the ship at s.pier; its answer, or ok for the acts that answer nothing.
Status act_on(Act act, MaintenanceSandbox& s, std::vector<std::string>& startup_lines, bool& status) {
  switch (act) {
    case Act::StartUp: {
      HOLLIN_TRY(s.state->save());
      test::StderrCapture err;
      auto loaded = ShipState::create(s.state->app_data_dir());
      startup_lines = err.lines();
      return ok();
    }
    case Act::Status:
      status = ShipState::verify_ship_status(s.pier);
      return ok();
    case Act::Stop:
      return stop_ship_main(s.pier, s.app, *s.state);
    case Act::Restart:
      return restart_ship(s.app, *s.state, s.pier, std::nullopt);
    case Act::Pack:
      return run_memory_op("pack", s.pier, s.app, *s.state).status();
    case Act::RollPreflight:
    case Act::ChopPreflight: {
      const std::string op = act == Act::RollPreflight ? "roll" : "chop";
      return run_maintenance_op({op, s.runtime, "zod", s.dir.path(), s.pier, fs::folder_id(s.pier)}, s.app);
    }
    case Act::Chop:
      return run_memory_op("chop", s.pier, s.app, *s.state).status();
    case Act::Delete:
      return delete_ship(*s.state, s.pier);
  }
  return ok();
}

// The ship at s.pier, recorded as running with `pid` by an earlier run, whose maintenance runs
// would succeed.
void add_running_ship(MaintenanceSandbox& s, pid_t pid) {
  s.add_ship();
  {
    auto ships = s.state->ships.lock();
    ships->front().pid = static_cast<uint32_t>(pid);
    ships->front().status = "running";
  }
  s.ops("exit 0\n");
}

// A refusal with `text` that started nothing.
void expect_refused(const Status& answer, const std::string& text, MaintenanceSandbox& s) {
  EXPECT_EQ(test::error_text(answer), text);
  EXPECT_TRUE(s.runs().empty()) << "a maintenance run on the held pier";
  EXPECT_TRUE(s.state->running.lock()->empty()) << "a runtime started on the held pier";
}

TEST(PierLockHolders, ASharedLockNamesNoRuntimeOfTheSnapshot) {
  for (Shared how : {Shared::HardLinkedSnapshot, Shared::LinkedLock}) {
    for (Act act : kActs) {
      SCOPED_TRACE(std::string(how == Shared::HardLinkedSnapshot ? "hard-linked snapshot, " : "linked lock, ") +
                   name(act));
      MaintenanceSandbox s;
      Original o(s);
      make_sharing_pier(s, o, how);
      add_running_ship(s, o.pid);
      const std::string held = procs::held_elsewhere_text(s.pier, o.pid);

      std::vector<std::string> startup;
      bool status = true;
      Status answer = act_on(act, s, startup, status);
      switch (act) {
        case Act::StartUp:
          EXPECT_EQ(startup, std::vector<std::string>{"[hollin] " + held});
          break;
        case Act::Status:
          EXPECT_FALSE(status);
          break;
        case Act::Stop:
          ASSERT_TRUE(answer.ok()) << answer.error();
          EXPECT_EQ(s.ship()->status, "stopped");
          EXPECT_TRUE(s.logged("[hollin] " + held));
          break;
        case Act::Delete:
          ASSERT_TRUE(answer.ok()) << answer.error();
          EXPECT_FALSE(fs::exists(s.pier));
          EXPECT_EQ(test::read_text(o.pier + "/data"), "the original's");
          break;
        default:
          expect_refused(answer, held, s);
      }
      EXPECT_TRUE(procs::runtime_pids_of_pier(s.pier, s.runtime).value().empty());
      EXPECT_TRUE(alive(o.pid)) << "the original's runtime was signalled";
    }
  }
}

// With the original listed as well, its runtime is still its own: found by its arguments, as the
// snapshot's files share its lock.
TEST(PierLockHolders, TheOriginalsRuntimeStaysTheOriginals) {
  MaintenanceSandbox s;
  Original o(s);
  make_sharing_pier(s, o, Shared::HardLinkedSnapshot);
  s.piers.push_back(o.pier);
  s.add_ship();
  ShipInfo orig = test::registered_ship(o.pier);
  orig.name = "orig";
  orig.binaryPath = s.runtime;
  s.state->ships.lock()->push_back(orig);
  EXPECT_EQ(procs::runtime_pids_of_pier(o.pier, s.runtime).value(), std::vector<pid_t>{o.pid});
  EXPECT_EQ(procs::pier_lock(o.pier, s.runtime).hold, procs::LockHold::Runtime);
  EXPECT_EQ(procs::pier_lock(s.pier, s.runtime).hold, procs::LockHold::Elsewhere);
  EXPECT_TRUE(procs::runtime_pids_of_pier(s.pier, s.runtime).value().empty());
}

// An open file description's lock, which the kernel names as no process, held on the listed pier's
// own `.vere.lock`; beside it a runtime program that names the pier and that its `.urb/lock` names,
// which nothing may signal while the pier is held.
TEST(PierLockHolders, AnUnnamedHolderIsAPierInUseThatNothingStops) {
  for (Act act : kActs) {
    SCOPED_TRACE(name(act));
    MaintenanceSandbox s;
    const std::string program = hand_program(s, "urbit", "lock urb\nhang\n");
    test::start_by_hand({program, s.pier});
    ASSERT_TRUE(test::wait_until([&] {
      auto p = read_lock_pid(s.pier);
      return p && alive(static_cast<pid_t>(*p));
    }));
    const auto beside = static_cast<pid_t>(read_lock_pid(s.pier).value());
    Fd lock(::open((s.pier + "/.vere.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    ASSERT_EQ(::fcntl(lock.get(), F_OFD_SETLK, &fl), 0);
    add_running_ship(s, beside);
    const std::string in_use = procs::unnamed_holder_text(s.pier);

    std::vector<std::string> startup;
    bool status = false;
    Status answer = act_on(act, s, startup, status);
    switch (act) {
      case Act::StartUp:
        EXPECT_EQ(startup, std::vector<std::string>{"[hollin] " + in_use});
        break;
      case Act::Status:
        EXPECT_TRUE(status);
        break;
      case Act::Delete:
        EXPECT_EQ(test::error_text(answer), "Failed to delete pier: " + in_use);
        EXPECT_TRUE(fs::exists(s.pier + "/.urb"));
        break;
      default:
        expect_refused(answer, in_use, s);
    }
    if (act == Act::Stop) {
      EXPECT_EQ(s.ship()->status, "running");
    }
    EXPECT_TRUE(alive(beside)) << "a process on the held pier was signalled";
    test::end_started_by_hand(beside, program);
  }
}

// A process that names the pier but is no runtime program, whose pid a `.urb/lock` written after
// it started names (a copy of a pier made while a backup of it ran): the start-up and a restart
// leave it alone.
TEST(PierLockHolders, AUrbLockAloneNamesOnlyARuntimeProgram) {
  for (Act act : {Act::StartUp, Act::Restart, Act::Stop}) {
    SCOPED_TRACE(name(act));
    MaintenanceSandbox s;
    const std::string program = hand_program(s, "backup-tool", "lock urb\nhang\n");
    test::start_by_hand({program, s.pier});
    ASSERT_TRUE(test::wait_until([&] {
      auto p = read_lock_pid(s.pier);
      return p && alive(static_cast<pid_t>(*p));
    }));
    const auto other = static_cast<pid_t>(read_lock_pid(s.pier).value());
    test::write_text(s.pier + "/.urb/lock", std::to_string(other));  // written again, after its start
    s.add_ship();
    std::vector<std::string> startup;
    bool status = false;
    (void)act_on(act, s, startup, status);
    EXPECT_TRUE(alive(other)) << "a process that is no runtime was signalled";
    const auto pids = procs::runtime_pids_of_pier(s.pier, s.runtime).value();
    EXPECT_EQ(std::count(pids.begin(), pids.end(), other), 0);
    test::end_started_by_hand(other, program);
  }
}

}  // namespace
}  // namespace hollin::commands
