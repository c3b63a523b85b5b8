/*
 * Works out when a maintenance schedule is next due and when a busy one is retried.
 * compute_next_run_at takes a local date from the last run or the clock, moves it by whole
 * calendar days and passes it with the start time to resolve_local_timestamp, which maps
 * wall-clock time back to an instant. Dates and instants outside the supported range come back as
 * nullopt, and nothing is kept between calls.
 */
#include "commands/maintenance/schedule_times.h"

#include "platform/numbers.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/clock.h"
#include "platform/siphash.h"

namespace hollin::commands {
namespace {

// The local calendar date at an instant; none outside the range or without an offset.
std::optional<CivilDate> local_date_at(int64_t unix) {
  if (!instant_in_range(unix)) return std::nullopt;
  auto offset = local_zone().offset_at(unix);
  if (!offset) return std::nullopt;
  // Rounding down matters before 1970: local second -1 belongs to day -1, where plain division
  // would give day 0.
  CivilDate d = civil_from_days(floor_div(unix + *offset, 86400));
  if (!date_in_range(d)) return std::nullopt;
  return d;
}

std::optional<CivilDate> add_days(const CivilDate& d, int64_t n) {
  // Counting calendar days instead of adding 86400 s each keeps the start time at the same
  // wall-clock hour across an offset change.
  CivilDate r = civil_from_days(days_from_civil(d) + n);
  if (!date_in_range(r)) return std::nullopt;
  return r;
}

}  // namespace

std::optional<StartTime> parse_start_time(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  auto hour = parse_plus_u32(text.substr(0, colon));
  auto minute = parse_plus_u32(text.substr(colon + 1));
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  return StartTime{*hour, *minute};
}

std::string canonical_start_time(StartTime t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u:%02u", t.hour, t.minute);
  return buf;
}

std::optional<std::string> canonical_start_time(std::string_view text) {
  auto t = parse_start_time(text);
  if (!t) return std::nullopt;
  return canonical_start_time(*t);
}

std::optional<std::string> start_time_from_timestamp(int64_t unix) {
  if (!instant_in_range(unix)) return std::nullopt;
  auto offset = local_zone().offset_at(unix);
  if (!offset) return std::nullopt;
  int64_t local = unix + *offset;
  // Stays within 0 to 86399 for negative times too: local -60 lies in day -1, giving 86340 and so
  // "23:59".
  int64_t second_of_day = local - floor_div(local, 86400) * 86400;
  return canonical_start_time(StartTime{static_cast<uint32_t>(second_of_day / 3600),
                                        static_cast<uint32_t>(second_of_day % 3600 / 60)});
}

std::optional<int64_t> resolve_local_timestamp(const CivilDate& date, uint32_t hour, uint32_t minute) {
  if (hour > 23 || minute > 59 || !date_in_range(date)) return std::nullopt;
  const int64_t base = wall_seconds(date, hour, minute);
  const LocalZone& zone = local_zone();
  // Each step tries one minute later. If 02:00 to 03:00 is skipped, 02:30 finds no instant until k
  // = 30, which is 03:00.
  for (int64_t k = 0; k <= 120; ++k) {
    const int64_t wall = base + k * 60;
    // The steps can cross midnight, so the date is checked again for each one.
    if (!date_in_range(civil_from_days(floor_div(wall, 86400)))) return std::nullopt;
    std::vector<int64_t> instants = zone.instants_of(wall);
    instants.erase(std::remove_if(instants.begin(), instants.end(), [](int64_t t) { return !instant_in_range(t); }),
                   instants.end());
    if (instants.empty()) continue;
    // Set back: the second occurrence of the wall-clock time.
    return *std::max_element(instants.begin(), instants.end());
  }
  return std::nullopt;
}

std::optional<int64_t> compute_next_run_at(std::optional<int64_t> last_run_at, uint32_t interval_days, bool enabled,
                                           std::string_view start_time) {
  if (!enabled) return std::nullopt;
  // Text that does not parse falls back to 03:00, so an enabled schedule still gets a time.
  const StartTime start = parse_start_time(start_time).value_or(StartTime{3, 0});
  if (last_run_at) {
    auto last_date = local_date_at(*last_run_at);
    if (!last_date) return std::nullopt;
    auto due_date = add_days(*last_date, interval_days);
    if (!due_date) return std::nullopt;
    // Not compared with the present: an overdue run keeps its past instant, which the scheduler's
    // next pass treats as due.
    return resolve_local_timestamp(*due_date, start.hour, start.minute);
  }
  const int64_t now = unix_now();
  auto today = local_date_at(now);
  if (!today) return std::nullopt;
  auto candidate = resolve_local_timestamp(*today, start.hour, start.minute);
  if (!candidate) return std::nullopt;
  // With a 03:00 start, a call at 14:00 finds today's time gone and goes on to tomorrow.
  if (*candidate >= now) return candidate;
  auto tomorrow = add_days(*today, 1);
  if (!tomorrow) return std::nullopt;
  return resolve_local_timestamp(*tomorrow, start.hour, start.minute);
}

int64_t compute_busy_retry_at(int64_t now, std::string_view pier_path, std::string_view op) {
  SipHasher13 h;
  h.write_str(pier_path);
  h.write_str(op);
  h.write_i64(now);
  // The remainder is 0 to 30; a hash of 65 leaves 3, so the retry comes at now + 93. Equal inputs
  // give equal times.
  return now + 90 + static_cast<int64_t>(h.finish() % 31);
}

}  // namespace hollin::commands
