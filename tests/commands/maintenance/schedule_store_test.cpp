/*
 * Checks how maintenance schedules are read from their JSON file, repaired and saved again. The
 * tests that need files put a ShipState on a data folder inside a temporary folder, let
 * load_schedules_file fill state->schedules or hand a list to persist_schedules, and compare
 * memory, file text and error text. A save writes the schedules first and the ship registry after
 * them, so a failure of the first must leave the second untouched. Results that depend on the time
 * are computed under a fake clock and zone, which makes the expected timestamps exact numbers.
 */
#include "commands/maintenance/schedule_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/local_time.h"
#include "commands/maintenance/schedule_fixtures.h"
#include "support/test_support.h"

namespace hollin::commands {
namespace {

using test::read_text;
using test::schedule_of;
using test::TempDir;
using test::write_text;

// 2023-11-14 22:13:20 UTC.
constexpr int64_t kNow = 1'700'000'000;

// Pins the present and the local zone. Members are built in declaration order and destroyed in
// reverse, so each fake has to stay above the scoped object that installs it.
class LoadedSchedule : public ::testing::Test {
 protected:
  FakeClock clock_{kNow};
  ScopedClock use_clock_{clock_};
  FakeZone zone_{3600};  // UTC+1, no changes: now is 23:13:20 local
  ScopedLocalZone use_zone_{zone_};
};

// Table test of normalize_loaded_schedule: an empty `want` means the schedule is dropped,
// otherwise the whole returned schedule must equal it.
TEST_F(LoadedSchedule, Normalisation) {
  struct Case {
    const char* name;
    MemorySchedule in;
    std::optional<MemorySchedule> want;
  };
  std::vector<Case> cases;
  auto base = schedule_of("/p", "pack");
  // Long past at kNow, yet the first case expects it unchanged: a next run that is present is not
  // recomputed.
  base.nextRunAt = 5;
  {
    auto in = base;
    in.op = "Meld";
    in.startTime = "3:5";
    auto want = base;
    want.op = "meld";
    want.startTime = "03:05";
    cases.push_back({"op lower-cased, start time padded", in, want});
  }
  {
    auto in = base;
    in.op = "trim";
    cases.push_back({"unknown op dropped", in, std::nullopt});
  }
  {
    // The two times disagree: kNow is 23:13 local, 0 is 01:00 local. The expected 23:13 shows that
    // the next run is preferred over the last one.
    auto in = base;
    in.startTime = "";
    in.nextRunAt = kNow;
    in.lastRunAt = 0;
    auto want = in;
    want.startTime = "23:13";
    cases.push_back({"start time from the next run", in, want});
  }
  {
    auto in = base;
    // A start time that does not parse is replaced just like an empty one. The computed next run
    // is the last run's date plus one day, and it stays in 1970 instead of being moved up to the
    // present.
    in.startTime = "7pm";
    in.nextRunAt.reset();
    in.lastRunAt = 0;  // 01:00 local
    auto want = in;
    want.startTime = "01:00";
    want.nextRunAt = 86400;  // next day 01:00 local = 00:00 UTC
    cases.push_back({"start time from the last run, next run computed", in, want});
  }
  {
    auto in = base;
    in.startTime = "";
    // With nothing to derive a time from, 03:00 is used. Today's 03:00 has passed at 23:13, so the
    // result is midnight UTC of the 14th plus a day and two hours: 1'699'920'000 + 86'400 + 7'200.
    in.nextRunAt.reset();
    auto want = in;
    want.startTime = "03:00";
    want.nextRunAt = 1'700'013'600;  // tomorrow 03:00 local (02:00 UTC)
    cases.push_back({"no time at all", in, want});
  }
  {
    auto in = base;
    in.lastStatus = "running";
    in.running = true;
    // Built from `base`, not from `in`, so the running flag must be cleared along with the status.
    auto want = base;
    want.lastStatus = "error";
    want.lastError = "Hollin restarted while maintenance was running.";
    cases.push_back({"interrupted run", in, want});
  }
  {
    auto in = base;
    // Only the status is set here, not the flag: the status alone marks the run as interrupted.
    in.lastStatus = "running";
    in.lastError = "earlier";
    auto want = in;
    want.lastStatus = "error";
    cases.push_back({"interrupted run keeps its error", in, want});
  }
  {
    auto in = base;
    in.lastStatus = "waiting";
    in.running = true;
    // A waiting schedule had no run to interrupt, so the flag is cleared without recording an
    // error.
    auto want = in;
    want.running = false;
    cases.push_back({"waiting stays", in, want});
  }
  {
    auto in = base;
    in.enabled = false;
    in.nextRunAt = 99;
    auto want = in;
    want.nextRunAt.reset();
    cases.push_back({"disabled has no next run", in, want});
  }
  {
    auto in = base;
    in.lastStatus = "odd";
    in.pierPath = "/nobody";
    cases.push_back({"nothing else checked", in, in});
  }
  {
    // Due again at every pass otherwise: kept, but switched off with the reason.
    for (bool enabled : {true, false}) {
      // The reason is recorded for a schedule that was already off as well, and it replaces an
      // earlier "success"; the last run time is kept.
      auto in = base;
      in.intervalDays = 0;
      in.enabled = enabled;
      in.nextRunAt.reset();
      in.lastStatus = "success";
      in.lastRunAt = kNow - 60;
      auto want = in;
      want.enabled = false;
      want.lastStatus = "error";
      want.lastError = "interval_days must be greater than 0";
      cases.push_back({"an interval of 0 days", in, want});
    }
  }
  for (const auto& c : cases) EXPECT_EQ(normalize_loaded_schedule(c.in), c.want) << c.name;
}

// Of three entries two survive, in file order. The first uses the positional array form and gets
// its times filled in, the unknown op is dropped without spoiling its neighbours, and the disabled
// one loses its next run of 7.
TEST_F(LoadedSchedule, StartUpLoading) {
  TempDir dir;
  auto state = ShipState::create(dir.sub("data"));
  write_text(dir.sub("data/hollin_schedules.json"),
             R"([["/p","pack",1,true],{"pierPath":"/p","op":"NOPE","intervalDays":1,"enabled":true},)"
             R"({"pierPath":"/q","op":"Meld","intervalDays":2,"enabled":false,"startTime":"4:30","nextRunAt":7}])");
  load_schedules_file(*state);
  // Copies the list out, so the lock is held for this statement only.
  auto list = *state->schedules.lock();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].startTime, "03:00");
  EXPECT_EQ(list[0].nextRunAt, 1'700'013'600);
  EXPECT_EQ(list[1].op, "meld");
  EXPECT_EQ(list[1].startTime, "04:30");
  EXPECT_FALSE(list[1].nextRunAt.has_value());
}

// A file that cannot be read as a whole gives no schedules at all: in the third text the second
// entry lacks `enabled`, and the valid first entry is lost with it.
TEST_F(LoadedSchedule, BadFilesLoadEmptyAndSilently) {
  const char* texts[] = {"not json", R"({"a":1})", R"([["/p","pack",1,true],{"pierPath":"/p","op":"pack","intervalDays":1}])"};
  for (const char* text : texts) {
    TempDir dir;
    auto state = ShipState::create(dir.sub("data"));
    // Shows that loading replaces the list in memory instead of adding to it or leaving it alone.
    state->schedules.lock()->push_back(schedule_of("/stale", "pack"));
    write_text(dir.sub("data/hollin_schedules.json"), text);
    test::StderrCapture err;
    load_schedules_file(*state);
    EXPECT_TRUE(state->schedules.lock()->empty()) << text;
    EXPECT_TRUE(err.lines().empty());
    // Loading never rewrites a bad file; its text must survive until a save keeps it aside.
    EXPECT_EQ(read_text(dir.sub("data/hollin_schedules.json")), text);
  }
  TempDir dir;
  auto state = ShipState::create(dir.sub("missing"));
  load_schedules_file(*state);
  EXPECT_TRUE(state->schedules.lock()->empty());
}

// None of the folders a/b/data exists beforehand, so the save has to create them. The ship is only
// in memory until then; finding it in the registry file proves the second write.
TEST(PersistSchedules, WritesFileThenRegistry) {
  TempDir dir;
  auto state = ShipState::create(dir.sub("a/b/data"));
  state->ships.lock()->push_back(test::registered_ship("/p"));
  std::vector<MemorySchedule> list = {schedule_of("/p", "pack")};
  ASSERT_TRUE(persist_schedules(*state, list).ok());
  EXPECT_EQ(read_text(dir.sub("a/b/data/hollin_schedules.json")), schedules_to_pretty(list));
  struct stat st{};
  ASSERT_EQ(::stat(dir.sub("a/b/data/hollin_schedules.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read_text(dir.sub("a/b/data/hollin_ships.json")).find("\"/p\""), std::string::npos);

  ASSERT_TRUE(persist_schedules(*state, {}).ok());
  EXPECT_EQ(read_text(dir.sub("a/b/data/hollin_schedules.json")), "[]");
}

// After a failed load the list in memory is empty, and saving over the file would destroy the
// user's text. The first save therefore keeps it under a name ending in the clock's Unix seconds.
TEST(PersistSchedules, UnreadableFileIsKeptBeforeTheFirstWrite) {
  TempDir dir;
  FakeClock clock(1'700'000'123);
  ScopedClock use(clock);
  write_text(dir.sub("data/hollin_schedules.json"), "{broken");
  auto state = ShipState::create(dir.sub("data"));
  load_schedules_file(*state);
  test::StderrCapture err;
  ASSERT_TRUE(persist_schedules(*state, {schedule_of("/p", "roll")}).ok());
  EXPECT_EQ(read_text(dir.sub("data/hollin_schedules.json.bad-1700000123")), "{broken");
  EXPECT_EQ(err.lines(), (std::vector<std::string>{"[hollin] Kept unreadable schedules file as " +
                                                   dir.sub("data/hollin_schedules.json.bad-1700000123")}));
  // Our own file is never kept aside.
  ASSERT_TRUE(persist_schedules(*state, {}).ok());
  EXPECT_EQ(err.lines().size(), 1u);
  EXPECT_EQ(read_text(dir.sub("data/hollin_schedules.json")), "[]");
}

TEST(PersistSchedules, FailureGivesTheOsTextAndSkipsTheRegistry) {
  TempDir dir;
  // A plain file where a parent folder is needed makes the save fail with ENOTDIR, for root too.
  write_text(dir.sub("file"), "x");
  auto state = ShipState::create(dir.sub("file/data"));
  auto r = persist_schedules(*state, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");

  auto good = ShipState::create(dir.sub("data"));
  // This save creates both files. The registry is then deleted, so that its absence at the end
  // proves the failed save never got to it.
  ASSERT_TRUE(persist_schedules(*good, {}).ok());
  ::unlink(dir.sub("data/hollin_ships.json").c_str());
  {
    // Four bytes hold "[]" but not one schedule. The old "[]" must still be there afterwards, not
    // a cut-off new text.
    test::FileSizeLimit limit(4);
    auto w = persist_schedules(*good, {schedule_of("/p", "pack")});
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), "File too large (os error 27)");
  }
  EXPECT_EQ(read_text(dir.sub("data/hollin_schedules.json")), "[]");
  EXPECT_FALSE(fs::exists(dir.sub("data/hollin_ships.json")));
}

// kMaxSchedules is written and loads back whole; one more is refused with nothing written, so
// that every write reads back at the next start.
TEST(PersistSchedules, TheBoundHoldsForTheWriterAndTheLoader) {
  TempDir dir;
  auto state = ShipState::create(dir.sub("data"));
  std::vector<MemorySchedule> list;
  // Four neighbours share a pier path and an op, so 8000 entries cover 2000 piers; the full count
  // after loading shows that duplicates are not merged.
  for (size_t i = 0; i < kMaxSchedules; ++i) list.push_back(schedule_of("/p/" + std::to_string(i / 4), "pack"));
  ASSERT_TRUE(persist_schedules(*state, list).ok());
  const std::string written = read_text(dir.sub("data/hollin_schedules.json"));
  auto fresh = ShipState::create(dir.sub("data"));
  load_schedules_file(*fresh);
  EXPECT_EQ(fresh->schedules.lock()->size(), kMaxSchedules);

  list.push_back(schedule_of("/p/one-more", "pack"));
  auto r = persist_schedules(*state, list);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The schedules list is full: it holds at most 8000 schedules. Clear a schedule before adding another.");
  EXPECT_EQ(read_text(dir.sub("data/hollin_schedules.json")), written);
}

// A user may keep the file elsewhere behind a symbolic link. Saving must update the target and
// leave the link a link, which is why lstat is used: stat would follow it.
TEST(PersistSchedules, LinkedFileIsWrittenThroughAndADanglingOneKept) {
  TempDir dir;
  std::string file = dir.sub("data/hollin_schedules.json");
  std::string target = dir.sub("disk/schedules.json");
  write_text(target, schedules_to_pretty({schedule_of("/p", "pack")}));
  ASSERT_TRUE(fs::create_dir_all(dir.sub("data")).ok());
  ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
  auto state = ShipState::create(dir.sub("data"));
  load_schedules_file(*state);
  ASSERT_EQ(state->schedules.lock()->size(), 1u);
  std::vector<MemorySchedule> list = {schedule_of("/p", "pack"), schedule_of("/p", "meld")};
  ASSERT_TRUE(persist_schedules(*state, list).ok());
  EXPECT_EQ(read_text(target), schedules_to_pretty(list));
  struct stat st{};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // The link now dangles, as when a disk is not mounted. The save is refused rather than putting a
  // regular file in the link's place, and the error is both returned and printed.
  ASSERT_TRUE(fs::remove_all(dir.sub("disk")).ok());
  test::StderrCapture err;
  auto r = persist_schedules(*state, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "refusing to replace " + file + ", a link to the missing " + target);
  EXPECT_EQ(err.lines(), (std::vector<std::string>{"[hollin] Failed to save the schedules: " + r.error()}));
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero has no end, so a
// regression here shows as a hang rather than a failed check.
TEST(LoadSchedules, AFifoOrEndlessFileLoadsEmpty) {
  for (bool fifo : {true, false}) {
    TempDir dir;
    ASSERT_TRUE(fs::create_dir_all(dir.sub("data")).ok());
    std::string file = dir.sub("data/hollin_schedules.json");
    ASSERT_EQ(fifo ? ::mkfifo(file.c_str(), 0600) : ::symlink("/dev/zero", file.c_str()), 0);
    auto state = ShipState::create(dir.sub("data"));
    load_schedules_file(*state);  // returns: neither blocks on the FIFO nor reads without end
    EXPECT_TRUE(state->schedules.lock()->empty());
  }
}

// Paths are compared byte for byte: a trailing slash, other letter case or a mere prefix is no
// match.
TEST(ShipExists, ExactPierPath) {
  TempDir dir;
  auto state = ShipState::create(dir.sub("data"));
  state->ships.lock()->push_back(test::registered_ship("/s/zod"));
  EXPECT_TRUE(ship_exists(*state, "/s/zod"));
  EXPECT_FALSE(ship_exists(*state, "/s/zod/"));
  EXPECT_FALSE(ship_exists(*state, "/s/ZOD"));
  EXPECT_FALSE(ship_exists(*state, "/s/zo"));
}

}  // namespace
}  // namespace hollin::commands
