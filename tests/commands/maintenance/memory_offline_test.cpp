/*
 * Runs the offline maintenance operations against the fake runtime and checks what was started,
 * what was logged and how long the code paused. Roll and chop go through a preflight that kills
 * the pier's runtimes, removes its lock files and waits before the start; pack and meld start at
 * once and leave the lock files alone. With retries, a failed roll or chop is tried again after 60
 * seconds, and a second failure leads to an emergency restart. The pauses go to the sandbox's fake
 * clock, so these waits cost little real time.
 */
#include "commands/maintenance/memory_offline.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/maintenance/maintenance_fixtures.h"
#include "commands/maintenance/memory_stop.h"
#include "platform/procs.h"

namespace hollin::commands {
namespace {

using std::chrono::milliseconds;
using test::MaintenanceSandbox;

// The fields are filled by position: operation, runtime, ship name, the pier's parent folder and
// the pier. Name and parent belong together, since roll and chop run in the parent folder and name
// the pier just "zod".
OfflineRun run_of(MaintenanceSandbox& s, const std::string& op, const std::string& runtime = "") {
  return {op, runtime.empty() ? s.runtime : runtime, "zod", s.dir.path(), s.pier};
}

// The working folder of the test process, which a pack or meld run is expected to share.
std::string here() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf);
}

// The lines that a roll or chop logs up to the start of its runtime, in order. They are the same
// whether the run then passes, fails or cannot be started, so the retry test uses them once per
// attempt.
std::vector<std::string> preflight(MaintenanceSandbox& s, const std::string& op, const std::string& runtime = "") {
  return {"[hollin] " + op + " preflight: final cleanup of processes and lock files…",
          "[hollin] " + op + " preflight: waiting 10s after shutdown before starting " + op + "…",
          "[hollin] Running: " + (runtime.empty() ? s.runtime : runtime) + " " + op + " zod"};
}

