// Small number readers shared by the file formats.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace hollin {

// ASCII decimal digits with an optional leading "+", at most 4294967295; anything else is none.
std::optional<uint32_t> parse_plus_u32(std::string_view t);

}  // namespace hollin
