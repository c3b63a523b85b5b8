// The compiled-in configuration: identity, the one window, the self-update settings, the package
// information and the window icon, assembled once at start-up into the application context.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/assets.h"

namespace hollin::app {

// A semantic version (2.0.0): MAJOR.MINOR.PATCH, an optional pre-release after "-" and optional
// build metadata after "+".
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty for a release
  std::string build;             // kept for the text, ignored by the order
  std::string text() const;
};
// Precedence order: numbers first, then a pre-release before its release; pre-release
// identifiers compare numerically when both are numbers, numbers before words, a shorter list
// first when one is a prefix of the other. Build metadata does not count.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
inline bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }

// None unless `text` is a semantic version.
std::optional<SemVer> try_parse_semver(std::string_view text);
// Throws std::invalid_argument unless `text` is a semantic version.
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
