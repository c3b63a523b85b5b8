// The record kept about one ship, and the registry file's text form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace hollin {

struct ShipInfo {
  std::string name;
  std::string nickname;
  std::string azimuthName;
  std::string shipIcon;
  std::string pierPath;
  std::string url;
  std::string accessCode;
  std::string status;
  std::string binaryPath;
  std::optional<uint32_t> pid;
  std::optional<uint16_t> loopbackPort;
  std::optional<uint64_t> pierSizeBytes;
  std::string runtimeVersion;
  std::string zuseVersion;
  std::optional<std::string> nextRev;
  std::optional<std::string> connPort;
  std::optional<std::string> loomSize;

  bool operator==(const ShipInfo&) const = default;
};

// The most ships the registry holds, for the writer and the reader alike. The window shows a list
// of this many in a few seconds; five times as many took it most of a minute and 2 GB.
inline constexpr size_t kMaxShips = 2000;
// The reader's bound in JSON values: the array, and per record the object and its 17 fields.
inline constexpr size_t kRegistryMaxValues = 1 + 18 * kMaxShips;

// The registry file text: two-space pretty layout, all 17 keys in field order, no final line break.
std::string registry_to_pretty(const std::vector<ShipInfo>& ships);
// One record, or the list, compact (the bridge form).
std::string ship_to_compact(const ShipInfo& ship);
std::string ships_to_compact(const std::vector<ShipInfo>& ships);

// Strict reader of the registry file: one JSON array of records (object or array form), nothing
// but white space after it, no duplicate keys, required keys present, integers in range. Any
// failure fails the whole text, also one of more than kMaxShips records or kRegistryMaxValues values.
Result<std::vector<ShipInfo>> registry_from_text(std::string_view text);

}  // namespace hollin
