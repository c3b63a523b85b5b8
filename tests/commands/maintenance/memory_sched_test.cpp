/*
 * Tests the commands that read, set and clear maintenance schedules, the defaults given to a ship,
 * the limit on the list, and the marks that runs leave on a schedule. A successful change goes
 * into the list in memory, then to the schedules file, then out as an event, and the tests compare
 * all three. A refused change leaves them alone, while a failed write keeps the change in memory
 * and sends no event. Clock and zone are fakes, so next-run times can be given as exact numbers.
 */
#include "commands/maintenance/memory_sched.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>

#include "commands/maintenance/schedule_store.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/local_time.h"
#include "commands/maintenance/schedule_fixtures.h"
#include "support/test_support.h"

namespace hollin::commands {
namespace {

using test::read_text;
using test::schedule_of;

// 2023-11-14 00:30 UTC; the zone is UTC.
constexpr int64_t kNow = 1'699'921'800;
// kNow lies 1800 seconds later, at 00:30. A start time of 00:00 has therefore passed today, while
// 01:00 and later are still to come.
constexpr int64_t kDay0 = 1'699'920'000;  // 2023-11-14 00:00
const std::string kPier = "/home/u/piers/zod";

class ScheduleCommands : public ::testing::Test {
 protected:
  // The members below are built before this body runs, so the state is already created under the
  // fake clock and zone.
  ScheduleCommands() {
    state_ = ShipState::create(dir_.sub("data"));
    app_ = std::make_shared<test::RecordingApp>(state_);
    // The one registered pier. Tests that use another path rely on it being unknown unless they
    // register it themselves.
    state_->ships.lock()->push_back(test::registered_ship(kPier));
  }

  std::vector<MemorySchedule> list() { return list_memory_schedules(*state_); }
  std::string file() { return read_text(dir_.sub("data/hollin_schedules.json")); }
  bool file_exists() { return fs::exists(dir_.sub("data/hollin_schedules.json")); }
  // Payloads are kept as raw text, so the comparisons also pin the order of the JSON keys.
  std::vector<std::string> event_payloads() {
    std::vector<std::string> out;
    for (const auto& e : app_->events_named("memory-schedule-updated")) out.push_back(e.payload);
    return out;
  }
  // Puts schedules into the list and the file, as if loaded.
  void seed(std::vector<MemorySchedule> list) {
    *state_->schedules.lock() = list;
    // Writes straight through the store and not through a command. No event is sent, so the events
    // a test sees come from the call it makes.
    ASSERT_TRUE(persist_schedules(*state_, list).ok());
  }
  // `op` is passed on as given, so tests can send mixed case. An empty `start` means that the
  // caller chose no start time.
  MemorySchedule arg(const std::string& op, uint32_t interval = 1, bool enabled = true, std::string start = "") {
    MemorySchedule s = schedule_of(kPier, op);
    s.intervalDays = interval;
    s.enabled = enabled;
    s.startTime = std::move(start);
    return s;
  }

