// Booting a pier that is already on disk, and the two steps the key-file boot shares with it: the
// resource copy and finding (or downloading) the runtime beside the pier.
#pragma once

#include <optional>
#include <string>

#include "platform/app.h"
#include "platform/result.h"
#include "state/ship_state.h"

namespace hollin::commands {

// Copies `click` and `nounprep` into target_dir, replacing files of those names, taking each from
// the program's resource folder (`<resource_dir>/resources/`) or else from `resources/` of the
// working directory. A copy that fails is ignored.
void copy_resources(const AppHandle& app, const std::string& target_dir);

// "<folder>/urbit" when it is there; otherwise downloads and unpacks it there, with a `ship-log`
// line before and after. "Failed to download urbit binary: HTTP {}", the client's or the
// unpacker's text on failure.
[[nodiscard]] Result<std::string> find_or_download_binary(const AppHandle& app, const std::string& folder,
                                                          const std::string& pier_path);

// Starts the runtime on an existing pier (its own `.run` when it has one, else `urbit` of the
// pier's parent folder, named with the pier path) and records the run. A path that holds no pier
// (pier_is_there) is answered "Pier not found at {}" before anything is copied or started.
[[nodiscard]] Status boot_existing(const AppHandle& app, ShipState& state, const std::string& pier_path,
                                   const std::optional<std::string>& loom_size);

}  // namespace hollin::commands
