/*
 * Runs stop_for_maintenance and restart_ship_after_maintenance on a sandboxed pier, with small
 * scripts in place of the runtime and of click. Each stop test first makes the record look like a
 * running ship's, then compares the return value, the log and the lock file, and ends by checking
 * that the record was cleaned. Waiting is judged by the list of sleeps that the sandbox clock
 * keeps, so a changed poll interval or timeout shows up as a different list. Processes must be
 * seen to be up, by their lock file or by a process lookup, before the stop or restart is called.
 */
#include "commands/maintenance/memory_stop.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/maintenance/maintenance_fixtures.h"
#include "platform/procs.h"

namespace hollin::commands {
namespace {

using std::chrono::milliseconds;
using test::MaintenanceSandbox;

// The log tests compare whole lines, so a change of wording in any of these messages must be made
// here too.
const std::string kWarning =
    "[hollin] Warning: ship does not appear to be running. If it was previously hard-killed, the pier state may be "
    "dirty and roll/chop may fail with 'shenanigans!'. To recover: boot the ship, wait for it to fully start (pier "
    "live message), then stop it cleanly and retry.";
const std::string kComplete = "[hollin] Process-based shutdown complete. Proceeding with maintenance op…";
const std::string kAborting = "[hollin] Process-based shutdown could not clear all processes; aborting maintenance.";
const std::string kClickFailed =
    "[hollin] Shutdown using click failed: click failed: boom; will wait for process to exit or force-kill";

// Signal 0 delivers nothing and only asks whether the pid exists. A killed child that has not been
// waited for still exists as a zombie, so without the second test it would count as alive.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 && !procs::is_zombie(pid); }

// A ship record with everything a running ship has, so the clean-up can be seen.
ShipInfo running_record(MaintenanceSandbox& s) {
  ShipInfo r = s.add_ship("32");
  auto ships = s.state->ships.lock();
  // A reference into the locked list: the copy that is returned is made before `ships` goes out of
  // scope and lets go of the lock.
  auto& rec = ships->front();
  rec.status = "running";
  rec.pid = 4242;
  rec.url = "http://localhost:8080";
  rec.loopbackPort = 12321;
  rec.connPort = "31337";
  return rec;
}

// A failed ASSERT here returns from this helper only; the calling test is marked as failed but
// runs on.
void expect_cleaned(MaintenanceSandbox& s) {
  auto rec = s.ship();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, "stopped");
  EXPECT_FALSE(rec->pid);
  EXPECT_EQ(rec->url, "");
  EXPECT_FALSE(rec->loopbackPort);
  EXPECT_EQ(rec->connPort, "31337");  // kept, as the binary path
  EXPECT_EQ(rec->binaryPath, s.runtime);
  EXPECT_TRUE(s.state->running.lock()->empty());
  EXPECT_TRUE(s.state->stdin_senders.lock()->empty());
  // Saved.
  EXPECT_NE(test::read_text(s.state->registry_path()).find("\"status\": \"stopped\""), std::string::npos);
}

// Nothing of this program runs the pier and the lock file names no runtime of it: no request, no
// wait, and no pid read from the file is ever signalled.
TEST(StopForMaintenance, NotRunningWhateverTheLockFileSays) {
  // A live process that has nothing to do with the pier. Its pid goes into the lock file, so a
  // stop that trusted the file would kill it and fail the alive check at the end of the round.
  auto bystander = spawn({"sleep", "30"});
  ASSERT_TRUE(bystander.ok());
  const std::string sleep_pid = std::to_string(bystander->pid());
  // To kill(), 0 means the caller's own process group and -1 every process it may signal.
  // 4294967295 is 2^32-1, which turns into -1 when cut to a signed 32-bit pid, and 2147483648 is
  // 2^31, one more than such a pid can hold. The empty string stands for no lock file at all.
  for (std::string lock : std::vector<std::string>{"", "0", "-1", "4294967295", "2147483648", "abc", " +" + sleep_pid + "\n", sleep_pid}) {
    SCOPED_TRACE("lock: " + lock);
    // The script leaves a file named after itself plus ".ran", which is how the test can tell that
    // click was not called.
    MaintenanceSandbox s("#!/bin/sh\ntouch \"$0.ran\"\nexit 0\n");
    running_record(s);
    if (!lock.empty()) test::write_text(s.pier + "/.urb/lock", lock);
    auto [tx, rx] = make_channel<std::string>();
    // Gives the clean-up an entry to drop; the check for an empty sender list would otherwise pass
    // without any work done.
    s.state->stdin_senders.lock()->push_back({s.pier, tx});

    EXPECT_TRUE(stop_for_maintenance(s.pier, s.app, *s.state));
    EXPECT_EQ(s.app->log_lines(), (std::vector<std::string>{kWarning, kComplete}));
    EXPECT_TRUE(s.clock.sleeps().empty());
    EXPECT_FALSE(fs::exists(s.dir.sub("res/resources/click.ran")));
    // With nothing running, the stop neither removes a lock file that was there nor makes one that
    // was not.
    EXPECT_EQ(fs::exists(s.pier + "/.urb/lock"), !lock.empty());
    expect_cleaned(s);
    EXPECT_TRUE(alive(bystander->pid()));
  }
  (void)bystander->kill();
  (void)bystander->wait();
}

TEST(StopForMaintenance, RuntimeThatExitsOnTheClickRequest) {
  MaintenanceSandbox s(test::kClickStopsTheRuntime);
  running_record(s);
  test::install_fake_urbit(s.runtime, "term-exits\nlock urb\nwait-stdin\n");
  // The script waits on its stdin, so it gets a pipe that this test holds open.
  auto child = spawn({s.runtime, s.pier}, {Stdio::Pipe, Stdio::Null, Stdio::Null});
  ASSERT_TRUE(child.ok());
  // The lock file shows that the script has got past its first line, so its answer to SIGTERM is
  // set before the stop begins.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(s.pier + "/.urb/lock"); }));
  // The state owns the child from here on, and `child` is moved from. The clean-up has to take
  // this entry out again.
  s.state->running.lock()->push_back({s.pier, std::move(child.value()), 1});

  EXPECT_TRUE(stop_for_maintenance(s.pier, s.app, *s.state));
  EXPECT_EQ(s.app->log_lines(), (std::vector<std::string>{
                                    "[hollin] Starting shutdown for maintenance…",
                                    "[hollin] Shutdown signal sent using click",
                                    "[hollin] Process-based shutdown: worker exited after ~500ms, waiting for launcher…",
                                    "[hollin] Process-based shutdown: all urbit processes exited after ~500ms ✓",
                                    kComplete,
                                }));
  // Two polls of 500 ms, one until the worker is gone and one until the launcher is, as the two
  // "~500ms" lines say.
  EXPECT_EQ(s.clock.sleeps(), std::vector<milliseconds>(2, milliseconds(500)));
  expect_cleaned(s);
}

// A runtime this program did not start, that ignores the request and SIGTERM: killed, and only
// then is its lock file removed. The runtime of /…/zod2 is another pier's and lives on.
TEST(StopForMaintenance, RuntimeThatIgnoresTheRequestIsKilled) {
  MaintenanceSandbox s(test::kClickFails, milliseconds(20));
  running_record(s);
  test::install_fake_urbit(s.runtime, "ignore-term\nlock urb\nwait-stdin\n");
  // The other path begins with the whole of this pier's path, so matching command lines by prefix
  // would take its runtime for this pier's.
  std::string zod2 = s.pier + "2";
  s.piers.push_back(zod2);
  auto other = spawn({s.runtime, zod2}, {Stdio::Pipe, Stdio::Null, Stdio::Null});
  // Not added to `running`, so the stop has to find this process by itself.
  auto child = spawn({s.runtime, s.pier}, {Stdio::Pipe, Stdio::Null, Stdio::Null});
  ASSERT_TRUE(child.ok() && other.ok());
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(s.pier + "/.urb/lock") && fs::exists(zod2 + "/.urb/lock"); }));
  // Read as the lock file's pid with white space and a "+" around it.
  test::write_text(s.pier + "/.urb/lock", " +" + std::to_string(child->pid()) + "\n");

  EXPECT_TRUE(stop_for_maintenance(s.pier, s.app, *s.state));
  std::string pid = std::to_string(child->pid());
  // The debug line must hold this one pid and no other, which also shows that the runtime of zod2
  // was not picked.
  EXPECT_EQ(s.app->log_lines(), (std::vector<std::string>{
                                    "[hollin] Starting shutdown for maintenance…",
                                    kClickFailed,
                                    "[hollin] Process-based shutdown: worker did not exit after 30s — escalating…",
                                    "[hollin] Process-based shutdown: processes still alive after 30s — force-killing…",
                                    "[hollin] Debug: live urbit process ids before escalation: " + pid,
                                    "[hollin] Forcibly removing stale lock file…",
                                    kComplete,
                                }));
  // Each of the two 30 s waits is 60 polls of 500 ms, which makes 120 entries. The pauses of 3000
  // and 1000 ms belong to the escalation after them.
  std::vector<milliseconds> waits(120, milliseconds(500));
  waits.push_back(milliseconds(3000));
  waits.push_back(milliseconds(1000));
  EXPECT_EQ(s.clock.sleeps(), waits);
  EXPECT_FALSE(fs::exists(s.pier + "/.urb/lock"));
  EXPECT_TRUE(alive(other->pid()));
  EXPECT_TRUE(fs::exists(zod2 + "/.urb/lock"));
  expect_cleaned(s);
}

