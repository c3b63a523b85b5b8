/*
 * Starts pack, meld, roll and chop through run_memory_op and checks what each start and each
 * finished run leaves behind: the claim on the pier, the schedule marks, the events, the log and
 * the list of running ships. OpSandbox hands the ops a ProbeApp that wraps the fixture's
 * RecordingApp, so the probe sees an event first and the assertions read the recorder behind it. A
 * successful start returns while a worker still runs, which is why tests call done() before they
 * look at results.
 */
#include "commands/maintenance/memory_op.h"

#include <gtest/gtest.h>

#include "commands/maintenance/maintenance_fixtures.h"
#include "commands/maintenance/memory_helpers.h"
#include "commands/maintenance/memory_online.h"
#include "commands/maintenance/memory_sched.h"
#include "commands/maintenance/memory_stop.h"
#include "commands/maintenance/schedule_store.h"

namespace hollin::commands {
namespace {

using std::chrono::milliseconds;
using test::MaintenanceSandbox;

// Notes, at the moment `memory-op-done` goes out, whether the pier is still claimed and what its
// schedule says.
class ProbeApp final : public App {
 public:
  explicit ProbeApp(std::shared_ptr<test::RecordingApp> inner) : inner_(std::move(inner)) {}
  // The snapshot has to be taken before the event is passed on. Forwarding it wakes a test that
  // waits in done(), and that test then reads these fields. The payload is moved into the inner
  // app, so nothing may use it afterwards.
  void emit_text(std::string_view event, std::string payload) override {
    if (event == "memory-op-done") {
      claimed_at_done = is_memory_op_active(state(), pier);
      // The temporary lock lasts to the end of this statement, so the whole list is copied while
      // it is held.
      schedules_at_done = *state().schedules.lock();
    }
    inner_->emit_text(event, std::move(payload));
  }
  std::string resource_dir() const override { return inner_->resource_dir(); }
  std::string exe_path() const override { return inner_->exe_path(); }
  // Hands out the state of the inner app, so the op, the probe and the test all work on one
  // ShipState.
  ShipState& state() override { return inner_->state(); }

  std::string pier;
  // Starts as true so that a test expecting a released claim fails if the event never came through
  // the probe.
  std::atomic<bool> claimed_at_done{true};
  // Has no lock of its own: the emitting thread writes it before forwarding the event, and tests
  // read it after done() has seen that event.
  std::vector<MemorySchedule> schedules_at_done;