  // Declaration order matters: each Scoped object refers to the fake above it, so the fake must be
  // built first and destroyed last.
  FakeClock clock_{kNow};
  ScopedClock use_clock_{clock_};
  FakeZone zone_{0};
  ScopedLocalZone use_zone_{zone_};
  test::TempDir dir_;
  std::shared_ptr<ShipState> state_;
  std::shared_ptr<test::RecordingApp> app_;
};

// The text is put together by hand without JSON escaping, so the pier must not contain quotes or
// backslashes.
std::string updated(const std::string& op, const std::string& pier = kPier) {
  return R"({"op":")" + op + R"(","pierPath":")" + pier + R"(","success":true})";
}

TEST_F(ScheduleCommands, ValidationOrderAndNothingTouched) {
  const std::string other = "/nowhere";
  struct Case {
    const char* name;
    std::function<Status()> call;
    std::string error;
  };
  auto set = [&](std::string pier, std::string op, uint32_t interval) {
    MemorySchedule s = schedule_of(pier, op);
    s.intervalDays = interval;
    return set_memory_schedule(app_, *state_, s);
  };
  // Several rows break more than one rule at once, and the message tells which check came first.
  // "Trim" with interval 0 on an unknown pier reports the op; "pack" with the same faults reports
  // the interval. "PACK " is refused for its trailing space, not its capitals, and the pier with
  // an added slash counts as another pier.
  std::vector<Case> cases = {
      {"set: op first", [&] { return set(other, "Trim", 0); }, "Invalid memory op: Trim"},
      {"set: op kept as sent", [&] { return set(kPier, "PACK ", 1); }, "Invalid memory op: PACK "},
      {"set: interval before pier", [&] { return set(other, "pack", 0); }, "interval_days must be greater than 0"},
      {"set: pier", [&] { return set(other, "pack", 1); }, "No ship found at /nowhere"},
      {"set: pier byte for byte", [&] { return set(kPier + "/", "pack", 1); }, "No ship found at " + kPier + "/"},
      {"clear: op first", [&] { return clear_memory_schedule(app_, *state_, other, "x"); }, "Invalid memory op: x"},
      {"clear: pier", [&] { return clear_memory_schedule(app_, *state_, other, "Pack"); }, "No ship found at /nowhere"},
      {"clear: none there", [&] { return clear_memory_schedule(app_, *state_, kPier, "Pack"); },
       "No schedule found for " + kPier + " / pack"},
      {"clear all: pier", [&] { return clear_all_memory_schedules_for_ship(app_, *state_, other); },
       "No ship found at /nowhere"},
      {"clear all: none there", [&] { return clear_all_memory_schedules_for_ship(app_, *state_, kPier); },
       "No schedules found for " + kPier},
  };
  for (const auto& c : cases) {
    Status r = c.call();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // The getters check in the same order: an empty op is refused although the pier is unknown as
  // well.
  EXPECT_EQ(get_memory_schedule(*state_, other, "").error(), "Invalid memory op: ");
  EXPECT_EQ(get_memory_schedule(*state_, other, "meld").error(), "No ship found at /nowhere");
  EXPECT_EQ(get_memory_schedules_for_ship(*state_, other).error(), "No ship found at /nowhere");
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(app_->events().empty());
  // The file was never there, so its absence shows that no refused call wrote even an empty list.
  EXPECT_FALSE(file_exists());
}

TEST_F(ScheduleCommands, ValidationTakesNoSchedulesLock) {
  // Held here while another thread makes the calls. Each of them is refused for its op or its
  // pier, so none has a reason to reach for the list.
  auto held = state_->schedules.lock();
  auto fut = std::async(std::launch::async, [&] {
    MemorySchedule s = schedule_of("/nowhere", "pack");
    std::vector<std::string> errors;
    errors.push_back(set_memory_schedule(app_, *state_, s).error());
    errors.push_back(clear_memory_schedule(app_, *state_, "/nowhere", "bad").error());
    errors.push_back(clear_all_memory_schedules_for_ship(app_, *state_, "/nowhere").error());
    errors.push_back(get_memory_schedules_for_ship(*state_, "/nowhere").error());
    return errors;
  });
  // A watchdog, not a timing target: a validation that waited for the lock would never finish.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(fut.get(), (std::vector<std::string>{"No ship found at /nowhere", "Invalid memory op: bad",
                                                 "No ship found at /nowhere", "No ship found at /nowhere"}));
}

