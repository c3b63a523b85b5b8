// The icon picker's commands: which pictures there are, and the stored choice of one ship.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/result.h"
#include "state/ship_state.h"

namespace hollin::commands {

// The paths among `asset_paths` whose file name has the extension "svg" in any ASCII case,
// sorted byte-wise, without duplicates. The caller passes the web paths of the page's own
// files, so every picture listed is one the page can load. Walks no folders.
std::vector<std::string> list_public_svg_icons(std::span<const std::string_view> asset_paths);

// Stores the trimmed icon path (at most 256 Unicode scalars; blanks store "", the sigil) in the
// first record whose pier path equals `pier_path` byte for byte, saves the registry and announces
// it with ship-icon-updated. The text is not checked against the listing: records may hold any.
[[nodiscard]] Status set_ship_icon(const AppHandle& app, ShipState& state, const std::string& pier_path,
                                   const std::string& ship_icon);

}  // namespace hollin::commands
