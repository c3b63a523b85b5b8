/*
 * Filters asset paths down to the SVG files and stores one ship's chosen icon. The listing depends
 * on its argument alone. The setter cleans and checks the text before it takes the ships lock,
 * changes the record under that lock, then saves and emits after releasing it.
 */
#include "commands/icons/ship_icons.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/unicode.h"

namespace hollin::commands {
namespace {

constexpr size_t kMaxIconScalars = 256;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text after the last '.' of the path's file name is "svg" in any ASCII case; a name whose
// only '.' leads it has no extension.
bool has_svg_extension(std::string_view path) {
  // Without a '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is the name.
  std::string_view name = path.substr(path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  return ext.size() == 3 && ascii_lower(ext[0]) == 's' && ascii_lower(ext[1]) == 'v' && ascii_lower(ext[2]) == 'g';
}

}  // namespace

std::vector<std::string> list_public_svg_icons(std::span<const std::string_view> asset_paths) {
  std::vector<std::string> out;
  for (std::string_view p : asset_paths)
    if (has_svg_extension(p)) out.emplace_back(p);
  std::sort(out.begin(), out.end());
  // std::unique drops only adjacent repeats, so the sort must come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Status set_ship_icon(const AppHandle& app, ShipState& state, const std::string& pier_path,
                     const std::string& ship_icon) {
  std::string trimmed(unicode::trim(unicode::lossy(ship_icon)));
  if (unicode::scalar_count(trimmed) > kMaxIconScalars) return Err("Ship icon path must be 256 characters or less");
  {
    auto ships = state.ships.lock();
    auto it = std::find_if(ships->begin(), ships->end(), [&](const ShipInfo& s) { return s.pierPath == pier_path; });
    if (it == ships->end()) return Err("No server found at that path");
    it->shipIcon = trimmed;
  }
  // A failed save returns here, so the event goes out only for a choice that was saved.
  HOLLIN_TRY(state.save());
  app->emit("ship-icon-updated", nlohmann::json{{"pier_path", pier_path}, {"ship_icon", trimmed}});
  return ok();
}

}  // namespace hollin::commands