TEST_F(ScheduleCommands, FirstSetStoresDefaultsAndAnnounces) {
  // Capitals and no start time: the stored entry must have the op in lower case and 03:00 filled
  // in.
  ASSERT_TRUE(set_memory_schedule(app_, *state_, arg("MELD", 7)).ok());
  MemorySchedule want = schedule_of(kPier, "meld");
  want.intervalDays = 7;
  want.startTime = "03:00";
  // With no earlier run the interval does not count yet. At 00:30 the next 03:00 is today's, so
  // the first run comes then and not in seven days.
  want.nextRunAt = kDay0 + 3 * 3600;
  ASSERT_EQ(list(), std::vector<MemorySchedule>{want});
  EXPECT_EQ(event_payloads(), std::vector<std::string>{updated("meld")});
  EXPECT_EQ(file(), schedules_to_pretty({want}));
  // The ship was added in memory after the state had been created, so its path can be in this file
  // only because setting the schedule wrote the ships as well.
  EXPECT_NE(read_text(dir_.sub("data/hollin_ships.json")).find(kPier), std::string::npos);

  // Disabled: no next run. Start time made canonical.
  ASSERT_TRUE(set_memory_schedule(app_, *state_, arg("roll", 2, false, "0:5")).ok());
  EXPECT_EQ(list()[1].startTime, "00:05");
  EXPECT_EQ(list()[1].nextRunAt, std::nullopt);
  EXPECT_EQ(get_memory_schedule(*state_, kPier, "Roll").value(), list()[1]);
  // A valid op without a schedule is a success that holds no value. Clearing the same schedule
  // would be an error.
  EXPECT_EQ(get_memory_schedule(*state_, kPier, "chop").value(), std::nullopt);
}

TEST_F(ScheduleCommands, RunFieldsAreCarriedOver) {
  MemorySchedule done = schedule_of(kPier, "pack");
  done.startTime = "05:00";
  // The entry last ran on the day before, at ten past midnight. The day of this run is what the
  // new interval is counted from.
  done.lastRunAt = kDay0 - 86400 + 600;  // yesterday 00:10
  // A value no calculation would give, so a next run that was not worked out again would stand
  // out.
  done.nextRunAt = 1;
  done.lastStatus = "error";
  done.lastError = "boom";
  MemorySchedule busy = schedule_of(kPier, "meld");
  busy.nextRunAt = 12345;
  busy.lastStatus = "running";
  busy.running = true;
  seed({done, busy});

  // The run fields set below imitate a page that sends back stale or made-up values. All of them
  // must give way to those of the stored entry, and "bad" is no time, so the stored 05:00 stays.
  MemorySchedule a = arg("Pack", 2, true, "bad");
  a.lastRunAt = 1;
  a.nextRunAt = 2;
  a.lastStatus = "success";
  a.lastError = "from the page";
  a.running = true;
  ASSERT_TRUE(set_memory_schedule(app_, *state_, a).ok());
  MemorySchedule want = done;
  want.intervalDays = 2;
  // The last run was on 13 November. Two days later is the 15th, which begins at kDay0 + 86400,
  // and the start time adds 5 * 3600.
  want.nextRunAt = kDay0 + 86400 + 5 * 3600;  // two days after yesterday, at the kept 05:00
  EXPECT_EQ(list()[0], want);

  ASSERT_TRUE(set_memory_schedule(app_, *state_, arg("meld", 9, false, "4:00")).ok());
  // While a run is under way the next run is left alone: 12345 survives both the new start time
  // and the disabling. The result of the run works it out afresh.
  MemorySchedule want_busy = busy;
  want_busy.intervalDays = 9;
  want_busy.enabled = false;
  want_busy.startTime = "04:00";
  EXPECT_EQ(list()[1], want_busy);
  EXPECT_EQ(event_payloads(), (std::vector<std::string>{updated("pack"), updated("meld")}));
}

TEST_F(ScheduleCommands, ReplaceKeepsPositionNewComesLast) {
  seed({schedule_of(kPier, "pack"), schedule_of(kPier, "meld"), schedule_of("/other", "roll")});
  // "MeLd" has to match the stored "meld"; otherwise a second entry would be added at the end.
  ASSERT_TRUE(set_memory_schedule(app_, *state_, arg("MeLd", 3)).ok());
  ASSERT_TRUE(set_memory_schedule(app_, *state_, arg("chop", 4)).ok());
  auto l = list();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0].op, "pack");
  EXPECT_EQ(l[1].op, "meld");
  EXPECT_EQ(l[1].intervalDays, 3u);
  // Another pier's entry keeps its place, so the new chop goes to the end of the whole list and
  // not next to the entries of its own pier.
  EXPECT_EQ(l[2].pierPath, "/other");
  EXPECT_EQ(l[3].op, "chop");
  EXPECT_EQ(file(), schedules_to_pretty(l));
}

