/*
 * Converts between civil dates, Unix instants and wall-clock time, and holds the zone in use. A
 * zone's basic question is the offset at an instant. The reverse, from wall time to instants,
 * works by trial: each zone gathers candidate offsets, and a shared helper keeps those the zone
 * confirms. The current zone is one process-wide atomic pointer, where null stands for the
 * system's.
 */
#include "platform/local_time.h"

#include <time.h>

#include <algorithm>
#include <atomic>

namespace hollin {
namespace {

// Keeps the instants t = wall - o for which o is really the offset at t.
std::vector<int64_t> instants_with_offsets(const LocalZone& zone, int64_t wall, std::vector<int64_t> offsets) {
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  std::vector<int64_t> out;
  for (int64_t o : offsets) {
    int64_t t = wall - o;
    if (!instant_in_range(t)) continue;
    // With offset 3600 until instant 10000 and 0 after, wall 12000 yields 8400 and 12000, both
    // confirmed. With the change reversed neither candidate is confirmed, so the result is empty.
    if (zone.offset_at(t) == o) out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

const SystemZone kSystemZone;
std::atomic<const LocalZone*> g_zone{nullptr};

}  // namespace

// Howard Hinnant's civil calendar algorithms.
int64_t days_from_civil(const CivilDate& d) {
  // Years are counted from March, which puts the leap day last. 1970-01-01 has y 1969, era 4, yoe
  // 369, doy 306 and doe 135080; 584388 + 135080 - 719468 is 0.
  const int64_t y = d.year - (d.month <= 2);
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = (d.month + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + d.day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (month <= 2), month, day};
}

bool date_in_range(const CivilDate& d) { return d.year >= kMinYear && d.year <= kMaxYear; }

bool instant_in_range(int64_t unix) {
  static const int64_t lo = days_from_civil({kMinYear, 1, 1}) * 86400;
  // The first day after the last year, so the bound is exclusive and 31 December counts in full.
  static const int64_t hi = days_from_civil({kMaxYear + 1, 1, 1}) * 86400;
  return unix >= lo && unix < hi;
}

std::optional<int64_t> SystemZone::offset_at(int64_t unix) const {
  if (!instant_in_range(unix)) return std::nullopt;
  time_t t = static_cast<time_t>(unix);
  struct tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return static_cast<int64_t>(tm.tm_gmtoff);
}

std::vector<int64_t> SystemZone::instants_of(int64_t wall) const {
  // Every offset that is in force somewhere near the wall time; real offsets stay within a day of
  // UTC and last longer than the sampling step.
  std::vector<int64_t> offsets;
  for (int64_t h = -30; h <= 30; h += 6)
    if (auto o = offset_at(wall + h * 3600)) offsets.push_back(*o);
  return instants_with_offsets(*this, wall, std::move(offsets));
}

std::optional<int64_t> FakeZone::offset_at(int64_t unix) const {
  if (!instant_in_range(unix)) return std::nullopt;
  int64_t o = base_;
  // No early exit: the last change reached wins, which is why changes must be added in time order.
  for (const auto& [at, off] : changes_)
    if (unix >= at) o = off;
  return o;
}

std::vector<int64_t> FakeZone::instants_of(int64_t wall) const {
  std::vector<int64_t> offsets{base_};
  for (const auto& c : changes_) offsets.push_back(c.second);
  return instants_with_offsets(*this, wall, std::move(offsets));
}

const LocalZone& local_zone() {
  // Loaded once, so the null test and the dereference see the same pointer.
  const LocalZone* z = g_zone.load();
  return z ? *z : kSystemZone;
}

void set_local_zone(const LocalZone* z) { g_zone.store(z); }

}  // namespace hollin
