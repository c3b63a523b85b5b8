// The local time zone behind one small interface, so that the schedule rules can be tested on
// exact, made-up clock changes as well as on the system's zones. Dates are proleptic Gregorian.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace hollin {

struct CivilDate {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  bool operator==(const CivilDate&) const = default;
};

// Days since 1970-01-01 and back.
int64_t days_from_civil(const CivilDate& d);
CivilDate civil_from_days(int64_t days);

// Floor division, so that a negative time belongs to the earlier day.
constexpr int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The dates this facility represents.
inline constexpr int64_t kMinYear = -262143;
inline constexpr int64_t kMaxYear = 262142;
bool date_in_range(const CivilDate& d);
// Whether the instant (Unix seconds) lies on a representable UTC date.
bool instant_in_range(int64_t unix);

// Local wall-clock time written as seconds since 1970-01-01 00:00:00 of the local calendar.
inline int64_t wall_seconds(const CivilDate& d, int64_t hour, int64_t minute, int64_t second = 0) {
  return days_from_civil(d) * 86400 + hour * 3600 + minute * 60 + second;
}

class LocalZone {
 public:
  virtual ~LocalZone() = default;
  // Offset of the wall clock from UTC in seconds at the instant; none when it cannot be told.
  virtual std::optional<int64_t> offset_at(int64_t unix) const = 0;
  // The instants (none, one, or two in time order) at which the wall clock shows `wall`
  // (see wall_seconds). Two when the clock is set back over it, none when it is skipped.
  virtual std::vector<int64_t> instants_of(int64_t wall) const = 0;
};

// The zone of the process (TZ and the system's zone files, through localtime_r).
class SystemZone final : public LocalZone {
 public:
  std::optional<int64_t> offset_at(int64_t unix) const override;
  std::vector<int64_t> instants_of(int64_t wall) const override;
};

// A zone with fixed rules: an offset, then changes of offset at given instants.
class FakeZone final : public LocalZone {
 public:
  explicit FakeZone(int64_t offset = 0) : base_(offset) {}
  // From `unix` on (inclusive) the offset is `offset`. Add in time order.
  void change_at(int64_t unix, int64_t offset) { changes_.emplace_back(unix, offset); }
  std::optional<int64_t> offset_at(int64_t unix) const override;
  std::vector<int64_t> instants_of(int64_t wall) const override;

 private:
  int64_t base_;
  std::vector<std::pair<int64_t, int64_t>> changes_;
};

// The zone in use: the system's unless a test installed another. Thread-safe.
const LocalZone& local_zone();
// Installs `z` (nullptr restores the system zone); the caller keeps it alive while installed.
void set_local_zone(const LocalZone* z);

class ScopedLocalZone {
 public:
  explicit ScopedLocalZone(const LocalZone& z) { set_local_zone(&z); }
  ~ScopedLocalZone() { set_local_zone(nullptr); }
  ScopedLocalZone(const ScopedLocalZone&) = delete;
  ScopedLocalZone& operator=(const ScopedLocalZone&) = delete;
};

}  // namespace hollin