TEST_F(ScheduleCommands, ClearForms) {
  // Two entries of one identity (a hand-edited file): both go.
  MemorySchedule upper = schedule_of(kPier, "PACK");
  // Seeding skips the commands, so the entry in capitals is stored as it is, which setting a
  // schedule would not allow.
  seed({schedule_of(kPier, "pack"), schedule_of(kPier, "meld"), upper, schedule_of("/other", "pack")});
  ASSERT_TRUE(clear_memory_schedule(app_, *state_, kPier, "Pack").ok());
  auto l = list();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].op, "meld");
  EXPECT_EQ(l[1].pierPath, "/other");
  EXPECT_EQ(file(), schedules_to_pretty(l));

  ASSERT_TRUE(clear_all_memory_schedules_for_ship(app_, *state_, kPier).ok());
  // A registered ship without schedules gives an empty list, not an error.
  EXPECT_EQ(get_memory_schedules_for_ship(*state_, kPier).value(), std::vector<MemorySchedule>{});
  EXPECT_EQ(list().size(), 1u);
  // One event per call, although the first call removed two entries. The second has no op, since
  // it stands for the whole pier.
  EXPECT_EQ(event_payloads(),
            (std::vector<std::string>{R"({"deleted":true,"op":"pack","pierPath":")" + kPier + R"(","success":true})",
                                      R"({"deletedAll":true,"pierPath":")" + kPier + R"(","success":true})"}));
}

TEST_F(ScheduleCommands, RemovedShipKeepsItsSchedulesButCommandsRefuse) {
  seed({schedule_of(kPier, "pack")});
  // Takes the record away and leaves the schedule. The plain listing still shows it, since that
  // does not look for a ship.
  state_->ships.lock()->clear();
  EXPECT_EQ(list().size(), 1u);
  const std::string err = "No ship found at " + kPier;
  EXPECT_EQ(get_memory_schedule(*state_, kPier, "pack").error(), err);
  EXPECT_EQ(get_memory_schedules_for_ship(*state_, kPier).error(), err);
  EXPECT_EQ(set_memory_schedule(app_, *state_, arg("pack")).error(), err);
  EXPECT_EQ(clear_memory_schedule(app_, *state_, kPier, "pack").error(), err);
  EXPECT_EQ(clear_all_memory_schedules_for_ship(app_, *state_, kPier).error(), err);
}

TEST_F(ScheduleCommands, FailedWriteChangesMemoryOnly) {
  seed({schedule_of(kPier, "pack"), schedule_of(kPier, "meld")});
  const std::string before = file();
  struct Case {
    const char* name;
    std::function<Status()> call;
    // The cases share one list, so the sizes build on each other: two seeded, chop makes three,
    // clearing pack leaves two, clearing the pier leaves none.
    size_t size_after;
  } cases[] = {
      {"set", [&] { return set_memory_schedule(app_, *state_, arg("chop")); }, 3},
      {"clear", [&] { return clear_memory_schedule(app_, *state_, kPier, "pack"); }, 2},
      {"clear all", [&] { return clear_all_memory_schedules_for_ship(app_, *state_, kPier); }, 0},
  };
  for (const auto& c : cases) {
    // The lambda ends the size limit with the call, so the checks that follow run without it.
    Status r = [&] {
      // One byte is low enough to stop even the write of the empty list that clearing everything
      // leaves.
      test::FileSizeLimit limit(1);
      return c.call();
    }();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), "File too large (os error 27)") << c.name;
    EXPECT_EQ(list().size(), c.size_after) << c.name;
    // The old text is still complete, so a write that breaks off must not have cut the existing
    // file short.
    EXPECT_EQ(file(), before) << c.name;
  }
  EXPECT_TRUE(app_->events().empty());
  // The next successful write brings the file in line.
  ASSERT_TRUE(set_memory_schedule(app_, *state_, arg("roll")).ok());
  // A write takes in the whole list and not just the latest change, so the earlier failed ones
  // reach the file as well: what remains is roll alone.
  EXPECT_EQ(file(), schedules_to_pretty(list()));
}

