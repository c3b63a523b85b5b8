/*
 * Parses, prints and orders semantic versions, and assembles the application context from
 * compiled-in constants. The parser refuses numbers with leading zeros, and the ordering relies on
 * that when it compares digit strings by length. build_context puts its own version constant
 * through the same parser, so a malformed one throws before any context is handed out.
 */
#include "app/config.h"

#include <cmath>
#include <stdexcept>
#include <tuple>

#ifndef HOLLIN_UPDATE_ENDPOINT_HOST
// A build may define its own value. It carries the scheme and no trailing slash, because
// build_context appends "/updates/..." directly.
#define HOLLIN_UPDATE_ENDPOINT_HOST "https://updates.invalid"
#endif
#ifndef HOLLIN_UPDATER_PUBKEY
#define HOLLIN_UPDATER_PUBKEY ""
#endif

namespace hollin::app {

std::string SemVer::text() const {
  std::string t = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (size_t i = 0; i < pre.size(); ++i) t += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) t += "+" + build;
  return t;
}

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-].
std::optional<std::vector<std::string>> identifiers(std::string_view s) {
  std::vector<std::string> out;
  // Each pass takes the text up to the next dot. Empty input, "a..b" and a trailing dot all yield
  // an empty identifier and are refused.
  for (;;) {
    size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Numbers without leading zeros compare by length, then digit by digit, whatever their size.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  // "10" is longer than "9" and so greater, where a plain text comparison would put it first.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // The sizes are swapped on purpose: for 1.0.0 against 1.0.0-rc.1 this compares 2 with 0, which
  // makes the release greater. Two releases compare 0 with 0 and are equal.
  if (a.pre.empty() || b.pre.empty()) return b.pre.size() <=> a.pre.size();  // a release is newer
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string &x = a.pre[i], &y = b.pre[i];
    bool nx = is_digits(x), ny = is_digits(y);
    std::strong_ordering c = nx && ny ? compare_numbers(x, y)
                             : nx     ? std::strong_ordering::less
                             : ny     ? std::strong_ordering::greater
                                      : x.compare(y) <=> 0;
    if (c != 0) return c;
  }
  return a.pre.size() <=> b.pre.size();
}

std::optional<SemVer> try_parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // Build metadata is cut off before the dash is looked for, since it may hold dashes itself:
  // "1.0.0+a-b" has no pre-release. Leading zeros are allowed in it, unlike in the pre-release.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    if (!identifiers(rest.substr(plus + 1))) return std::nullopt;
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(rest.substr(dash + 1));
    if (!pre) return std::nullopt;
    for (const auto& id : *pre)
      if (is_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    v.pre = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int k = 0; k < 3; ++k) {
    size_t dot = k < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view n = rest.substr(0, dot);
    // At most 19 digits always fits in 64 bits.
    if (!is_digits(n) || (n.size() > 1 && n[0] == '0') || n.size() > 19) return std::nullopt;
    *parts[k] = std::stoull(std::string(n));
    rest.remove_prefix(k < 2 ? dot + 1 : dot);
  }
  return v;
}

SemVer parse_semver(const std::string& text) {
  auto v = try_parse_semver(text);
  if (!v) throw std::invalid_argument("invalid version " + text);
  return *std::move(v);
}

namespace {

// The window icon: a filled disc with a lighter ring, drawn once.
std::vector<uint8_t> draw_icon() {
  std::vector<uint8_t> px(kIconSize * kIconSize * 4, 0);
  // The centre is 15.5, between the two middle pixels, which keeps the disc symmetric. Pixels
  // beyond the radius keep the zero fill and stay transparent.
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
      // The outermost half pixel is about half opaque, which softens the edge.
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
  // The {{target}} and {{arch}} placeholders are stored literally; nothing here fills them in.
  ctx->plugins = {{"updater",
                   {{"endpoints", {std::string(HOLLIN_UPDATE_ENDPOINT_HOST) + "/updates/{{target}}-{{arch}}/latest.json"}},
                    {"pubkey", HOLLIN_UPDATER_PUBKEY}}}};
  ctx->package = PackageInfo{"Hollin", parse_semver("0.1.6"), "you", "A Personal Server App for you PC", "hollin"};
  // The context only borrows the table, so the table must outlive it.
  ctx->assets = assets;
  ctx->icon_rgba = draw_icon();
  return ctx;
}

}  // namespace hollin::app
