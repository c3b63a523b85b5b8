// The compiled-in configuration: identity, the one window, the self-update settings, the package
// information and the window icon, assembled once at start-up into the application context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/assets.h"

namespace hollin::app {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string text() const;
};
// Throws std::invalid_argument unless `text` is MAJOR.MINOR.PATCH.
SemVer parse_semver(const std::string& text);

enum class Theme { Light, Dark };

struct WindowSettings {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Hollin";
  double width = 800.0;
  double height = 600.0;
  bool resizable = true;
  bool decorations = true;
  Theme theme = Theme::Light;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  // identity
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowSettings window;
  // build and bundle sections
  std::string frontend_dist;
  std::string dev_url;
  std::vector<std::string> bundle_icons;
  // component settings: {"updater": {"endpoints": [...], "pubkey": "..."}}
  nlohmann::json plugins;
  PackageInfo package;
  const bridge::AssetTable* assets = nullptr;
  // 32 x 32, RGBA, rows from the top
  std::vector<uint8_t> icon_rgba;
};

inline constexpr int kIconSize = 32;

// Builds the context from the constants and the asset source. Throws when a constant does not
// parse (which ends start-up with the context failure).
std::shared_ptr<const AppContext> build_context(const bridge::AssetTable* assets);

}  // namespace hollin::app
