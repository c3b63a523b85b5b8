/*
 * Reads strict 32-bit decimals and words byte caps for error texts.
 */
#include "platform/numbers.h"

namespace hollin {

std::optional<uint32_t> parse_plus_u32(std::string_view t) {
  // Drops one sign only: "+" alone and "++5" both end as none.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  return parse_u32(t);
}

std::optional<uint32_t> parse_u32(std::string_view t) {
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so v stays far from overflowing 64 bits.
    if (v > 0xffffffffULL) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::string size_cap_text(uint64_t bytes) {
  // Units need exact multiples: 1.5 GiB comes out as "1536 MiB".
  if (bytes >= (1ull << 30) && bytes % (1ull << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace hollin
