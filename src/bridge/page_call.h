// Reading one call of the page as the bridge script sends it: {"id":n,"cmd":"...","args":...}.
// Runs off the GTK main thread (a call can be large); thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hollin::bridge {

// A call is read only up to this size; no command needs more.
inline constexpr size_t kMaxPageCallBytes = 4u << 20;
// What the bridge script sends in place of a call above kMaxPageCallBytes: this mark and the
// call's first kOversizedCallHead characters (where its id and name stand), never the call itself.
inline constexpr char kOversizedCallMark = '#';
inline constexpr size_t kOversizedCallHead = 4096;

struct PageCall {
  std::optional<int64_t> id;  // none: the text named no call to answer
  std::string cmd;
  nlohmann::json args;
  // Set when the call cannot be served: the answer to give (the call is still answered, by id).
  std::optional<std::string> error;
};

// The call in `text`. A call above `max_bytes` (or the mark and head that stand for one), or one
// that is no valid JSON text (a string with a lone surrogate, say), still yields its id and name
// when they can be read from its start, with "invalid args for command `{cmd}`: the call is larger
// than {} bytes" or "...: the call could not be read as JSON text" as the error.
PageCall read_page_call(std::string_view text, size_t max_bytes = kMaxPageCallBytes);

}  // namespace hollin::bridge