TEST_F(ScheduleCommands, DefaultsForANewShip) {
  ASSERT_TRUE(ensure_default_memory_schedules_for_ship(app_, *state_, kPier).ok());
  auto l = list();
  ASSERT_EQ(l.size(), 4u);
  const char* ops[] = {"pack", "meld", "roll", "chop"};
  const char* starts[] = {"00:00", "01:00", "02:00", "03:00"};
  // Seeded at 00:30: pack first runs tomorrow, the others today.
  const int64_t next[] = {kDay0 + 86400, kDay0 + 3600, kDay0 + 7200, kDay0 + 10800};
  for (int i = 0; i < 4; ++i) {
    MemorySchedule want = schedule_of(kPier, ops[i]);
    want.startTime = starts[i];
    want.nextRunAt = next[i];
    // Compares whole entries, so the defaults must also agree with schedule_of in the fields not
    // set here.
    EXPECT_EQ(l[i], want);
  }
  EXPECT_EQ(event_payloads(), (std::vector<std::string>{updated("pack"), updated("meld"), updated("roll"),
                                                        updated("chop")}));
  EXPECT_EQ(file(), schedules_to_pretty(l));

  // Again: nothing added, written or sent.
  app_->clear();
  ::unlink(dir_.sub("data/hollin_schedules.json").c_str());
  // The file was deleted just before, so any write, even of the same text, would bring it back and
  // be noticed.
  ASSERT_TRUE(ensure_default_memory_schedules_for_ship(app_, *state_, kPier).ok());
  EXPECT_EQ(list().size(), 4u);
  EXPECT_FALSE(file_exists());
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(ScheduleCommands, DefaultsKeepTheUsersSchedule) {
  // This pier has no ship record, yet the defaults go through. Unlike the set command, this call
  // does not insist on a registered ship while the list has room.
  MemorySchedule meld = schedule_of("/unregistered", "meld");
  meld.intervalDays = 7;
  meld.enabled = false;
  meld.startTime = "05:00";
  seed({meld});
  ASSERT_TRUE(ensure_default_memory_schedules_for_ship(app_, *state_, "/unregistered").ok());
  auto l = list();
  ASSERT_EQ(l.size(), 4u);
  // A disabled schedule counts as present, so the user's choice is neither switched on again nor
  // given a default beside it.
  EXPECT_EQ(l[0], meld);
  EXPECT_EQ(l[1].op, "pack");
  EXPECT_EQ(l[2].op, "roll");
  EXPECT_EQ(l[3].op, "chop");
  EXPECT_EQ(event_payloads(), (std::vector<std::string>{updated("pack", "/unregistered"),
                                                        updated("roll", "/unregistered"),
                                                        updated("chop", "/unregistered")}));
}

TEST_F(ScheduleCommands, DefaultsWhenTheFileCannotBeWritten) {
  Status r = [&] {
    // The list has four entries by the time it is written, far more than 16 bytes of text.
    test::FileSizeLimit limit(16);
    return ensure_default_memory_schedules_for_ship(app_, *state_, kPier);
  }();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "File too large (os error 27)");
  EXPECT_EQ(list().size(), 4u);
  EXPECT_TRUE(app_->events().empty());
  // There was no earlier file, and the failed write must not leave a partial one that the next
  // start would try to load.
  EXPECT_FALSE(file_exists());
}

