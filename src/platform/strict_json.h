// A JSON reader that refuses what the plain parser would silently accept: a key repeated inside
// one object. Integer and fractional numbers keep their kinds, so callers can refuse a fraction
// where an integer belongs.
//
// Every reader of outside JSON (data files, the update feed) is bounded in the same two ways: how
// deep arrays and objects nest, and how many values a text may hold. A text past either bound is
// refused as soon as the reader meets it, before anything more is built; what a reader holds is
// then a bounded number of values, whatever the size of the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace hollin {

struct JsonLimits {
  size_t max_depth = 128;  // arrays and objects open at once
  // Every value counts once: strings, numbers, literals, arrays and objects alike (keys do not).
  size_t max_values = 250'000;
};

// The counts of one read, for a SAX reader that builds its own tree.
class JsonBudget {
 public:
  explicit JsonBudget(JsonLimits limits) : limits_(limits) {}
  // One more value; false (with the reason in *error) past the budget.
  bool value(std::string* error);
  // An array or object begins (it is a value too); false past the depth or the budget.
  bool open(std::string* error);
  void close() { --depth_; }

 private:
  JsonLimits limits_;
  size_t depth_ = 0;
  size_t values_ = 0;
};

// The value, or "duplicate field `{key}`", or "recursion limit exceeded", or
// "too many values (more than {n})", or the parser's own message. The text must be exactly one
// value with nothing but white space around it. Repeated keys are found in linear time.
Result<nlohmann::ordered_json> parse_strict_json(std::string_view text, JsonLimits limits = {});

}  // namespace hollin
