#include "app/config.h"

#include <cmath>
#include <stdexcept>

#ifndef HOLLIN_UPDATE_ENDPOINT_HOST
#define HOLLIN_UPDATE_ENDPOINT_HOST "https://updates.invalid"
#endif
#ifndef HOLLIN_UPDATER_PUBKEY
#define HOLLIN_UPDATER_PUBKEY ""
#endif

namespace hollin::app {

std::string SemVer::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

SemVer parse_semver(const std::string& text) {
  SemVer v;
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == start || (i - start > 1 && text[start] == '0')) throw std::invalid_argument("invalid version " + text);
    *parts[k] = std::stoull(text.substr(start, i - start));
    if (k < 2) {
      if (i >= text.size() || text[i] != '.') throw std::invalid_argument("invalid version " + text);
      ++i;
    }
  }
  if (i != text.size()) throw std::invalid_argument("invalid version " + text);
  return v;
}

namespace {

// The window icon: a filled disc with a lighter ring, drawn once.
std::vector<uint8_t> draw_icon() {
  std::vector<uint8_t> px(kIconSize * kIconSize * 4, 0);
  const double c = (kIconSize - 1) / 2.0;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      double d = std::hypot(x - c, y - c);
      uint8_t* p = &px[(y * kIconSize + x) * 4];
      if (d > 15.5) continue;
      bool ring = d > 11.0 && d < 13.5;
      p[0] = ring ? 0xE8 : 0x1F;
      p[1] = ring ? 0xF1 : 0x5F;
      p[2] = ring ? 0xF2 : 0x6B;
      p[3] = d > 15.0 ? 0x80 : 0xFF;
    }
  }
  return px;
}

}  // namespace

std::shared_ptr<const AppContext> build_context(const bridge::AssetTable* assets) {
  auto ctx = std::make_shared<AppContext>();
  ctx->product_name = "Hollin";
  ctx->version = "0.1.6";
  ctx->identifier = "com.velmorstone.hollin";
  ctx->window = WindowSettings{};
  ctx->frontend_dist = "../dist";
  ctx->dev_url = "http://localhost:1420/";
  ctx->bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                       "icons/icon.ico"};
  ctx->plugins = {{"updater",
                   {{"endpoints", {std::string(HOLLIN_UPDATE_ENDPOINT_HOST) + "/updates/{{target}}-{{arch}}/latest.json"}},
                    {"pubkey", HOLLIN_UPDATER_PUBKEY}}}};
  ctx->package = PackageInfo{"Hollin", parse_semver("0.1.6"), "you", "A Personal Server App for you PC", "hollin"};
  ctx->assets = assets;
  ctx->icon_rgba = draw_icon();
  return ctx;
}

}  // namespace hollin::app
