// JSON text of strings, written straight into a buffer: what the event payloads of every log line
// are made of, so that a line costs a copy rather than a JSON value built and dumped.
#pragma once

#include <string>
#include <string_view>

namespace hollin {

// Appends `text` as a JSON string, exactly as nlohmann::json's dump writes it with the replace
// error handler and no ASCII escaping: '"', '\\' and the control characters escaped, everything
// else as it is, and invalid UTF-8 as U+FFFD.
void append_json_string(std::string& out, std::string_view text);

}  // namespace hollin
