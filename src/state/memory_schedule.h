// One maintenance schedule: an operation on one pier every so many days at a local time, with its
// JSON forms (compact for the bridge, pretty for the schedules file) and its strict readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "state/ship_info.h"

namespace hollin {

struct MemorySchedule {
  std::string pierPath;
  std::string op;
  uint32_t intervalDays = 1;
  bool enabled = true;
  std::string startTime;
  std::optional<int64_t> lastRunAt;
  std::optional<int64_t> nextRunAt;
  std::optional<std::string> lastStatus;
  std::optional<std::string> lastError;
  bool running = false;

  bool operator==(const MemorySchedule&) const = default;
};

// The most schedules the schedules file holds, for the writer and the reader alike: one per
// operation for each ship the registry can hold.
inline constexpr size_t kMaxSchedules = 4 * kMaxShips;
// The reader's bound in JSON values: the array, and per schedule the object and its ten fields.
inline constexpr size_t kSchedulesMaxValues = 1 + 11 * kMaxSchedules;

// The op lower-cased with full Unicode mapping (nothing trimmed), when that is one of "pack",
// "meld", "roll", "chop"; none otherwise.
std::optional<std::string> normalize_op(std::string_view op);

// Bridge form: all ten keys in field order, absent values as null, no white space.
std::string schedule_to_compact(const MemorySchedule& s);
std::string schedules_to_compact(const std::vector<MemorySchedule>& list);
nlohmann::ordered_json schedule_to_json(const MemorySchedule& s);

// The schedules file text: a two-space pretty array ("[]" when empty), no final line break.
std::string schedules_to_pretty(const std::vector<MemorySchedule>& list);

// Reads one schedule from its object form or its array form. Errors read like
// "missing field `op`", "duplicate field `op`", "invalid type: string \"x\", expected u32",
// "invalid length 3, expected struct MemorySchedule with 10 elements".
// From text, repeated keys are seen; from an already parsed value they are already gone.
Result<MemorySchedule> schedule_from_json_text(std::string_view text);
Result<MemorySchedule> schedule_from_json(const nlohmann::json& value);
Result<MemorySchedule> schedule_from_json(const nlohmann::ordered_json& value);

// The schedules file: exactly one JSON array (white space around it allowed) whose every element
// reads as a schedule. Any failure fails the whole text, also one of more than kMaxSchedules
// schedules or kSchedulesMaxValues values.
Result<std::vector<MemorySchedule>> schedules_from_file_text(std::string_view text);

}  // namespace hollin