// Runtimes of the pier that come back as fast as they are killed (a supervisor this program does
// not know): the stop gives up, says so, and keeps the lock file that guards the pier.
TEST(StopForMaintenance, RuntimeThatSurvivesEverything) {
  MaintenanceSandbox s;
  running_record(s);
  test::Keeper keeper(s.runtime, s.pier, s.dir.path());
  ASSERT_TRUE(keeper.back());
  test::write_text(s.pier + "/.urb/lock", std::to_string(find_urbit_process_pids(s.pier).front()));
  // Runs on the clock's sleeps, so that a killed runtime is back before the stop looks again. It
  // is declared after `keeper`, which it uses, and is therefore destroyed first.
  test::SleepHook catch_up(s.clock, [&] { (void)keeper.back(); });

  EXPECT_FALSE(stop_for_maintenance(s.pier, s.app, *s.state));
  auto lines = s.app->log_lines();
  // Has to be an ASSERT: the indexes below count back from the end and would run out of range on a
  // short log.
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[2], "[hollin] Process-based shutdown: worker did not exit after 30s — escalating…");
  // Only the start is compared, since the pids change with every respawn.
  EXPECT_TRUE(lines[lines.size() - 3].starts_with("[hollin] Debug: remaining urbit process ids after kill attempts: "))
      << lines[lines.size() - 3];
  EXPECT_EQ(lines[lines.size() - 2],
            "[hollin] Warning: could not kill all urbit processes — op may fail with 'shenanigans!'");
  EXPECT_EQ(lines.back(), kAborting);
  EXPECT_TRUE(fs::exists(s.pier + "/.urb/lock"));
  // The record is cleaned even though the stop returned false.
  expect_cleaned(s);
}

