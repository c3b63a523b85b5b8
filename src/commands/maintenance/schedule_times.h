// Schedule times: the start-time text and when a schedule is next due, in local wall-clock time.
// Pure apart from reading the clock (platform/clock.h) and the zone (platform/local_time.h);
// callable from any thread, also under the schedules lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/local_time.h"

namespace hollin::commands {

struct StartTime {
  uint32_t hour = 3;
  uint32_t minute = 0;
  bool operator==(const StartTime&) const = default;
};

inline constexpr const char* kDefaultStartTime = "03:00";

// "H:M": exactly one ":", each side an optional "+" and decimal digits (u32), hour <= 23,
// minute <= 59. Nothing is trimmed.
std::optional<StartTime> parse_start_time(std::string_view text);
// "HH:MM".
std::string canonical_start_time(StartTime t);
// The canonical form of the text, when it parses.
std::optional<std::string> canonical_start_time(std::string_view text);

// The local hour and minute of the instant, as "HH:MM"; none outside the calendar's range.
std::optional<std::string> start_time_from_timestamp(int64_t unix);

// When a schedule is next due: none when disabled; otherwise the start time on the local date of
// the last run plus the interval, or, never run, the next occurrence of the start time from now
// (a start time on the current second counts as not yet passed).
std::optional<int64_t> compute_next_run_at(std::optional<int64_t> last_run_at, uint32_t interval_days, bool enabled,
                                           std::string_view start_time);

// The local date-time to an instant: minute steps over a skipped hour (up to 120), the later of
// two instants when the clock is set back.
std::optional<int64_t> resolve_local_timestamp(const CivilDate& date, uint32_t hour, uint32_t minute);

// 90 to 120 s after `now`, spread by a hash of the pier, the op and the time.
int64_t compute_busy_retry_at(int64_t now, std::string_view pier_path, std::string_view op);

}  // namespace hollin::commands
