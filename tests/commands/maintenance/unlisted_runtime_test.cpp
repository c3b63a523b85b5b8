// Runtimes that this program did not start: the stop, the stop before maintenance, a roll and the
// start-up orphan check all find them by the pier's lock file (here the `.urb/lock` form) and the
// pier they name, and never touch a process that does not name the pier. The `.urb/lock` form
// names only a runtime program: one of another name that it names is left alone.
#include <signal.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "commands/maintenance/maintenance_fixtures.h"
#include "commands/maintenance/memory_offline.h"
#include "commands/maintenance/memory_op.h"
#include "commands/maintenance/memory_stop.h"
#include "commands/ships/boot.h"
#include "commands/ships/ship_records.h"
#include "commands/ships/ship_stop.h"
#include "platform/procs.h"

namespace hollin::commands {
namespace {

using test::MaintenanceSandbox;

bool alive(pid_t pid) { return procs::is_live(static_cast<uint64_t>(pid)); }

enum class Names { ThisPier, OtherPier, LongerPier };

struct Row {
  std::string program;  // the file name of the runtime's copy
  Names names;
  bool runtime;  // whether it is a runtime of the pier
  bool is_runtime() const { return runtime; }
};

std::string label(const Row& r) {
  const char* what[] = {"this pier", "another pier", "a pier whose path begins with this one's"};
  return r.program + " naming " + what[static_cast<int>(r.names)];
}

// A copy of the fake runtime under each name, started by hand on the pier the row names. Its lock
// file is the pier's own when it names this pier; otherwise the pier's lock file is stale and its
// pid now belongs to this process.
struct HandStarted {
  std::string program;
  pid_t pid = 0;

  HandStarted(MaintenanceSandbox& s, const test::TempDir& bin, const Row& row) : program(bin.sub(row.program)) {
    std::string pier = row.names == Names::ThisPier    ? s.pier
                       : row.names == Names::OtherPier ? s.dir.sub("nec")
                                                       : s.pier + "2";
    test::start_by_hand({program, pier});
    EXPECT_TRUE(test::wait_until([&] {
      auto p = read_lock_pid(pier);
      return p && alive(static_cast<pid_t>(*p));
    }));
    pid = static_cast<pid_t>(read_lock_pid(pier).value_or(0));
    if (pier != s.pier) test::write_text(s.pier + "/.urb/lock", std::to_string(pid));
  }
  ~HandStarted() { test::end_started_by_hand(pid, program); }
  bool gone() const { return test::wait_until([&] { return !alive(pid); }, std::chrono::seconds(2)); }
};

// The table: a copy of the fake runtime under each name, started by hand; the last rows name
// another pier, or one whose path only begins with this pier's, and their pid is in this pier's
// stale lock file.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"urbit", Names::ThisPier, true},        {"vere", Names::ThisPier, true},
      {"urbit3", Names::ThisPier, false},      {"myruntime", Names::ThisPier, false},
      {"vere-v3.1", Names::ThisPier, true},    {"myruntime", Names::OtherPier, false},
      {"myruntime", Names::LongerPier, false}, {"vere", Names::LongerPier, false},
  };
  return table;
}

struct UnlistedRuntime : ::testing::Test {
  static void SetUpTestSuite() {
    test::record_channel_threads_only();
    bin = new test::TempDir;
    for (const char* name : {"urbit", "vere", "urbit3", "myruntime", "vere-v3.1"})
      test::copy_fake_urbit(bin->sub(name), "lock urb\nhang\n");
  }
  static void TearDownTestSuite() {
    delete bin;
    bin = nullptr;
  }
  static test::TempDir* bin;
};
test::TempDir* UnlistedRuntime::bin = nullptr;

const char* kNotSignalled = "a process that does not name the pier was signalled";

