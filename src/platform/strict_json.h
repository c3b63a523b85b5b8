// A JSON reader that refuses what the plain parser would silently accept: a key repeated inside
// one object. Integer and fractional numbers keep their kinds, so callers can refuse a fraction
// where an integer belongs.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace hollin {

// The value, or "duplicate field `{key}`", or the parser's own message. The text must be exactly
// one value with nothing but white space around it.
Result<nlohmann::ordered_json> parse_strict_json(std::string_view text);

}  // namespace hollin