// The schedules list holds kMaxSchedules: a change that would add past it is refused with memory,
// file and interface left as they were; a replacement in a full list still goes through.
TEST_F(ScheduleCommands, AFullListRefusesNewSchedules) {
  const std::string full =
      "The schedules list is full: it holds at most 8000 schedules. Clear a schedule before adding another.";
  // The pier's pack and meld, and others up to `room` places short of the bound.
  // Schedules of ships without a record would make room: these belong to listed ships.
  for (size_t n = 0; n * 8 < kMaxSchedules; ++n)
    state_->ships.lock()->push_back(test::registered_ship("/listed/" + std::to_string(n)));
  // Starts from the pier's two entries and numbers the others by position. With no room left, the
  // last one is added at size 7999 and belongs to /listed/999, which is still registered.
  auto filled = [&](size_t room) {
    std::vector<MemorySchedule> l{schedule_of(kPier, "pack"), schedule_of(kPier, "meld")};
    while (l.size() + room < kMaxSchedules) l.push_back(schedule_of("/listed/" + std::to_string(l.size() / 8), "pack"));
    return l;
  };
  struct Case {
    const char* name;
    // The ship lacks roll and chop, so one free place is too few. The defaults are refused as a
    // whole instead of adding the one that would fit.
    size_t room;  // places left
    std::function<Status()> change;
  };
  const Case cases[] = {
      {"a new schedule", 0, [&] { return set_memory_schedule(app_, *state_, arg("roll")); }},
      {"the defaults that the ship lacks (two)", 1,
       [&] { return ensure_default_memory_schedules_for_ship(app_, *state_, kPier); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded afresh for each case, with the recorded events cleared, so a case does not depend on
    // the one before.
    const std::vector<MemorySchedule> list_before = filled(c.room);
    seed(list_before);
    const std::string file_before = file();
    app_->clear();
    Status r = c.change();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), full);
    EXPECT_EQ(list(), list_before);
    EXPECT_EQ(file(), file_before);
    EXPECT_TRUE(app_->events().empty());
  }
  // Full, and a schedule replaced in its place: written, and what is written reads back whole.
  seed(filled(0));
  // Meld is already in the list, so the size stays at the bound and the check for room must not
  // refuse it.
  ASSERT_TRUE(set_memory_schedule(app_, *state_, arg("meld", 3)).ok());
  // Reading the text back shows that the loader accepts a file with exactly the maximum number of
  // entries.
  auto back = schedules_from_file_text(file());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), list());
  EXPECT_EQ(back->size(), kMaxSchedules);
}