// Runs `check` for every row, each in a sandbox of its own with the row's runtime started and the
// ship registered; with `pid_recorded`, its record holds the runtime's pid, which this program
// does not list.
void for_each_row(const test::TempDir& bin, bool pid_recorded,
                  const std::function<void(const Row&, MaintenanceSandbox&, const HandStarted&)>& check,
                  const char* click = test::kClickFails) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(label(row));
    MaintenanceSandbox s(click);
    HandStarted rt(s, bin, row);
    s.add_ship();
    if (pid_recorded) {
      auto ships = s.state->ships.lock();
      ships->front().pid = static_cast<uint32_t>(rt.pid);
      ships->front().status = "running";
    }
    check(row, s, rt);
  }
}

TEST_F(UnlistedRuntime, StopShipMainStopsIt) {
  for_each_row(*bin, true, [](const Row& row, MaintenanceSandbox& s, const HandStarted& rt) {
    ASSERT_TRUE(stop_ship_main(s.pier, s.app, *s.state).ok());
    EXPECT_EQ(s.ship()->status, "stopped");
    if (row.is_runtime()) {
      EXPECT_TRUE(rt.gone());
      EXPECT_TRUE(s.logged("[hollin] Force-killed ship process PID " + std::to_string(rt.pid)));
    } else {
      EXPECT_TRUE(alive(rt.pid)) << kNotSignalled;
    }
  });
}

TEST_F(UnlistedRuntime, TheStopBeforeMaintenanceStopsIt) {
  // Asked through click, it ends (and leaves its lock file behind, as a killed runtime does).
  for_each_row(
      *bin, false,
      [](const Row& row, MaintenanceSandbox& s, const HandStarted& rt) {
        EXPECT_TRUE(stop_for_maintenance(s.pier, s.app, *s.state));
        if (row.is_runtime()) {
          EXPECT_TRUE(rt.gone());
          EXPECT_TRUE(s.logged("[hollin] Starting shutdown for maintenance…"));
          EXPECT_TRUE(s.logged("[hollin] Shutdown signal sent using click"));
        } else {
          EXPECT_TRUE(alive(rt.pid)) << kNotSignalled;
          // The lock file names a live process: it stays.
          EXPECT_TRUE(fs::exists(s.pier + "/.urb/lock"));
        }
      },
      test::kClickStopsTheRuntime);
}

TEST_F(UnlistedRuntime, ARollStopsItBeforeItsOfflineRun) {
  for_each_row(*bin, true, [](const Row& row, MaintenanceSandbox& s, const HandStarted& rt) {
    MemoryOpStart start = run_memory_op("roll", s.pier, s.app, *s.state);
    ASSERT_TRUE(start.started()) << start.error;
    // The stop has run by now, before the offline run's preflight.
    if (row.is_runtime()) {
      EXPECT_TRUE(rt.gone()) << "the roll would run beside a live runtime";
    }
    ASSERT_TRUE(s.app->wait_for_event("memory-op-done", std::chrono::seconds(60)));
    auto done = s.app->events_named("memory-op-done").front().json();
    // Either way the roll runs: on a pier whose runtime is gone, or whose lock file is stale (its
    // pid is another pier's runtime, which holds nothing of this one).
    EXPECT_TRUE(done.at("success").get<bool>()) << done.dump();
    ASSERT_EQ(s.runs().size(), 1u);
    EXPECT_EQ(s.runs()[0].argv, (std::vector<std::string>{s.runtime, "roll", "zod"}));
    if (!row.is_runtime()) EXPECT_TRUE(alive(rt.pid)) << kNotSignalled;
  });
}