 private:
  std::shared_ptr<test::RecordingApp> inner_;
};

struct OpSandbox : MaintenanceSandbox {
  // Initialised from the base class's `app`, which exists by then because bases are built before
  // members.
  std::shared_ptr<ProbeApp> probe = std::make_shared<ProbeApp>(app);
  explicit OpSandbox(const char* click = test::kClickFails) : MaintenanceSandbox(click) {
    // The probe asks about the claim by this path, so it must be set before an op starts.
    probe->pier = pier;
    test::record_channel_threads_only();
  }
  void schedule(const std::string& op) {
    // The lock is held through the write, so no other change can slip in between the list and the
    // file made from it.
    auto list = state->schedules.lock();
    list->push_back(test::schedule_of(pier, op));
    ASSERT_TRUE(persist_schedules(*state, *list).ok());
  }
  // Returns a copy that can be read after the lock is gone. The op is compared exactly, so callers
  // pass it in lower case; nullopt means that the pier has no such schedule.
  std::optional<MemorySchedule> schedule_now(const std::string& op) {
    auto list = state->schedules.lock();  // held for the whole loop, not only its first line
    for (const auto& s : *list)
      if (s.pierPath == pier && s.op == op) return s;
    return std::nullopt;
  }
  bool claimed() { return is_memory_op_active(*state, pier); }
  nlohmann::json done() {
    // EXPECT is used because ASSERT cannot return a value. On a time-out the caller gets a null
    // json, which makes its comparison fail without touching an empty list.
    EXPECT_TRUE(app->wait_for_event("memory-op-done", std::chrono::seconds(60)));
    auto d = app->events_named("memory-op-done");
    return d.empty() ? nlohmann::json() : d.front().json();
  }
  // A runtime of the pier started by this program, listed as running. `script` is its boot play.
  void run_ship(const std::string& script) {
    test::install_fake_urbit(runtime, script);
    auto child = spawn({runtime, pier}, {Stdio::Pipe, Stdio::Null, Stdio::Null}).value();
    // Waits until the fake runtime shows up as holder of the pier, so `script` needs a step that
    // takes the lock. An op started earlier might not see a running ship.
    ASSERT_TRUE(test::wait_until([&] { return test::pier_holder(pier).has_value(); }));
    // The child is moved into the state, which owns it from here on, as it would after a normal
    // start by the program.
    state->running.lock()->push_back({pier, std::move(child), 1});
    // Needs add_ship first, because front() on an empty list is undefined.
    auto ships = state->ships.lock();
    ships->front().status = "running";
  }
};

// `success` is derived from `error`, so an expected payload cannot claim both. Without an error
// the key is still there, holding null.
nlohmann::json done_payload(const std::string& pier, const std::string& op, std::optional<std::string> error) {
  return {{"error", error ? nlohmann::json(*error) : nlohmann::json()},
          {"op", op},
          {"pier_path", pier},
          {"success", !error}};
}

// A running ship's pack, online, through each step of the state table; `memory-op-done` comes after
// the result is recorded and the claim is released.
TEST(MemoryOp, RunningShipPacksOnline) {
  OpSandbox s;
  s.add_ship();
  s.schedule("pack");
  s.run_ship("mkpier\nlock\nconn code ok\nwait-stdin\n");
  // The last eval stage waits for this file, which does not exist yet. That holds the worker in
  // mid-run, so the checks on the claim and on the running mark cannot race with the end of the
  // op.
  std::string hold = s.dir.sub("hold");
  s.ops("eval-cn wait-file " + hold + "\n");

  // Given in capitals, while the schedule, the payload and the log below expect "pack": the op is
  // brought to lower case before it is used.
  MemoryOpStart start = run_memory_op("PACK", s.pier, s.probe, *s.state);
  ASSERT_TRUE(start.started()) << start.error;
  EXPECT_TRUE(s.claimed());
  EXPECT_TRUE(s.schedule_now("pack")->running);
  // One update so far, from the mark that sets the schedule running; the result brings its own
  // later.
  EXPECT_EQ(s.app->events_named("memory-schedule-updated").size(), 1u);
  // While the worker holds the pier, a second start and the lifecycle commands are refused.
  MemoryOpStart again = run_memory_op("meld", s.pier, s.probe, *s.state);
  EXPECT_EQ(again.kind, MemoryOpStart::Kind::Busy);
  EXPECT_EQ(again.error, "Maintenance already running for " + s.pier);

  // Lets the held stage go on, and with it the worker.
  test::write_text(hold, "");
  EXPECT_EQ(s.done(), done_payload(s.pier, "pack", std::nullopt));
  // A listener that reacts to the event may start the next op at once. It would be refused as busy
  // if the claim were released after the event.
  EXPECT_FALSE(s.probe->claimed_at_done);
  ASSERT_EQ(s.probe->schedules_at_done.size(), 1u);
  EXPECT_EQ(s.probe->schedules_at_done[0].lastStatus, "success");
  EXPECT_FALSE(s.probe->schedules_at_done[0].running);
  EXPECT_EQ(s.hollin_lines(), (std::vector<std::string>{
                                  "[hollin] Starting online pack on 'zod' via conn.sock…",
                                  "[hollin] Running: " + online_pipeline_text("pack", s.runtime, s.pier),
                                  "[hollin] online pack complete ✓",
                              }));
  // Never stopped: the same run is still listed.
  EXPECT_EQ(s.state->running.lock()->size(), 1u);
  // The fake clock recorded no waiting, which fits a run that never went through a stop.
  EXPECT_TRUE(s.clock.sleeps().empty());
}

// Which runs count as online: the pier's child or stdin sender in this program, or a lock file
// that names a live runtime of the pier. A lock file naming any other process does not.
TEST(MemoryOp, OnlineTest) {
  struct Case {
    const char* name;
    enum { Child, Sender, LockOfRuntime, LockOfStranger, Nothing } has;
    bool online;
  };
  const std::vector<Case> cases = {
      {"listed child", Case::Child, true},
      {"stdin sender only", Case::Sender, true},
      {"lock of a runtime of the pier that is not ours", Case::LockOfRuntime, true},
      {"lock of an unrelated process", Case::LockOfStranger, false},
      {"nothing", Case::Nothing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runtimes that end on the stop's request, so that each fallback is quick.
    OpSandbox s(test::kClickStopsTheRuntime);
    s.add_ship();
    std::optional<Child> other;
    switch (c.has) {
      case Case::Child: s.run_ship("term-exits\nlock\nwait-stdin\n"); break;
      case Case::Sender: {
        // The receiver ends with this block, so the listed sender alone has to make the pier count
        // as online.
        auto [tx, rx] = make_channel<std::string>();
        s.state->stdin_senders.lock()->push_back({s.pier, tx});
        break;
      }
      // This runtime is not put into the running list. The lock file is the only sign of it, as
      // with a ship started outside the program.
      case Case::LockOfRuntime:
        test::install_fake_urbit(s.runtime, "term-exits\nlock\nwait-stdin\n");
        other = spawn({s.runtime, s.pier}, {Stdio::Pipe, Stdio::Null, Stdio::Null}).value();
        ASSERT_TRUE(test::wait_until([&] { return test::pier_holder(s.pier).has_value(); }));
        break;
      case Case::LockOfStranger:
        // The pid is alive but belongs to `sleep`. A test that asked just whether the process in
        // the lock file exists would wrongly call the ship online.
        other = spawn({"sleep", "30"}).value();
        test::write_text(s.pier + "/.urb/lock", std::to_string(other->pid()));
        break;
      case Case::Nothing: break;
    }
    ASSERT_TRUE(run_memory_op("pack", s.pier, s.probe, *s.state).started());
    (void)s.done();
    // No case here has a conn.sock, so the online runs fail and fall back. The opening line still
    // shows which way was chosen, and so the final result is not compared.
    auto lines = s.hollin_lines();
    std::string first = c.online ? "[hollin] Starting online pack on 'zod' via conn.sock…"
                                 : "[hollin] Starting pack on 'zod' — this may take a few minutes…";
    EXPECT_NE(std::find(lines.begin(), lines.end(), first), lines.end());
    // The stop may already have ended this process, so the results of kill and wait are ignored.
    if (other) {
      (void)other->kill();
      (void)other->wait();
    }
  }
}

// Offline runs leave the ship running afterwards, whether it ran before or not; an online run that
// fails falls back to offline and still counts as a success.
TEST(MemoryOp, OfflineRunsAndTheFallbackRestartTheShip) {
  struct Case {
    const char* name;
    std::string op;
    bool running;  // the ship runs (with a socket nobody answers) before the start
    // Log lines that must appear in this order; other lines may stand between them.
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"online pack fails and falls back", "pack", true,
       {"[hollin] online pack failed: online `pack` pipeline exited with exit status: 1 in `nc`",
        "[hollin] online pack failed; falling back to offline maintenance mode…", "[hollin] offline pack complete ✓",
        "[hollin] Restarting ship after maintenance…"}},
      {"stopped ship's pack", "pack", false,
       {"[hollin] Starting pack on 'zod' — this may take a few minutes…", "[hollin] pack complete ✓",
        "[hollin] Restarting ship after maintenance…"}},
      {"stopped ship's roll", "roll", false,
       {"[hollin] This op uses stop button shutdown flow before maintenance…",
        "[hollin] Starting roll on 'zod' — this may take a few minutes…", "[hollin] roll complete ✓",
        "[hollin] Restarting ship after maintenance…"}},
      {"running ship's chop, never online", "chop", true,
       {"[hollin] This op uses stop button shutdown flow before maintenance…",
        "[hollin] Starting chop on 'zod' — this may take a few minutes…", "[hollin] chop complete ✓",
        "[hollin] Restarting ship after maintenance…"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpSandbox s(test::kClickStopsTheRuntime);
    s.add_ship();
    if (c.running) {
      s.run_ship("term-exits\nlock\nwait-stdin\n");
      ::unlink((s.pier + "/.urb/conn.sock").c_str());
      test::write_text(s.pier + "/.urb/conn.sock", "");  // there, but nobody listens
    } else {
      test::install_fake_urbit(s.runtime, "term-exits\nlock\nwait-stdin\n");
    }
    ASSERT_TRUE(run_memory_op(c.op, s.pier, s.probe, *s.state).started());
    EXPECT_EQ(s.done(), done_payload(s.pier, c.op, std::nullopt));
    auto lines = s.hollin_lines();
    auto at = lines.begin();
    for (const auto& want : c.lines) {  // in this order, among the other lines
      // The search starts at the line found last, which enforces the order. Once a line is
      // missing, `at` stays at the end and every later line is reported too.
      at = std::find(at, lines.end(), want);
      EXPECT_NE(at, lines.end()) << want;
    }
    auto runs = s.runs();
    // A running ship's pack takes three runs: `eval -jn` and `eval -cn` of the failed online try,
    // then the offline pack. The other cases take one. Chop on a running ship has no eval runs,
    // which shows that it never tried to go online.
    ASSERT_EQ(runs.size(), c.op == "pack" ? (c.running ? 3u : 1u) : 1u);
    EXPECT_EQ(runs.back().argv[1], c.op);
    // Polled because the restart may still be under way when the event arrives. For a ship that
    // ran before, one entry also means that the old run is off the list.
    ASSERT_TRUE(test::wait_until([&] { return s.state->running.lock()->size() == 1; }));
    EXPECT_EQ(s.ship()->status, "booting");
  }
}

TEST(MemoryOp, FailedRunIsReportedAndTheShipStaysDown) {
  OpSandbox s;
  s.add_ship();
  s.schedule("meld");
  // Makes the fake runtime's meld end with status 3, which must show up word for word in the
  // event, the log and the schedule.
  s.ops("meld exit 3\n");
  ASSERT_TRUE(run_memory_op("meld", s.pier, s.probe, *s.state).started());
  std::string error = "`urbit meld` exited with exit status: 3";
  EXPECT_EQ(s.done(), done_payload(s.pier, "meld", error));
  EXPECT_EQ(s.hollin_lines().back(), "[hollin] meld failed: " + error);
  EXPECT_EQ(s.probe->schedules_at_done[0].lastError, error);
  // No restart follows a failed op, so the pier is left for the user to look at.
  EXPECT_TRUE(s.state->running.lock()->empty());
}

// Each way a start can fail, with the busy-pier set and the schedule mark afterwards.
TEST(MemoryOp, StartErrors) {
  struct Case {
    const char* name;
    std::string op;
    std::string pier;  // "{pier}" stands for the sandbox's pier
    std::string error;
    MemoryOpStart::Kind kind = MemoryOpStart::Kind::Failed;
    // Also the claim expected afterwards. A refused start must leave a claim held by another run
    // in place, and a start that fails later must give up its own.
    bool claimed_before = false;
    bool survivor = false;  // a runtime of the pier that no stop ends
    bool refuse_threads = false;
    // True in the rows where the stop or the worker fails. The earlier refusals, such as a bad op,
    // a busy pier or an unknown ship, leave the schedules unmarked.
    bool recorded = false;  // the failure is on the schedule afterwards
  };
  const std::string pier = "{pier}";
  const std::vector<Case> cases = {
      {"not an op", "pack!", pier, "Invalid memory op: pack!"},
      {"claimed", "pack", pier, "Maintenance already running for {pier}", MemoryOpStart::Kind::Busy, true},
      {"no ship", "pack", "/nowhere/zod", "No ship found at /nowhere/zod"},
      {"no parent", "roll", "/", "Could not determine pier parent directory"},
      {"no name", "roll", "{pier}/..", "Could not determine pier name"},
      {"pack, stop fails", "pack", pier, "Could not fully stop ship before pack; aborting maintenance to avoid locked pier",
       MemoryOpStart::Kind::Failed, false, true, false, true},
      {"roll, stop fails", "roll", pier,
       "Could not stop ship before roll using stop button flow: Ship at {pier} is still running after every stop attempt",
       MemoryOpStart::Kind::Failed, false, true, false, true},
      {"no thread for the worker", "meld", pier, "Failed to start the maintenance worker: Resource temporarily unavailable",
       MemoryOpStart::Kind::Failed, false, false, true, true},
  };
  // Replaces until no placeholder is left; 6 is the length of "{pier}". The path put in must not
  // contain that text itself, or the loop would not end.
  auto fill = [](std::string t, const std::string& p) {
    for (size_t at; (at = t.find("{pier}")) != std::string::npos;) t.replace(at, 6, p);
    return t;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpSandbox s;
    std::string target = fill(c.pier, s.pier);
    ShipInfo rec = test::registered_ship(target);
    rec.binaryPath = s.runtime;
    // Targets such as "/" and "{pier}/.." are registered too, so that they pass the ship lookup
    // and fail on the path check that the row is about.
    if (target != "/nowhere/zod") s.state->ships.lock()->push_back(rec);
    // Three schedules for the target, so the loop at the end can show that a failure marks the
    // schedule of its own op and leaves the other two alone.
    for (const auto& op : {"pack", "meld", "roll"}) {
      auto list = s.state->schedules.lock();
      list->push_back(test::schedule_of(target, op));
    }
    std::optional<test::Keeper> keeper;
    if (c.survivor) {
      keeper.emplace(s.runtime, s.pier, s.dir.path());
      // Both processes have to be visible first. Otherwise the stop could find nothing to end, and
      // the start would succeed.
      ASSERT_TRUE(test::wait_until([&] { return find_urbit_process_pids(s.pier).size() == 2; }));
    }
    if (c.claimed_before) { ASSERT_TRUE(begin_active_memory_op(*s.state, target).ok()); }
    refuse_threads_for_tests(c.refuse_threads);
    MemoryOpStart r = run_memory_op(c.op, target, s.probe, *s.state);
    // Switched off straight after the call, before any check, so the refusal does not reach the
    // next case.
    refuse_threads_for_tests(false);

    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.error, fill(c.error, s.pier));
    EXPECT_EQ(r.recorded, c.recorded);
    // Asks about both paths because the target differs from the sandbox's pier in some rows.
    EXPECT_EQ(s.claimed() || is_memory_op_active(*s.state, target), c.claimed_before);
    EXPECT_EQ(test::error_text(r.status()), r.error);
    auto schedules = s.state->schedules.lock();
    for (const auto& sched : *schedules) {
      SCOPED_TRACE(sched.op);
      EXPECT_FALSE(sched.running);
      // `recorded` is tested first, so normalize_op is not called for the row with the invalid op.
      bool mine = c.recorded && sched.op == normalize_op(c.op);
      EXPECT_EQ(sched.lastStatus, mine ? std::optional<std::string>("error") : std::nullopt);
      EXPECT_EQ(sched.lastError, mine ? std::optional<std::string>(r.error) : std::nullopt);
    }
    // A failed start is reported through the return value alone; the event belongs to runs that
    // did start.
    EXPECT_TRUE(s.app->events_named("memory-op-done").empty());
  }
}

TEST(MemoryOp, CommandsStartTheirOp) {
  struct Case {
    Status (*command)(const std::string&, const AppHandle&, ShipState&);
    const char* op;
  };
  // The four commands share one signature, so a table of function pointers covers them. The op in
  // the event and the runtime's first argument show that none is wired to another's op.
  for (const auto& c : std::vector<Case>{{&pack_ship, "pack"}, {&meld_ship, "meld"}, {&roll_ship, "roll"},
                                         {&chop_ship, "chop"}}) {
    SCOPED_TRACE(c.op);
    OpSandbox s;
    s.add_ship();
    ASSERT_TRUE(c.command(s.pier, s.probe, *s.state).ok());
    EXPECT_EQ(s.done()["op"], c.op);
    // The ship is not running, so the op goes offline and its name is the runtime's first
    // argument; an online run would show `eval` here.
    EXPECT_EQ(s.runs().front().argv[1], c.op);
  }
}

}  // namespace
}  // namespace hollin::commands