TEST(RestartAfterMaintenance, BringsTheShipBackWithItsLoomSize) {
  test::record_channel_threads_only();
  for (bool lingering : {false, true}) {
    SCOPED_TRACE(lingering ? "a runtime that never goes" : "no runtime left");
    MaintenanceSandbox s;
    s.add_ship("32");
    std::string args = s.dir.sub("boot-args");
    // Installed as the pier's own .run, which is the program the restart is expected to boot. The
    // printed web interface line is there for the wait for "running" below.
    test::install_fake_urbit(s.pier + "/.run", "lock\nrecord-args " + args +
                                                   "\nout http: web interface live on http://localhost:8080\nwait-stdin\n");
    std::optional<Child> linger;
    if (lingering) {
      linger = spawn({s.runtime, "linger", "60000", s.pier}).value();
      // Without this wait the restart could look before the process is visible and skip the 20
      // polls expected below.
      ASSERT_TRUE(test::wait_until([&] { return find_urbit_process_pids(s.pier).size() == 1; }));
    }

    ASSERT_TRUE(restart_ship_after_maintenance(s.pier, s.app).ok());
    ASSERT_TRUE(test::wait_until([&] { return s.ship()->status == "running"; }));
    // The 32 after --loom is the value given to add_ship, so the size comes from the record.
    EXPECT_EQ(test::read_text(args), s.pier + "/.run\n--loom\n32\n-t\n\n");
    std::vector<milliseconds> waits;
    // 20 polls of 500 ms are 10 s of patience with a runtime that stays; with none left there is
    // no poll at all.
    if (lingering) waits.assign(20, milliseconds(500));
    waits.push_back(milliseconds(800));   // the restart's kill of whatever still runs the pier
    waits.push_back(milliseconds(2000));  // and its pause before the boot
    EXPECT_EQ(s.clock.sleeps(), waits);
    if (linger) {
      auto st = linger->wait();
      // The process was ended by the restart's kill and did not run out its own time.
      EXPECT_EQ(st->signal, SIGKILL);
    }
  }
}

TEST(RestartAfterMaintenance, PassesTheRestartError) {
  MaintenanceSandbox s;
  // The sandbox has a pier folder but no add_ship was called, so the lookup of the record is what
  // fails.
  EXPECT_EQ(test::error_text(restart_ship_after_maintenance(s.pier, s.app)), "No ship found at that path");
}

}  // namespace
}  // namespace hollin::commands