TEST_F(UnlistedRuntime, TheStartUpOrphanCheckEndsIt) {
  for_each_row(*bin, false, [](const Row& row, MaintenanceSandbox& s, const HandStarted& rt) {
    ASSERT_TRUE(s.state->save().ok());
    test::StderrCapture err;
    auto loaded = ShipState::create(s.state->app_data_dir());
    if (row.is_runtime()) {
      EXPECT_EQ(err.lines(), std::vector<std::string>{"[hollin] Found orphaned process " + std::to_string(rt.pid) +
                                                      " for pier zod, terminating..."});
      EXPECT_TRUE(rt.gone());
      EXPECT_FALSE(fs::exists(s.pier + "/.urb/lock"));
    } else {
      EXPECT_TRUE(err.lines().empty());
      EXPECT_TRUE(alive(rt.pid)) << kNotSignalled;
      EXPECT_TRUE(fs::exists(s.pier + "/.urb/lock"));
    }
  });
}

// B's runtime started by hand through a link to B, which then leads to A: B's lock names it, so it
// is B's runtime and never A's, for every user of the matcher.
TEST_F(UnlistedRuntime, APiersLockNamesItsRuntimeWhereverItsLinkLeadsNow) {
  enum class Act { RestartA, StartB, ChopB, DeleteB };
  for (Act act : {Act::RestartA, Act::StartB, Act::ChopB, Act::DeleteB}) {
    SCOPED_TRACE(static_cast<int>(act));
    MaintenanceSandbox s;
    const std::string a = s.pier, b = s.dir.sub("b"), link = s.dir.sub("l");
    s.piers = {a, b};
    s.add_ship();
    ShipInfo rec_b = test::registered_ship(b);
    rec_b.name = "b";
    rec_b.binaryPath = s.runtime;
    s.state->ships.lock()->push_back(rec_b);
    test::write_text(b + "/marker", "b");
    ASSERT_EQ(::symlink("b", link.c_str()), 0);
    test::start_by_hand({bin->sub("urbit"), link});
    ASSERT_TRUE(test::wait_until([&] { return read_lock_pid(b).has_value(); }));
    const pid_t runtime = static_cast<pid_t>(*read_lock_pid(b));
    ASSERT_EQ(::symlink("zod", (link + ".next").c_str()), 0);
    ASSERT_EQ(::rename((link + ".next").c_str(), link.c_str()), 0);

    Status r = ok();
    switch (act) {
      case Act::RestartA: r = restart_ship(s.app, *s.state, a, std::nullopt); break;
      case Act::StartB: r = boot_comet_internal(s.app, *s.state, s.runtime, s.dir.path(), "b", std::nullopt); break;
      case Act::ChopB: r = run_memory_op("chop", b, s.app, *s.state).status(); break;
      case Act::DeleteB: r = delete_ship(*s.state, b); break;
    }
    switch (act) {
      case Act::RestartA:
        EXPECT_EQ(test::error_text(r), "<no error>");
        EXPECT_EQ(s.state->running.lock()->size(), 1u) << "A booted";
        break;
      case Act::StartB:
        EXPECT_EQ(test::error_text(r), "b is already running");
        break;
      case Act::ChopB:
        EXPECT_EQ(test::error_text(r), "Could not stop ship before chop using stop button flow: Ship at " + b +
                                           " is still running after every stop attempt");
        break;
      case Act::DeleteB:
        EXPECT_EQ(test::error_text(r), "Failed to delete pier: refusing to delete " + b +
                                           ": a runtime is still running on it (process " + std::to_string(runtime) +
                                           ")");
        break;
    }
    EXPECT_TRUE(alive(runtime)) << kNotSignalled;
    EXPECT_EQ(read_lock_pid(b), static_cast<uint32_t>(runtime)) << "B's lock as its runtime wrote it";
    EXPECT_EQ(test::read_text(b + "/marker"), "b");
    EXPECT_TRUE(s.runs().empty()) << "a maintenance run";
    test::end_started_by_hand(runtime, bin->sub("urbit"));
  }
}