// Schedules whose pier has no record (left by removed ships: nothing can show or clear them) make
// room for a listed ship's new schedules when the list is full, the oldest first and no more than
// are needed; when they are too few, or the pier itself has no record, the change is refused with
// nothing touched.
TEST_F(ScheduleCommands, SchedulesWithoutARecordMakeRoom) {
  const std::string full =
      "The schedules list is full: it holds at most 8000 schedules. Clear a schedule before adding another.";
  const std::string fresh = "/home/u/piers/new";
  // Registered but without schedules, so all four defaults are missing.
  state_->ships.lock()->push_back(test::registered_ship(fresh));
  // The pier's pack and meld, then schedules of listed ships with `unlisted` of them, spread out,
  // whose pier has no record: `room` places short of the bound.
  auto filled = [&](size_t unlisted, size_t room) {
    std::vector<MemorySchedule> l{schedule_of(kPier, "pack"), schedule_of(kPier, "meld")};
    const size_t others = kMaxSchedules - room - l.size();
    for (size_t i = 0; i < others; ++i) {
      // Spreads the entries without a record evenly. With no room there are 7998 others and a step
      // of 1999: positions 0, 1999, 3998 and 5997 qualify for `unlisted` 4. Position 7996 also
      // divides evenly, but its quotient 4 is not below the count.
      bool gone = i % (others / 4) == 0 && i / (others / 4) < unlisted;
      l.push_back(schedule_of(gone ? "/gone/" + std::to_string(i) : "/listed/" + std::to_string(i / 8), "pack"));
    }
    return l;
  };
  // These ships must have records, or their schedules would count as removable too and the cases
  // would drop the wrong entries.
  for (size_t n = 0; n * 8 < kMaxSchedules; ++n)
    state_->ships.lock()->push_back(test::registered_ship("/listed/" + std::to_string(n)));
  struct Case {
    const char* name;
    size_t unlisted, room;
    std::function<Status()> change;
    // The places needed less those still free: a new roll takes one, four defaults take four, and
    // with room for two just two have to go. Refused cases remove none, even though some could
    // have gone.
    size_t removed;  // the oldest unlisted ones that go; added ones come last
    std::vector<std::string> added;  // of the pier in `pier`
    std::string pier;
    bool refused;
  };
  const Case cases[] = {
      {"a new schedule", 4, 0, [&] { return set_memory_schedule(app_, *state_, arg("roll")); }, 1, {"roll"}, kPier,
       false},
      {"the defaults of a new ship", 4, 0, [&] { return ensure_default_memory_schedules_for_ship(app_, *state_, fresh); },
       4, {"pack", "meld", "roll", "chop"}, fresh, false},
      {"the defaults, with room for two", 4, 2,
       [&] { return ensure_default_memory_schedules_for_ship(app_, *state_, fresh); }, 2,
       {"pack", "meld", "roll", "chop"}, fresh, false},
      {"too few without a record", 3, 0,
       [&] { return ensure_default_memory_schedules_for_ship(app_, *state_, fresh); }, 0, {}, fresh, true},
      {"a pier without a record itself", 4, 0,
       [&] { return ensure_default_memory_schedules_for_ship(app_, *state_, "/unregistered"); }, 0, {},
       "/unregistered", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<MemorySchedule> before = filled(c.unlisted, c.room);
    seed(before);
    const std::string file_before = file();
    app_->clear();
    Status r = c.change();
    // In one refused case three entries could go but four are needed. In the other enough could
    // go, but the asking pier has no record itself, so it may not push others out.
    if (c.refused) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), full);
      EXPECT_TRUE(list() == before);
      EXPECT_EQ(file(), file_before);
      EXPECT_TRUE(app_->events().empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<MemorySchedule> expected;
    size_t removed = 0;
    for (const auto& s : before) {
      // The oldest are those that stand first in the list. The first `removed` of them are left
      // out and the rest keep their order.
      if (s.pierPath.starts_with("/gone/") && removed < c.removed) ++removed;
      else expected.push_back(s);
    }
    // Guards the expectation itself: had the seeded list held too few such entries, the comparison
    // below would not test what the case describes.
    ASSERT_EQ(removed, c.removed);
    auto l = list();
    ASSERT_EQ(l.size(), expected.size() + c.added.size());
    EXPECT_LE(l.size(), kMaxSchedules);
    // Checks the front part of the list; the sizes compared above make sure that `l` is long
    // enough for it.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), l.begin()));
    std::vector<std::string> events;
    for (size_t i = 0; i < c.added.size(); ++i) {
      const MemorySchedule& s = l[expected.size() + i];
      EXPECT_EQ(s.pierPath, c.pier);
      EXPECT_EQ(s.op, c.added[i]);
      events.push_back(updated(c.added[i], c.pier));
    }
    // Events name the added schedules alone. Entries dropped to make room go without one.
    EXPECT_EQ(event_payloads(), events);
    auto back = schedules_from_file_text(file());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_TRUE(back.value() == l);
  }
}

