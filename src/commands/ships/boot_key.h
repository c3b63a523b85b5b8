// Booting a new ship from its key file: the ship's name comes from the file's name, the runtime is
// `urbit` beside the new pier, and the key reaches the runtime only through an anonymous memory
// file that no other process inherits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/result.h"
#include "state/ship_state.h"

namespace hollin::commands {

// The key file's stem without its leading "~"s and without a final "-<digits>" (or a final "-").
// "Could not determine ship name from key filename" when the path has no usable stem.
[[nodiscard]] Result<std::string> ship_name_from_key_file(std::string_view key_file_path);

// Starts the runtime to create pierDir/<ship name> from the key. The key's text is never put on a
// command line (where every local user could read it) nor on disk: the trimmed key goes to a memory
// file (memfd) that only the runtime child inherits, passed as "-k /dev/fd/<n>"; it is gone with the
// runtime, however the program ends. Returns once the runtime and its three I/O threads run.
// Thread-safe.
[[nodiscard]] Status boot_key(const AppHandle& app, ShipState& state, const std::string& key_file_path,
                              const std::string& pier_dir, const std::optional<std::string>& loom_size);

}  // namespace hollin::commands
