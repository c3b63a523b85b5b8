/*
 * Checks the arithmetic that turns a schedule's start time, interval and last run into a Unix
 * time. It builds up from parsing "HH:MM" text and calendar days, through resolving a local wall
 * time to an instant, to compute_next_run_at, which relies on both, and ends with the retry delay
 * for a busy pier. Clock changes are tried first in fake zones with chosen offsets, then in real
 * zones selected through TZ. Expected instants are written in UTC with the helper below, so they
 * do not depend on the zone code being tested.
 */
#include "commands/maintenance/schedule_times.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "platform/clock.h"
#include "platform/local_time.h"

namespace hollin::commands {
namespace {

// Takes the fields as they stand, with no zone applied, which makes the result the Unix time of
// that date and time in UTC.
int64_t utc(int64_t y, int mo, int d, int h, int mi, int s = 0) { return wall_seconds({y, mo, d}, h, mi, s); }

// Each part may have one plus sign and leading zeros, but no spaces or minus, not even "-0".
// 4294967296 is 2^32 and would pass as hour 0 if the value wrapped in 32 bits.
TEST(ParseStartTime, Table) {
  struct Case {
    const char* text;
    std::optional<StartTime> want;
  } cases[] = {
      {"03:00", StartTime{3, 0}}, {"3:5", StartTime{3, 5}},     {"23:59", StartTime{23, 59}},
      {"00:00", StartTime{0, 0}}, {"+7:+08", StartTime{7, 8}},  {"0007:00030", StartTime{7, 30}},
      {"24:00", {}},              {"12:60", {}},                {"12:30:00", {}},
      {"1230", {}},               {"", {}},                     {" 12:30", {}},
      {"12:30 ", {}},             {"-1:30", {}},                {"12:-0", {}},
      {"7pm", {}},                {"+:30", {}},                 {":30", {}},
      {"12:", {}},                {"++1:00", {}},               {"4294967296:00", {}},
      {"1\xd9\xa3:00", {}},  // a non-ASCII digit
  };
  for (const auto& c : cases) {
    auto got = parse_start_time(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    // Guards the dereference: when only one side has a value, the check above has already failed.
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
  EXPECT_EQ(canonical_start_time("3:5"), "03:05");
  EXPECT_EQ(canonical_start_time("+23:0059"), "23:59");
  EXPECT_EQ(canonical_start_time("x"), std::nullopt);
}

// Days count from 1970-01-01 and may be negative. floor_div rounds down, so -1 second belongs to
// day -1; plain C++ division would give 0 and put it on the wrong date.
TEST(CivilCalendar, RoundTripsAndNegativeDays) {
  EXPECT_EQ(days_from_civil({1970, 1, 1}), 0);
  EXPECT_EQ(civil_from_days(-1), (CivilDate{1969, 12, 31}));
  EXPECT_EQ(civil_from_days(days_from_civil({2024, 2, 29}) + 1), (CivilDate{2024, 3, 1}));
  for (int64_t d : {-800000LL, -1LL, 0LL, 19000LL, 2932896LL})
    EXPECT_EQ(days_from_civil(civil_from_days(d)), d);
  EXPECT_EQ(floor_div(-1, 86400), -1);
  EXPECT_EQ(floor_div(86399, 86400), 0);
}

// A zone at UTC+1 that goes to UTC+2 on 2024-03-31 at 01:00 UTC (02:00 -> 03:00 local) and back
// on 2024-10-27 at 01:00 UTC (03:00 -> 02:00 local).
class FakeZoneRules : public ::testing::Test {
 protected:
  // The body runs after both members below are built, so the changes are added while the zone is
  // already installed. Each change gives the instant in UTC and the offset in seconds that holds
  // from then on.
  FakeZoneRules() {
    zone_.change_at(utc(2024, 3, 31, 1, 0), 7200);
    zone_.change_at(utc(2024, 10, 27, 1, 0), 3600);
  }
  FakeZone zone_{3600};
  ScopedLocalZone use_{zone_};
};

// In the spring gap 02:30 does not exist, and stepping on minute by minute first meets a real time
// at 03:00, which is 01:00 UTC. In autumn 02:30 happens at 00:30 and 01:30 UTC, and the later one
// is taken. Hour 24 and minute 60 are refused, not carried over.
TEST_F(FakeZoneRules, ResolveLocalTimestamp) {
  struct Case {
    const char* name;
    CivilDate date;
    uint32_t hour, minute;
    std::optional<int64_t> want;
  } cases[] = {
      {"plain winter day", {2024, 1, 10}, 2, 30, utc(2024, 1, 10, 1, 30)},
      {"skipped 02:30 steps to 03:00", {2024, 3, 31}, 2, 30, utc(2024, 3, 31, 1, 0)},
      {"skipped 02:00 steps to 03:00", {2024, 3, 31}, 2, 0, utc(2024, 3, 31, 1, 0)},
      {"03:00 after the jump", {2024, 3, 31}, 3, 0, utc(2024, 3, 31, 1, 0)},
      {"01:59 before the jump", {2024, 3, 31}, 1, 59, utc(2024, 3, 31, 0, 59)},
      {"repeated 02:30 is the second one", {2024, 10, 27}, 2, 30, utc(2024, 10, 27, 1, 30)},
      {"repeated 02:00 is the second one", {2024, 10, 27}, 2, 0, utc(2024, 10, 27, 1, 0)},
      {"01:59 before the fall", {2024, 10, 27}, 1, 59, utc(2024, 10, 26, 23, 59)},
      {"03:00 after the fall", {2024, 10, 27}, 3, 0, utc(2024, 10, 27, 2, 0)},
      {"hour 24", {2024, 1, 10}, 24, 0, std::nullopt},
      {"minute 60", {2024, 1, 10}, 1, 60, std::nullopt},
      {"outside the calendar", {kMaxYear + 1, 1, 1}, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_local_timestamp(c.date, c.hour, c.minute), c.want) << c.name;
}

TEST(ResolveLocalTimestamp, LongGapIsCrossedInMinuteStepsUpTo120) {
  // The clock jumps two hours at 01:00 local: 01:00 reaches 03:00 after exactly 120 steps, 00:59
  // gets nowhere near a gap, 01:00 + 121 minutes would be needed for a gap of 2 h 1 min.
  FakeZone two_hours(0);
  two_hours.change_at(utc(2024, 5, 1, 1, 0), 7200);
  {
    // The inner block ends this override before the next zone is installed.
    ScopedLocalZone use(two_hours);
    EXPECT_EQ(resolve_local_timestamp({2024, 5, 1}, 1, 0), utc(2024, 5, 1, 1, 0));
    EXPECT_EQ(resolve_local_timestamp({2024, 5, 1}, 0, 59), utc(2024, 5, 1, 0, 59));
  }
  FakeZone longer(0);
  longer.change_at(utc(2024, 5, 1, 1, 0), 7260);
  ScopedLocalZone use(longer);
  EXPECT_EQ(resolve_local_timestamp({2024, 5, 1}, 1, 0), std::nullopt);
  // One minute later than the case above: 01:01 reaches 03:01 in exactly 120 steps, and 03:01 is
  // the local time at the instant of the jump, 01:00 UTC.
  EXPECT_EQ(resolve_local_timestamp({2024, 5, 1}, 1, 1), utc(2024, 5, 1, 1, 0));
}

// Seconds are cut off, not rounded: 23:45:59 local gives "23:45". The July case uses the summer
// offset and lands after midnight. The extreme values must give no result, as adding an offset to
// the largest one would overflow.
TEST_F(FakeZoneRules, StartTimeFromTimestamp) {
  EXPECT_EQ(start_time_from_timestamp(utc(2024, 1, 10, 22, 45, 59)), "23:45");
  EXPECT_EQ(start_time_from_timestamp(utc(2024, 7, 10, 22, 45)), "00:45");
  EXPECT_EQ(start_time_from_timestamp(-1), "00:59");  // 1969-12-31 23:59:59 UTC
  EXPECT_EQ(start_time_from_timestamp(std::numeric_limits<int64_t>::max()), std::nullopt);
  EXPECT_EQ(start_time_from_timestamp(std::numeric_limits<int64_t>::min()), std::nullopt);
}

// Without a last run the answer is today's start time if it is not yet past, else tomorrow's; the
// exact second still counts as today. "Today" is the local date: 23:30 UTC on the 10th is 00:30 on
// the 11th, so 00:45 is only 15 minutes away.
TEST_F(FakeZoneRules, NextRunAtNeverRun) {
  struct Case {
    const char* name;
    int64_t now;
    const char* start;
    std::optional<int64_t> want;
  } cases[] = {
      {"a second before", utc(2024, 1, 10, 0, 59, 59), "02:00", utc(2024, 1, 10, 1, 0)},
      {"on the second", utc(2024, 1, 10, 1, 0, 0), "02:00", utc(2024, 1, 10, 1, 0)},
      {"a second after", utc(2024, 1, 10, 1, 0, 1), "02:00", utc(2024, 1, 11, 1, 0)},
      {"unreadable start time is 03:00", utc(2024, 1, 10, 0, 0), "7pm", utc(2024, 1, 10, 2, 0)},
      {"empty start time is 03:00", utc(2024, 1, 10, 0, 0), "", utc(2024, 1, 10, 2, 0)},
      {"local date, not the UTC one", utc(2024, 1, 10, 23, 30), "00:45", utc(2024, 1, 10, 23, 45)},
      {"tomorrow is the skipped day", utc(2024, 3, 30, 12, 0), "02:30", utc(2024, 3, 31, 1, 0)},
  };
  for (const auto& c : cases) {
    // The present matters in these cases, so each one gets its own clock.
    FakeClock clock(c.now);
    ScopedClock use(clock);
    EXPECT_EQ(compute_next_run_at(std::nullopt, 1, true, c.start), c.want) << c.name;
    // A disabled schedule has no next run, whatever its other values.
    EXPECT_EQ(compute_next_run_at(std::nullopt, 1, false, c.start), std::nullopt) << c.name;
  }
}

// After a run the answer is the local date of that run plus the interval, at the start time. 23:10
// UTC on the 9th is already the 10th locally, so a daily run comes on the 11th. The result may lie
// before the clock's 20 January: it is not moved forward, which leaves a missed run due at once.
// Results outside the calendar are empty.
TEST_F(FakeZoneRules, NextRunAtAfterARun) {
  FakeClock clock(utc(2024, 1, 20, 12, 0));
  ScopedClock use(clock);
  struct Case {
    const char* name;
    std::optional<int64_t> last;
    uint32_t interval;
    const char* start;
    std::optional<int64_t> want;
  } cases[] = {
      {"counts from the local date the run ended", utc(2024, 1, 9, 23, 10), 1, "23:50", utc(2024, 1, 11, 22, 50)},
      {"a week ago, daily: in the past", utc(2024, 1, 13, 12, 0), 1, "03:00", utc(2024, 1, 14, 2, 0)},
      {"interval 0 keeps the date", utc(2024, 1, 10, 12, 0), 0, "01:00", utc(2024, 1, 10, 0, 0)},
      {"weekly", utc(2024, 1, 10, 12, 0), 7, "03:00", utc(2024, 1, 17, 2, 0)},
      {"negative time, the earlier day", -3601, 1, "03:00", utc(1970, 1, 1, 2, 0)},
      {"onto the repeated hour", utc(2024, 10, 26, 12, 0), 1, "02:15", utc(2024, 10, 27, 1, 15)},
      {"far outside the calendar", std::numeric_limits<int64_t>::max(), 1, "03:00", std::nullopt},
      {"interval beyond the calendar", utc(2024, 1, 10, 12, 0), 4294967295u, "03:00", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_next_run_at(c.last, c.interval, true, c.start), c.want) << c.name;
    EXPECT_EQ(compute_next_run_at(c.last, c.interval, false, c.start), std::nullopt) << c.name;
  }
}

// Runs the body with TZ set to a real zone of the system's zone files.
class RealZone {
 public:
  // Changes the environment of the whole process, so no other thread may be reading it meanwhile.
  // tzset makes the C library take up the new value.
  explicit RealZone(const char* tz) {
    const char* old = ::getenv("TZ");
    had_ = old != nullptr;
    // Copied because the pointer from getenv may become invalid once setenv replaces the variable.
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // An unset TZ is restored by removing it: an empty value would not mean the system's default
  // zone.
  ~RealZone() {
    if (had_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Needs the system's zone files. Lord Howe shifts by only 30 minutes, which catches code that
// assumes whole hours: in October 02:15 steps to 02:30, and in April 01:45 occurs twice while
// 01:29 occurs once.
TEST(RealZones, ClockChanges) {
  struct Case {
    const char* tz;
    CivilDate date;
    uint32_t hour, minute;
    int64_t want;
  } cases[] = {
      // Spring forward 02:00 -> 03:00 EDT, fall back 02:00 EDT -> 01:00 EST.
      {"America/New_York", {2024, 3, 10}, 2, 30, utc(2024, 3, 10, 7, 0)},
      {"America/New_York", {2024, 3, 10}, 1, 59, utc(2024, 3, 10, 6, 59)},
      {"America/New_York", {2024, 11, 3}, 1, 30, utc(2024, 11, 3, 6, 30)},
      {"America/New_York", {2024, 7, 1}, 3, 0, utc(2024, 7, 1, 7, 0)},
      // 02:00 CET -> 03:00 CEST, 03:00 CEST -> 02:00 CET.
      {"Europe/Berlin", {2024, 3, 31}, 2, 30, utc(2024, 3, 31, 1, 0)},
      {"Europe/Berlin", {2024, 10, 27}, 2, 30, utc(2024, 10, 27, 1, 30)},
      {"Europe/Berlin", {2024, 1, 15}, 0, 0, utc(2024, 1, 14, 23, 0)},
      // Half-hour changes: 02:00 -> 02:30 (+11) in October, 02:00 -> 01:30 (+10:30) in April.
      {"Australia/Lord_Howe", {2024, 10, 6}, 2, 15, utc(2024, 10, 5, 15, 30)},
      {"Australia/Lord_Howe", {2024, 4, 7}, 1, 45, utc(2024, 4, 6, 15, 15)},
      {"Australia/Lord_Howe", {2024, 4, 7}, 1, 29, utc(2024, 4, 6, 14, 29)},
      {"UTC", {2024, 3, 31}, 2, 30, utc(2024, 3, 31, 2, 30)},
      {"UTC", {2024, 10, 27}, 2, 30, utc(2024, 10, 27, 2, 30)},
  };
  for (const auto& c : cases) {
    // Lives for one iteration, so the old TZ is back before the next zone is set.
    RealZone zone(c.tz);
    EXPECT_EQ(resolve_local_timestamp(c.date, c.hour, c.minute), c.want)
        << c.tz << " " << c.date.year << "-" << c.date.month << "-" << c.date.day << " " << c.hour << ":" << c.minute;
  }
}

// One instant falls on different local times and even dates: 22:13 UTC is 09:13 the next day on
// Lord Howe, at UTC+11. The minute before 1970 must give 23:59, not a negative time.
TEST(RealZones, LocalTimesOfInstants) {
  struct Case {
    const char* tz;
    int64_t unix;
    const char* start;
  } cases[] = {
      {"America/New_York", 1'700'000'000, "17:13"},
      {"Europe/Berlin", 1'700'000'000, "23:13"},
      {"Australia/Lord_Howe", 1'700'000'000, "09:13"},
      {"UTC", 1'700'000'000, "22:13"},
      {"UTC", -60, "23:59"},
  };
  for (const auto& c : cases) {
    RealZone zone(c.tz);
    EXPECT_EQ(start_time_from_timestamp(c.unix), c.start) << c.tz;
  }
  RealZone zone("Europe/Berlin");
  FakeClock clock(utc(2024, 3, 30, 20, 0));
  ScopedClock use(clock);
  // Now is 21:00 in Berlin, so 02:30 means tomorrow, when that time is skipped and becomes 03:00
  // summer time.
  EXPECT_EQ(compute_next_run_at(std::nullopt, 1, true, "02:30"), utc(2024, 3, 31, 1, 0));
  // The day after this run repeats 02:30, and the second occurrence, at UTC+1, is chosen.
  EXPECT_EQ(compute_next_run_at(utc(2024, 10, 26, 20, 0), 1, true, "02:30"), utc(2024, 10, 27, 1, 30));
}

TEST(BusyRetry, WorkedExampleAndBounds) {
  EXPECT_EQ(compute_busy_retry_at(1'700'000'000, "/home/user/piers/zod", "pack"), 1'700'000'118);
  // The same call again must give the same delay of 118 seconds: it follows from the arguments,
  // not from a random source.
  EXPECT_EQ(compute_busy_retry_at(1'700'000'000, "/home/user/piers/zod", "pack"), 1'700'000'118);
  // Bounds alone would also accept a constant 118, so at least one of the 48 combinations has to
  // give another delay. Both ends of the range, 90 and 120, are allowed, also for a negative time
  // and an empty path.
  bool varied = false;
  for (int64_t now : {int64_t{-5}, int64_t{0}, int64_t{1'700'000'000}, int64_t{4'000'000'000}}) {
    for (const char* pier : {"/a", "/home/user/piers/zod", ""}) {
      for (const char* op : {"pack", "meld", "roll", "chop"}) {
        int64_t at = compute_busy_retry_at(now, pier, op);
        EXPECT_GE(at, now + 90);
        EXPECT_LE(at, now + 120);
        varied = varied || at != now + 118;
      }
    }
  }
  EXPECT_TRUE(varied);
}

}  // namespace
}  // namespace hollin::commands
