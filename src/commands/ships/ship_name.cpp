/*
 * Cleans the name out of a lens reply, tests single name syllables, and stores a changed name in
 * the ship list before saving and announcing it.
 */
#include "commands/ships/ship_name.h"

#include <nlohmann/json.hpp>

#include "platform/unicode.h"
#include "sigil/symbols.h"
#include "state/ship_state.h"
#include "commands/ships/ship_logs.h"

namespace hollin::commands {

void save_azimuth_name(const AppHandle& app, const std::string& pier_path, const std::string& name) {
  ShipState& state = app->state();
  {
    auto ships = state.ships.lock();
    ShipInfo* found = nullptr;
    for (auto& s : *ships) {
      if (s.pierPath == pier_path) {
        found = &s;
        break;
      }
    }
    // An unknown pier or an unchanged name stops here, so nothing is saved or announced.
    if (!found || found->azimuthName == name) return;
    found->azimuthName = name;
  }
  (void)state.save();
  emit_ship_log(app, pier_path, "[hollin] Azimuth name " + name);
  app->emit("ship-azimuth-name", nlohmann::json{{"azimuth_name", name}, {"pier_path", pier_path}});
}

bool is_patp_syllable(std::string_view s) {
  // The sigil table has one symbol for each syllable of the alphabet, and for nothing else.
  return s.size() == 3 && sigil::generated_symbol_elements(s).has_value();
}

std::optional<std::string> normalize_azimuth_name_response(std::string_view text) {
  std::string valid = unicode::lossy(text);
  // This view points into `valid`, which must outlive it.
  std::string_view t = unicode::trim(valid);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  std::string joined;
  for (size_t i = 0; i < t.size(); ++i) {
    // Drops the two characters backslash and n, not a real line break: "~zod\n" in its quotes
    // becomes ~zod. Other backslashes stay.
    if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == 'n') {
      ++i;
      continue;
    }
    joined.push_back(t[i]);
  }
  // Trimmed again, since blanks may have stood inside the quotes or beside a dropped escape.
  std::string name(unicode::trim(joined));
  if (name.empty() || name[0] != '~') return std::nullopt;
  if (name.find("syntax error") != std::string::npos || name.find("<html") != std::string::npos) return std::nullopt;
  return name;
}

}  // namespace hollin::commands
