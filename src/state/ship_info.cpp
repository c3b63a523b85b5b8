/*
 * Turns ship records into JSON text and back. Writing builds one ordered object per record and
 * dumps it either indented or on a single line. Reading checks the encoding, parses within limits,
 * then converts each array element, passing every value by field index to a reader for its type.
 * That index ties the key table, the field switch and the array form together, so all three must
 * keep the same order. The first error ends the read and no partial list is returned.
 */
#include "state/ship_info.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "platform/strict_json.h"
#include "platform/unicode.h"

namespace hollin {
namespace {

using ojson = nlohmann::ordered_json;

// An absent value becomes null, so its key is still written.
template <class T>
ojson opt(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

ojson to_json(const ShipInfo& s) {
  ojson o = ojson::object();
  o["name"] = s.name;
  o["nickname"] = s.nickname;
  o["azimuthName"] = s.azimuthName;
  o["shipIcon"] = s.shipIcon;
  o["pierPath"] = s.pierPath;
  o["url"] = s.url;
  o["accessCode"] = s.accessCode;
  o["status"] = s.status;
  o["binaryPath"] = s.binaryPath;
  o["pid"] = opt(s.pid);
  o["loopbackPort"] = opt(s.loopbackPort);
  o["pierSizeBytes"] = opt(s.pierSizeBytes);
  o["runtimeVersion"] = s.runtimeVersion;
  o["zuseVersion"] = s.zuseVersion;
  o["nextRev"] = opt(s.nextRev);
  o["connPort"] = opt(s.connPort);
  o["loomSize"] = opt(s.loomSize);
  return o;
}

// An indent of -1 gives one line without white space. Invalid UTF-8 in a field is written as the
// replacement character; the library's default handler would throw instead.
std::string dump(const ojson& j, int indent) {
  return j.dump(indent, ' ', false, ojson::error_handler_t::replace);
}

// A key's position is its case in read_field and its place in the array form. Reordering also
// affects kRequiredInArray and the required indices in read_record.
constexpr const char* kKeys[17] = {"name",           "nickname",      "azimuthName", "shipIcon", "pierPath",
                                   "url",            "accessCode",    "status",      "binaryPath", "pid",
                                   "loopbackPort",   "pierSizeBytes", "runtimeVersion", "zuseVersion",
                                   "nextRev",        "connPort",      "loomSize"};
// Covers name through pid: the array form needs a pid element, though it may be null.
constexpr int kRequiredInArray = 10;

Status read_text(const ojson& v, std::string& out) {
  if (!v.is_string()) return Err("invalid type: expected a string");
  out = v.get<std::string>();
  return ok();
}

template <class T>
Status read_uint(const ojson& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return ok();
  }
  uint64_t n;
  if (v.is_number_unsigned()) {
    n = v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    int64_t s = v.get<int64_t>();
    // Must precede the cast: -1 would become 18446744073709551615, which fits the 64-bit
    // pierSizeBytes and would pass the range test below.
    if (s < 0) return Err("invalid value: integer out of range");
    n = static_cast<uint64_t>(s);
  } else {
    return Err("invalid type: expected an integer");
  }
  // For the 16-bit loopbackPort 65535 passes and 65536 is refused; the cast alone would turn it
  // into 0.
  if (n > std::numeric_limits<T>::max()) return Err("invalid value: integer out of range");
  out = static_cast<T>(n);
  return ok();
}

Status read_opt_text(const ojson& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return ok();
  }
  std::string s;
  HOLLIN_TRY(read_text(v, s));
  out = std::move(s);
  return ok();
}

Status read_field(ShipInfo& s, int idx, const ojson& v) {
  switch (idx) {
    case 0: return read_text(v, s.name);
    case 1: return read_text(v, s.nickname);
    case 2: return read_text(v, s.azimuthName);
    case 3: return read_text(v, s.shipIcon);
    case 4: return read_text(v, s.pierPath);
    case 5: return read_text(v, s.url);
    case 6: return read_text(v, s.accessCode);
    case 7: return read_text(v, s.status);
    case 8: return read_text(v, s.binaryPath);
    case 9: return read_uint(v, s.pid);
    case 10: return read_uint(v, s.loopbackPort);
    case 11: return read_uint(v, s.pierSizeBytes);
    case 12: return read_text(v, s.runtimeVersion);
    case 13: return read_text(v, s.zuseVersion);
    case 14: return read_opt_text(v, s.nextRev);
    case 15: return read_opt_text(v, s.connPort);
    case 16: return read_opt_text(v, s.loomSize);
  }
  return Err("unknown field");
}

// Fields not given keep their defaults. Unknown object keys are skipped, while an array of more
// than 17 elements is refused.
Result<ShipInfo> read_record(const ojson& v) {
  ShipInfo s;
  if (v.is_array()) {
    if (v.size() < kRequiredInArray) return Err("invalid length " + std::to_string(v.size()));
    if (v.size() > 17) return Err("trailing characters");
    for (size_t i = 0; i < v.size(); ++i) HOLLIN_TRY(read_field(s, static_cast<int>(i), v[i]));
    return s;
  }
  if (!v.is_object()) return Err("invalid type: expected struct ShipInfo");
  bool seen[17] = {};
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (int i = 0; i < 17; ++i) {
      if (it.key() == kKeys[i]) {
        seen[i] = true;
        HOLLIN_TRY(read_field(s, i, it.value()));
        break;
      }
    }
  }
  // Unlike the array form, an object may omit pid, nickname, azimuthName and shipIcon. The lowest
  // missing index is reported, so an empty object names `name`.
  for (int i : {0, 4, 5, 6, 7, 8})
    if (!seen[i]) return Err(std::string("missing field `") + kKeys[i] + "`");
  return s;
}

}  // namespace

std::string registry_to_pretty(const std::vector<ShipInfo>& ships) {
  ojson arr = ojson::array();
  for (const auto& s : ships) arr.push_back(to_json(s));
  return dump(arr, 2);
}

std::string ship_to_compact(const ShipInfo& ship) { return dump(to_json(ship), -1); }

std::string ships_to_compact(const std::vector<ShipInfo>& ships) {
  ojson arr = ojson::array();
  for (const auto& s : ships) arr.push_back(to_json(s));
  return dump(arr, -1);
}

Result<std::vector<ShipInfo>> registry_from_text(std::string_view text) {
  if (!unicode::is_valid_utf8(text)) return Err("stream did not contain valid UTF-8");
  auto parsed = parse_strict_json(text, JsonLimits{128, kRegistryMaxValues});
  if (!parsed) return std::move(parsed).take_error();
  const ojson& root = parsed.value();
  if (!root.is_array()) return Err("invalid type: expected a sequence");
  // The value limit alone does not bound the ships: ten-element array records take 11 values each,
  // so 36001 values would admit 3272 of them.
  if (root.size() > kMaxShips) return Err("more than " + std::to_string(kMaxShips) + " ships");
  std::vector<ShipInfo> out;
  out.reserve(root.size());
  for (const auto& el : root) {
    auto rec = read_record(el);
    if (!rec) return std::move(rec).take_error();
    out.push_back(std::move(rec.value()));
  }
  return out;
}

}  // namespace hollin
