// Small number readers shared by the file formats.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hollin {

// ASCII decimal digits with an optional leading "+", at most 4294967295; anything else is none.
std::optional<uint32_t> parse_plus_u32(std::string_view t);
// The same without the "+": plain decimal digits only.
std::optional<uint32_t> parse_u32(std::string_view t);

// "512 MiB", "1 GiB", or "{n} bytes": a cap as the error texts give it.
std::string size_cap_text(uint64_t bytes);

}  // namespace hollin