// Run marks, on the next-run table: started, ended well, ended badly (with and without a text),
// a disabled schedule, an op in capitals, a pier without that schedule.
TEST_F(ScheduleCommands, RunMarksOverTheNextRunTable) {
  const int64_t two_pm = kDay0 + 14 * 3600;  // 14:00 on day D
  // By 14:00 today's 03:00 has passed, so a daily schedule that runs now is next due tomorrow at
  // 03:00.
  const int64_t next_3am = kDay0 + 86400 + 3 * 3600;
  MemorySchedule pack = schedule_of(kPier, "pack");  // every day at 03:00
  pack.nextRunAt = kDay0 + 3 * 3600;
  pack.lastRunAt = kDay0 - 86400;
  MemorySchedule meld = schedule_of(kPier, "meld");
  meld.enabled = false;
  struct Case {
    const char* name;
    std::function<void()> call;
    // The op as stored, in lower case, even where the call uses capitals, because the event is
    // compared with it too.
    const char* op;  // the schedule that changes, "" for none
    bool running;
    std::optional<std::string> status, error;
    std::optional<int64_t> last_run, next_run;
  };
  // Starting a run leaves the last and next run as they were; a result, good or bad, sets both.
  // The text handed over with a success is dropped. A disabled schedule gets its last run but no
  // next one. Calls that match no schedule change nothing.
  const std::vector<Case> cases = {
      {"started", [&] { mark_schedule_running(app_, kPier, "pack"); }, "pack", true, "running", std::nullopt,
       pack.lastRunAt, pack.nextRunAt},
      {"op in capitals", [&] { mark_schedule_running(app_, kPier, "PACK"); }, "pack", true, "running", std::nullopt,
       pack.lastRunAt, pack.nextRunAt},
      {"success", [&] { record_schedule_result(app_, kPier, "pack", true, "ignored"); }, "pack", false, "success",
       std::nullopt, two_pm, next_3am},
      {"failure with a text", [&] { record_schedule_result(app_, kPier, "pack", false, "boom"); }, "pack", false,
       "error", "boom", two_pm, next_3am},
      {"failure without a text", [&] { record_schedule_result(app_, kPier, "pack", false, std::nullopt); }, "pack",
       false, "error", std::nullopt, two_pm, next_3am},
      {"disabled schedule", [&] { record_schedule_result(app_, kPier, "meld", true, std::nullopt); }, "meld", false,
       "success", std::nullopt, two_pm, std::nullopt},
      {"no schedule of that op", [&] { mark_schedule_running(app_, kPier, "roll"); }, "", false, {}, {}, {}, {}},
      {"no schedule of that pier", [&] { record_schedule_result(app_, "/p/other", "pack", true, {}); }, "", false, {},
       {}, {}, {}},
      {"no op at all", [&] { mark_schedule_running(app_, kPier, "pack!"); }, "", false, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySchedule p = pack, m = meld;
    p.running = true;  // a run under way, as the result finds it
    p.lastStatus = "running";
    // Left over from an earlier run. Both a start and a success must clear it, and so must a
    // failure that brings no text.
    p.lastError = "old";
    seed({p, m});
    app_->clear();
    // Set for each case before the call, since a result takes its last run from the clock.
    clock_.set_now(two_pm);
    c.call();
    auto l = list();
    ASSERT_EQ(l.size(), 2u);
    if (std::string(c.op).empty()) {
      EXPECT_EQ(l, (std::vector<MemorySchedule>{p, m}));
      EXPECT_TRUE(app_->events().empty());
      continue;
    }
    const MemorySchedule& got = std::string(c.op) == "pack" ? l[0] : l[1];
    const MemorySchedule& other = std::string(c.op) == "pack" ? l[1] : l[0];
    // The schedule that was not named must come through unchanged, including pack's running mark
    // when the result is meld's.
    EXPECT_EQ(other, std::string(c.op) == "pack" ? m : p);
    EXPECT_EQ(got.running, c.running);
    EXPECT_EQ(got.lastStatus, c.status);
    EXPECT_EQ(got.lastError, c.error);
    EXPECT_EQ(got.lastRunAt, c.last_run);
    EXPECT_EQ(got.nextRunAt, c.next_run);
    EXPECT_EQ(event_payloads(), (std::vector<std::string>{updated(c.op)}));
    // The mark reaches the file as well, so it would still be there after a restart.
    EXPECT_EQ(schedules_from_file_text(file()).value(), l);
  }
}

TEST_F(ScheduleCommands, RunMarkWithAFailedWriteKeepsTheChangeInMemoryOnly) {
  MemorySchedule pack = schedule_of(kPier, "pack");
  seed({pack});
  std::string before = file();
  {
    // The limit ends with this block. The mark gives back nothing here that a caller could check,
    // so the list, the file and the events have to show what happened.
    test::FileSizeLimit limit(16);
    mark_schedule_running(app_, kPier, "pack");
  }
  // The mark stays in memory, so the schedule counts as running for the rest of this session even
  // though the file does not say so.
  EXPECT_TRUE(list().front().running);
  EXPECT_EQ(file(), before);
  EXPECT_TRUE(app_->events().empty());
}

}  // namespace
}  // namespace hollin::commands