// Roll and chop must use the given runtime even if the pier has its own `.run`, while pack and
// meld prefer `.run` and fall back to the given one. The four cases cover both choices for both
// forms.
TEST(OfflineRun, CommandFormsAndLockFiles) {
  struct Case {
    std::string op;
    bool dot_run;  // the pier has its own runtime
  };
  for (const Case& c : std::vector<Case>{{"roll", true}, {"chop", false}, {"pack", true}, {"meld", false}}) {
    SCOPED_TRACE(c.op + (c.dot_run ? " with .run" : " without .run"));
    MaintenanceSandbox s;
    std::string program = c.dot_run ? s.pier + "/.run" : s.runtime;
    if (c.dot_run) test::install_fake_urbit(program);
    // Both runtimes get the same steps, so a wrong choice of runtime shows up in the recorded runs
    // and not as missing output.
    s.ops(c.op + " out working on it\n" + c.op + " err careful\n", program);
    s.ops(c.op + " out working on it\n" + c.op + " err careful\n");
    // Both lock files name pid 1, which is no runtime of this pier, so the preflight has no reason
    // to keep them.
    test::write_text(s.pier + "/.urb/lock", "1");
    test::write_text(s.pier + "/.vere.lock", "1");

    ASSERT_TRUE(run_maintenance_op(run_of(s, c.op), s.app).ok());
    bool roll_form = c.op == "roll" || c.op == "chop";
    // Each runtime records its runs beside itself, so reading the expected one's record also
    // proves which was started.
    auto runs = s.runs(roll_form ? s.runtime : program);
    ASSERT_EQ(runs.size(), 1u);
    if (roll_form) {
      EXPECT_EQ(runs[0].argv, (std::vector<std::string>{s.runtime, c.op, "zod"}));
      EXPECT_EQ(runs[0].cwd, s.dir.path());
      EXPECT_EQ(s.hollin_lines(), preflight(s, c.op));
      // The preflight makes two pauses, a short one of 800 ms and then the 10 s that its log line
      // announces.
      EXPECT_EQ(s.clock.sleeps(), (std::vector<milliseconds>{milliseconds(800), milliseconds(10'000)}));
    } else {
      // A pier's own `.run` gets no pier argument: the command is "<pier>/.run pack" against
      // "<runtime> meld <pier>".
      std::vector<std::string> argv{program, c.op};
      if (!c.dot_run) argv.push_back(s.pier);  // the plain runtime is told which pier
      EXPECT_EQ(runs[0].argv, argv);
      EXPECT_EQ(runs[0].cwd, here());
      EXPECT_EQ(s.hollin_lines(), (std::vector<std::string>{"[hollin] Running: " + program + " " + c.op}));
      EXPECT_TRUE(s.clock.sleeps().empty());
    }
    // Not equal means exactly one of the two holds: after a roll or chop the file is gone, after a
    // pack or meld it is still there.
    EXPECT_NE(fs::exists(s.pier + "/.urb/lock"), roll_form);
    EXPECT_NE(fs::exists(s.pier + "/.vere.lock"), roll_form);
    // The output arrives through the pumps, possibly after the run has returned, so it is waited
    // for.
    EXPECT_TRUE(test::wait_until([&] { return s.logged("working on it") && s.logged("[stderr] careful"); }));
  }
}

// The start error quotes `urbit chop` for the roll form but plain `meld` for the other, while the
// exit texts quote `urbit <op>` in both.
TEST(OfflineRun, StartFailuresAndExitTexts) {
  MaintenanceSandbox s;
  std::string missing = s.dir.sub("nowhere/urbit");
  EXPECT_EQ(test::error_text(run_maintenance_op(run_of(s, "chop", missing), s.app)),
            "Failed to start `urbit chop`: No such file or directory (os error 2)");
  EXPECT_EQ(test::error_text(run_maintenance_op(run_of(s, "meld", missing), s.app)),
            "Failed to start `meld`: No such file or directory (os error 2)");
  // "exit 1" ends the fake runtime with status 1 and "exit s15" by signal 15; each operation
  // follows only the steps that begin with its own name.
  s.ops("pack exit 1\nroll exit s15\n");
  EXPECT_EQ(test::error_text(run_maintenance_op(run_of(s, "pack"), s.app)), "`urbit pack` exited with exit status: 1");
  EXPECT_EQ(test::error_text(run_maintenance_op(run_of(s, "roll"), s.app)), "`urbit roll` exited with signal: 15 (SIGTERM)");
}

// A runtime of the pier that survives the preflight's kill: no run, and the lock files that keep a
// second runtime off the pier stay.
TEST(OfflineRun, PreflightRefusesWhileARuntimeIsLeft) {
  MaintenanceSandbox s;
  test::Keeper keeper(s.runtime, s.pier, s.dir.path());
  // Both runtimes must be up before the run starts, or the preflight might find nothing to kill.
  ASSERT_TRUE(keeper.back());
  // After each pause the killed runtimes get time to come back, so the check behind the pause
  // meets them again instead of racing the keeper. Declared last, the hook goes first and hands
  // the clock back while keeper and sandbox still exist.
  test::SleepHook catch_up(s.clock, [&] { (void)keeper.back(); });
  test::write_text(s.pier + "/.urb/lock", "1");
  Status r = run_maintenance_op(run_of(s, "roll"), s.app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Ship still appears to be running after roll preflight cleanup");
  EXPECT_TRUE(fs::exists(s.pier + "/.urb/lock"));
  EXPECT_TRUE(s.runs().empty());
}

// A lock file that cannot be removed (a folder with something in it) holds nothing by itself: with
// no runtime of the pier left the run goes on, and the folder stays where it is.
TEST(OfflineRun, ALockThatCannotBeRemovedDoesNotStopTheRun) {
  for (const char* lock : {".vere.lock", ".urb/lock"}) {
    SCOPED_TRACE(lock);
    MaintenanceSandbox s;
    const std::string stuck = path::join(s.pier, lock);
    // Neither unlink nor rmdir removes a folder that has a file in it, so the lock path stays
    // whatever the preflight tries.
    test::write_text(stuck + "/kept", "1");
    Status r = run_maintenance_op(run_of(s, "roll"), s.app);
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(s.runs().size(), 1u);
    // The usual three lines and no others: the lock left behind is not reported under "[hollin] ".
    EXPECT_EQ(s.hollin_lines(), preflight(s, "roll"));
    EXPECT_TRUE(fs::exists(stuck + "/kept"));
  }
}

// A runtime of the pier that names it in another spelling, started by hand: the preflight kills it
// before the lock files go, so the run never starts beside it.
TEST(OfflineRun, PreflightFindsTheRuntimeWhateverItsSpellingOfThePier) {
  // `arg` is the pier as the runtime is told it. An empty text, "link" and "bind" are markers that
  // the loop turns into real paths, since the sandbox's folder is not known before then.
  struct Case { const char* name; std::string arg; bool from_parent; };
  for (const Case& c : std::vector<Case>{{"relative, from the parent folder", "zod", true},
                                         {"dotted, from the parent folder", "./zod/", true},
                                         {"doubled slash", "", false},
                                         {"through a link", "link", false},
                                         {"through a bind mount", "bind", false}}) {
    SCOPED_TRACE(c.name);
    MaintenanceSandbox s;
    std::string hand = s.dir.sub("by-hand/urbit");
    // This runtime writes its pid to `.urb/lock` and then stays, so that only a kill ends it.
    test::install_fake_urbit(hand, "lock urb\nhang\n");
    std::string arg = c.arg;
    if (arg.empty()) arg = s.dir.path() + "//zod";
    if (arg == "link") {
      ASSERT_EQ(::symlink(s.dir.path().c_str(), s.dir.sub("link").c_str()), 0);
      arg = s.dir.sub("link/zod");
    }
    // Kept outside the block below so that the mount lasts through the run; declared after the
    // sandbox, it is released before it.
    std::optional<test::TestMount> mount;
    if (arg == "bind") {
      arg = s.dir.sub("bound");
      ASSERT_TRUE(fs::create_dir_all(arg).ok());
      mount.emplace(test::TestMount::Kind::Bind, arg, s.pier);
      // Skipping leaves the whole test and not just this round, so the bind mount has to be the
      // last case.
      if (!mount->ok()) GTEST_SKIP() << "cannot bind-mount here: " << mount->error();
    }
    ::unlink((s.pier + "/.urb/lock").c_str());
    // The relative spellings mean the pier only from its parent folder, so the runtime is started
    // there for them.
    test::start_by_hand({hand, arg}, c.from_parent ? s.dir.path() : "");
    // The pid comes from the runtime's own lock file, which appears some time after the start.
    ASSERT_TRUE(test::wait_until([&] { return read_lock_pid(s.pier).has_value(); }));
    pid_t pid = static_cast<pid_t>(*read_lock_pid(s.pier));
    // The same pid in the second lock file, so that the preflight has both to clear.
    test::write_text(s.pier + "/.vere.lock", std::to_string(pid));

    ASSERT_TRUE(run_maintenance_op(run_of(s, "chop"), s.app).ok());
    EXPECT_FALSE(procs::is_live(static_cast<uint64_t>(pid))) << "the chop ran beside a live runtime";
    EXPECT_EQ(s.runs().size(), 1u);
    EXPECT_FALSE(fs::exists(s.pier + "/.urb/lock"));
    EXPECT_FALSE(fs::exists(s.pier + "/.vere.lock"));
    test::end_started_by_hand(pid, hand);
  }
}

// A lock file whose pid is a live process that is no runtime of the pier (a pid given again after
// a crash, or a runtime of another pier, which that pier's own lock names) is stale: the process is
// left alone, the lock file goes and the run starts, by the same rule as every other operation's.
TEST(OfflineRun, PreflightRemovesALockWhosePidIsNoRuntimeOfThePier) {
  // Four rounds: each lock file, once with a plain `sleep` and once with a live runtime whose pier
  // is "nec".
  for (const char* lock : {".urb/lock", ".vere.lock"}) {
    for (bool runtime_of_another_pier : {false, true}) {
      SCOPED_TRACE(std::string(lock) + (runtime_of_another_pier ? ", a runtime of another pier" : ", sleep"));
      MaintenanceSandbox s;
      ASSERT_TRUE(fs::create_dir_all(s.dir.sub("nec")).ok());
      std::vector<std::string> argv{"sleep", "30"};
      if (runtime_of_another_pier) argv = {s.dir.sub("other/urbit"), s.dir.sub("nec")};
      if (runtime_of_another_pier) test::install_fake_urbit(argv[0], "lock urb\nhang\n");
      Child holder = spawn(argv, {Stdio::Null, Stdio::Null, Stdio::Null}).value();
      // Until the new program is in place, the child's command line is not yet `argv`, and the
      // preflight would judge it by the wrong one.
      ASSERT_TRUE(test::wait_until([&] { return procs::cmdline_of(holder.pid()) == argv; }));
      if (runtime_of_another_pier) {
        // Waits until the other runtime holds the lock of its own pier, the situation this round
        // is about.
        ASSERT_TRUE(test::wait_until(
            [&] { return read_lock_pid(s.dir.sub("nec")) == static_cast<uint32_t>(holder.pid()); }));
      }
      test::write_text(path::join(s.pier, lock), std::to_string(holder.pid()));
      EXPECT_TRUE(run_maintenance_op(run_of(s, "roll"), s.app).ok());
      EXPECT_FALSE(fs::exists(path::join(s.pier, lock)));
      // No exit status yet means that the holder is still running. The run must not have touched
      // it, although the lock file named its pid.
      EXPECT_FALSE(holder.try_wait().value().has_value()) << "an unrelated process was signalled";
      EXPECT_EQ(s.runs().size(), 1u);
      (void)holder.kill();
      (void)holder.wait();
    }
  }
}

// The wait itself is announced as 60 seconds by another line, so the countdown starts at 50. It
// ends at 10, with no line for 0.
std::vector<std::string> countdown() {
  std::vector<std::string> out;
  for (int left : {50, 40, 30, 20, 10})
    out.push_back("[hollin] Retry waiting… " + std::to_string(left) + " seconds remaining");
  return out;
}

// Joins the lists in the order given. An empty one adds nothing, so a case without `tail` needs no
// special treatment.
template <class... Parts>
std::vector<std::string> concat(const Parts&... parts) {
  std::vector<std::string> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

// Each case fixes the returned error, the number of recorded runs, the full list of "[hollin] "
// lines and the pauses, so a step added, dropped or moved in the retry path shows up here.
TEST(OfflineRun, RetriesOfRollAndChop) {
  struct Case {
    const char* name;
    std::string op;
    std::string ops;  // steps of the fake runtime
    // Whether the ship is registered. The emergency restart looks the ship up, so without a record
    // it fails with "No ship found at that path".
    bool record = true;
    bool missing_runtime = false;
    std::string error;  // "" for success; "{e1}" stands for the first attempt's error
    // Counts starts the fake runtime recorded, not attempts: a missing runtime gives 0 although
    // two attempts are made.
    size_t runs;
    std::vector<std::string> tail;  // the lines after the second attempt's preflight, or after the wait
  };
  const std::string exit1 = "`urbit roll` exited with exit status: 1";
  const std::string not_found = "Failed to start `urbit chop`: No such file or directory (os error 2)";
  // In the steps, "exit 1,0" fails the first run and passes the second, while a single "exit 1"
  // fails both. In the last case the first chop leaves a runtime of the pier behind before it
  // fails, which the code must notice instead of trying again.
  const std::vector<Case> cases = {
      {"fails, then passes", "roll", "roll exit 1,0\n", true, false, "", 2, {}},
      {"the pier is dirty once", "roll", "roll err shenanigans!\nroll exit 1,0\n", true, false, "", 2, {}},
      {"ended by a signal, then passes", "roll", "roll exit s15,0\n", true, false, "", 2, {}},
      {"always fails: emergency restart", "roll", "roll exit 1\n", true, false,
       "roll failed twice. Ship has been restarted. First error: " + exit1 + "; Second error: " + exit1, 2,
       {"[hollin] roll attempt 2 also failed: " + exit1, "[hollin] Both roll attempts failed. Initiating emergency restart…",
        "[hollin] Emergency restart initiated after failed roll attempts"}},
      {"always fails, and the restart too", "roll", "roll exit 1\n", false, false,
       "roll failed twice and emergency restart encountered error: No ship found at that path", 2,
       {"[hollin] roll attempt 2 also failed: " + exit1, "[hollin] Both roll attempts failed. Initiating emergency restart…",
        "[hollin] Emergency restart failed: No ship found at that path"}},
      {"runtime missing: both attempts after their own preflight", "chop", "", true, true,
       "chop failed twice. Ship has been restarted. First error: " + not_found + "; Second error: " + not_found, 0,
       {"[hollin] chop attempt 2 also failed: " + not_found,
        "[hollin] Both chop attempts failed. Initiating emergency restart…",
        "[hollin] Emergency restart initiated after failed chop attempts"}},
      {"a runtime shows up during the wait", "chop", "chop linger 60000\nchop exit 1\n", true, false,
       "chop failed and ship is now running unexpectedly", 1,
       {"[hollin] Warning: ship started running while waiting for retry. Skipping retry."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MaintenanceSandbox s;
    if (c.record) s.add_ship();
    s.ops(c.ops);
    std::string runtime = c.missing_runtime ? s.dir.sub("nowhere/urbit") : s.runtime;
    if (c.missing_runtime) {
      // The emergency restart starts the ship with the recorded runtime, which is there.
      auto ships = s.state->ships.lock();
      // The guard ends with this block, before the run below needs the ship records itself.
      ships->front().binaryPath = s.runtime;
    }

    Status r = run_maintenance_op_with_retries(run_of(s, c.op, runtime), s.app);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error);
    EXPECT_EQ(s.runs().size(), c.runs);

    const std::string& op = c.op;
    // The first attempt's error as the log shows it: the start error, the signal text for steps
    // with "s15", otherwise exit status 1.
    std::string e1 = c.missing_runtime ? not_found : c.ops.find("s15") != std::string::npos
                                                         ? "`urbit roll` exited with signal: 15 (SIGTERM)"
                                                         : "`urbit " + op + "` exited with exit status: 1";
    std::vector<std::string> first = concat(std::vector<std::string>{"[hollin] " + op + " attempt 1 of 2…"},
                                            preflight(s, op, runtime));
    std::vector<std::string> wait = concat(std::vector<std::string>{"[hollin] " + op + " attempt 1 failed: " + e1,
                                                                    "[hollin] Waiting 60 seconds before retry…"},
                                           countdown());
    std::vector<std::string> second = concat(
        std::vector<std::string>{"[hollin] " + op + " attempt 2 of 2 after 60-second wait…"}, preflight(s, op, runtime));
    // Exactly one run means that the second attempt was given up after the wait, so its lines are
    // left out. The test cannot be "fewer than two", because the missing runtime has 0 runs and
    // still both preflights.
    std::vector<std::string> want = c.runs == 1 ? concat(first, wait, c.tail) : concat(first, wait, second, c.tail);
    EXPECT_EQ(s.hollin_lines(), want);

    std::vector<milliseconds> waits{milliseconds(800), milliseconds(10'000)};
    // The 60 seconds are slept in 120 steps of 500 ms, so one countdown line falls on every 20
    // steps.
    waits.insert(waits.end(), 120, milliseconds(500));
    // A second attempt goes through the whole preflight again, with both of its pauses.
    if (c.runs != 1) waits.insert(waits.end(), {milliseconds(800), milliseconds(10'000)});
    auto slept = s.clock.sleeps();
    // Only cuts, never extends: resizing a shorter list would fill it with zero pauses, while this
    // way it stays short and the comparison fails on its length.
    slept.resize(std::min(slept.size(), waits.size()));  // the emergency restart's own pauses follow
    EXPECT_EQ(slept, waits);
    if (c.ops.find("shenanigans") != std::string::npos) {
      EXPECT_TRUE(test::wait_until([&] { return s.logged("[stderr] shenanigans!"); }));
    }
  }
}

// The steps would let a second run pass, so a retry would turn the expected error into a success
// and the run count into 2.
TEST(OfflineRun, PackAndMeldAreNeverRetried) {
  MaintenanceSandbox s;
  s.ops("pack exit 1,0\n");
  EXPECT_EQ(test::error_text(run_maintenance_op_with_retries(run_of(s, "pack"), s.app)),
            "`urbit pack` exited with exit status: 1");
  EXPECT_EQ(s.runs().size(), 1u);
  // No pause at all: pack has neither the preflight's waits nor the 60 seconds before a retry.
  EXPECT_TRUE(s.clock.sleeps().empty());
}

}  // namespace
}  // namespace hollin::commands