// The runtime's own lock is the first answer: a process that holds the pier's `.vere.lock` (and
// writes no `.urb/lock`) is the pier's runtime whatever its program is called or its arguments lead
// to now, for every user of the matcher; and it is no other pier's.
TEST_F(UnlistedRuntime, TheHolderOfThePiersOwnLockIsItsRuntimeForEveryUser) {
  enum class Act { OrphanCheck, Restart, AlreadyRunning, Delete, RollPreflight, StartTheOtherPier };
  const std::vector<std::pair<const char*, Act>> acts = {
      {"the start-up orphan check", Act::OrphanCheck}, {"the restart's kill", Act::Restart},
      {"already running", Act::AlreadyRunning},        {"the delete", Act::Delete},
      {"the roll's preflight", Act::RollPreflight},    {"a boot of the pier its link leads to now", Act::StartTheOtherPier}};
  test::TempDir own;
  const std::string program = own.sub("myruntime");
  test::copy_fake_urbit(program, "lock\nhang\n");
  for (bool through_link : {false, true}) {
    for (const auto& [name, act] : acts) {
      if (act == Act::StartTheOtherPier && !through_link) continue;
      SCOPED_TRACE(std::string(through_link ? "through a link re-pointed since: " : "on the pier: ") + name);
      MaintenanceSandbox s;
      const std::string nec = s.dir.sub("nec"), link = s.dir.sub("l");
      s.piers = {s.pier, nec};
      s.add_ship();
      // Another pier, whose recorded runtime is the same program.
      ShipInfo rec_nec = test::registered_ship(nec);
      rec_nec.name = "nec";
      rec_nec.binaryPath = program;
      s.state->ships.lock()->push_back(rec_nec);
      ASSERT_TRUE(fs::create_dir_all(nec + "/.urb").ok());
      test::write_text(s.pier + "/marker", "zod");
      ASSERT_EQ(::symlink("zod", link.c_str()), 0);
      test::start_by_hand({program, through_link ? link : s.pier});
      ASSERT_TRUE(test::wait_until([&] { return procs::vere_lock_holder(s.pier).value_or(0) > 0; }));
      const pid_t runtime = *procs::vere_lock_holder(s.pier);
      if (through_link) {
        ASSERT_EQ(::symlink("nec", (link + ".next").c_str()), 0);
        ASSERT_EQ(::rename((link + ".next").c_str(), link.c_str()), 0);
        const auto of_nec = procs::runtime_pids_of_pier(nec, program).value();
        EXPECT_EQ(std::count(of_nec.begin(), of_nec.end(), runtime), 0) << "taken for the other pier's";
      }
      ASSERT_FALSE(fs::exists(s.pier + "/.urb/lock"));

      bool ends = true;
      switch (act) {
        case Act::OrphanCheck: {
          ASSERT_TRUE(s.state->save().ok());
          test::StderrCapture err;
          auto loaded = ShipState::create(s.state->app_data_dir());
          EXPECT_EQ(err.lines(), (std::vector<std::string>{"[hollin] Found orphaned process " +
                                                           std::to_string(runtime) + " for pier zod, terminating...",
                                                           "[hollin] No lock file found for nec, assuming clean shutdown"}));
          break;
        }
        case Act::Restart:
          EXPECT_EQ(test::error_text(restart_ship(s.app, *s.state, s.pier, std::nullopt)), "<no error>");
          break;
        case Act::AlreadyRunning:
          ends = false;
          EXPECT_EQ(test::error_text(boot_comet_internal(s.app, *s.state, s.runtime, s.dir.path(), "zod", std::nullopt)),
                    "zod is already running");
          EXPECT_TRUE(s.state->running.lock()->empty());
          break;
        case Act::Delete:
          ends = false;
          EXPECT_EQ(test::error_text(delete_ship(*s.state, s.pier)),
                    "Failed to delete pier: refusing to delete " + s.pier + ": a runtime is still running on it (process " +
                        std::to_string(runtime) + ")");
          EXPECT_EQ(test::read_text(s.pier + "/marker"), "zod");
          break;
        case Act::RollPreflight:
          EXPECT_EQ(test::error_text(run_maintenance_op({"roll", s.runtime, "zod", s.dir.path(), s.pier}, s.app)),
                    "<no error>");
          EXPECT_EQ(s.runs().size(), 1u);
          break;
        case Act::StartTheOtherPier:
          ends = false;
          EXPECT_EQ(test::error_text(boot_comet_internal(s.app, *s.state, program, s.dir.path(), "nec", std::nullopt)),
                    "<no error>");
          break;
      }
      if (ends) {
        EXPECT_TRUE(test::wait_until([&] { return !alive(runtime); }, std::chrono::seconds(5)))
            << "the pier's runtime was left running";
      } else {
        EXPECT_TRUE(alive(runtime));
      }
      test::end_started_by_hand(runtime, program);
    }
  }
}

