// The ship's own name (@p) in its record: from the runtime's output and from the lens fetch.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"

namespace hollin::commands {

// Stores the name in the first record of the pier when it differs, saves, and announces it with
// ship-log and ship-azimuth-name. Thread-safe: the compare and the store happen under the ships
// lock, so concurrent callers with one name report it once.
void save_azimuth_name(const AppHandle& app, const std::string& pier_path, const std::string& name);

// One syllable of the @p alphabet, such as "zod" or "sam": three lower-case letters.
bool is_patp_syllable(std::string_view s);

// Cleans a lens reply down to a name such as "~zod": trimmed, outer quotes and escaped line breaks
// gone; none unless it starts with "~" and is no error page.
std::optional<std::string> normalize_azimuth_name_response(std::string_view text);

}  // namespace hollin::commands
