// One maintenance schedule: an operation on one pier every so many days at a local time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace hollin