// `.urb/lock` is only text: the pid of a runtime that died without removing it may be given again.
// A process that started after the file was last written (a backup of the pier, a program started
// inside it on ".") is not named by it and is never signalled; the runtime that wrote it still is.
TEST_F(UnlistedRuntime, AStaleLockNamesNoProcessStartedAfterIt) {
  struct Row {
    const char* name;
    std::vector<std::string> argv;  // argv[0] in the test's folder
    bool in_pier;                   // started in the pier's folder
    bool stale;                     // the lock was written before the process started
  };
  enum class Act { OrphanCheck, Restart };
  test::TempDir own;
  for (const char* program : {"tar", "du", "urbit"}) test::copy_fake_urbit(own.sub(program), "hang\n");
  for (Act act : {Act::OrphanCheck, Act::Restart}) {
    for (const Row& row : std::vector<Row>{{"a backup of the pier", {"tar", "-cf", "backup.tar", "{pier}"}, false, true},
                                           {"a program started inside the pier on .", {"du", "."}, true, true},
                                           {"the runtime that wrote it", {"urbit", "{pier}"}, false, false}}) {
      SCOPED_TRACE(std::string(row.name) + (act == Act::Restart ? ", restart" : ", orphan check"));
      MaintenanceSandbox s;
      s.add_ship();
      std::vector<std::string> argv = row.argv;
      argv[0] = own.sub(argv[0]);
      for (auto& a : argv)
        if (a == "{pier}") a = s.pier;
      test::start_by_hand(argv, row.in_pier ? s.pier : "");
      pid_t pid = 0;
      ASSERT_TRUE(test::wait_until([&] {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
          const std::string n = entry.path().filename();
          if (n.find_first_not_of("0123456789") == std::string::npos && procs::cmdline_of(std::stoi(n)) == argv)
            pid = std::stoi(n);
        }
        return pid != 0;
      }));
      const std::string lock = s.pier + "/.urb/lock";
      test::write_text(lock, std::to_string(pid));
      if (row.stale) {
        // Written by a runtime that died an hour ago.
        struct timespec times[2]{};
        ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &times[0]), 0);
        times[0].tv_sec -= 3600;
        times[1] = times[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
      }

      if (act == Act::OrphanCheck) {
        ASSERT_TRUE(s.state->save().ok());
        test::StderrCapture err;
        auto loaded = ShipState::create(s.state->app_data_dir());
        const std::vector<std::string> killed{"[hollin] Found orphaned process " + std::to_string(pid) +
                                              " for pier zod, terminating..."};
        EXPECT_EQ(err.lines(), row.stale ? std::vector<std::string>{} : killed);
      } else {
        EXPECT_EQ(test::error_text(restart_ship(s.app, *s.state, s.pier, std::nullopt)), "<no error>");
      }
      if (row.stale) {
        EXPECT_TRUE(alive(pid)) << kNotSignalled;
        EXPECT_TRUE(fs::exists(lock)) << "the lock names a live process: it stays";
      } else {
        EXPECT_TRUE(test::wait_until([&] { return !alive(pid); }, std::chrono::seconds(5)));
      }
      test::end_started_by_hand(pid, argv[0]);
    }
  }
}

}  // namespace
}  // namespace hollin::commands
