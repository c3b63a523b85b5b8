/*
 * Turns the values of a page's JSON payload into typed arguments, or into the complete error text
 * that the page receives. The readers share one path: lookup finds the key, the reader checks the
 * JSON kind and range, and small helpers word the failure. Lookup has three outcomes that readers
 * must keep apart: an error, a null pointer for an absent key, and a pointer to the value. The
 * injected state takes no part in this, as it comes from the call itself and not from the payload.
 */
#include "bridge/args.h"

#include <limits>

namespace hollin::bridge {

namespace {

// The Record reader in the header builds this same text by itself, so a change of wording has to
// be made in both places.
std::string missing(const Call& c, std::string_view key) {
  return invalid_args(key, c.command,
                      "command " + std::string(c.command) + " missing required key " + std::string(key));
}

// For a value of the wrong JSON kind; value_error is for the right kind outside its range. A u8
// given "x" reads "invalid type: string "x", expected u8", and one given 256 reads "invalid value:
// integer `256`, expected u8".
std::string type_error(const Call& c, std::string_view key, const nlohmann::json& found, std::string_view expected) {
  return invalid_args(key, c.command, "invalid type: " + describe_json(found) + ", expected " + std::string(expected));
}

std::string value_error(const Call& c, std::string_view key, const nlohmann::json& found, std::string_view expected) {
  return invalid_args(key, c.command, "invalid value: " + describe_json(found) + ", expected " + std::string(expected));
}

// An unsigned integer of at most `max`, or the type/range failure.
Result<uint64_t> unsigned_in_range(const Call& c, std::string_view key, const nlohmann::json& v, uint64_t max,
                                   std::string_view expected) {
  // This test comes first because is_number_integer is also true for unsigned values, and reading
  // a large one as int64_t would garble it.
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > max) return Err(value_error(c, key, v, expected));
    return n;
  }
  if (v.is_number_integer()) {
    // A value built in code may hold a non-negative number as signed.
    int64_t n = v.get<int64_t>();
    // The sign is tested before the cast, since -1 would turn into the largest uint64_t.
    if (n < 0 || static_cast<uint64_t>(n) > max) return Err(value_error(c, key, v, expected));
    return static_cast<uint64_t>(n);
  }
  // Floats end here even when whole: 5.0 is a type error, not 5.
  return Err(type_error(c, key, v, expected));
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += detail;
  return out;
}

std::string describe_json(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
      // The replace handler puts a substitute character for invalid UTF-8, where the default
      // handler would throw while an error text is being built.
      return "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

Result<const nlohmann::json*> lookup(const Call& c, std::string_view key) {
  // A raw payload has no keys, so this fails for optional arguments too, instead of passing them
  // off as absent.
  if (c.raw_bytes)
    return Err(invalid_args(key, c.command,
                            "command " + std::string(c.command) + " expected a value for key " + std::string(key) +
                                " but the IPC call used a bytes payload"));
  if (c.payload == nullptr || !c.payload->is_object()) return static_cast<const nlohmann::json*>(nullptr);
  auto it = c.payload->find(key);
  if (it == c.payload->end()) return static_cast<const nlohmann::json*>(nullptr);
  // The pointer leads into the payload, so it is good only while the payload lives unchanged.
  return &*it;
}

Result<std::string> Text::read(const Call& c) const {
  auto found = lookup(c, key);
  if (!found.ok()) return std::move(found).take_error();
  // Only an absent key counts as missing; an explicit null goes on to the next test and fails as
  // "invalid type: null, expected a string".
  if (*found == nullptr) return Err(missing(c, key));
  if (!(*found)->is_string()) return Err(type_error(c, key, **found, "a string"));
  return (*found)->get<std::string>();
}

Result<std::optional<std::string>> OptText::read(const Call& c) const {
  auto found = lookup(c, key);
  if (!found.ok()) return std::move(found).take_error();
  // For optional arguments an absent key and an explicit null mean the same: no value.
  if (*found == nullptr || (*found)->is_null()) return std::optional<std::string>();
  if (!(*found)->is_string()) return Err(type_error(c, key, **found, "a string"));
  return std::optional<std::string>((*found)->get<std::string>());
}

Result<std::optional<bool>> OptBool::read(const Call& c) const {
  auto found = lookup(c, key);
  if (!found.ok()) return std::move(found).take_error();
  if (*found == nullptr || (*found)->is_null()) return std::optional<bool>();
  if (!(*found)->is_boolean()) return Err(type_error(c, key, **found, "a boolean"));
  return std::optional<bool>((*found)->get<bool>());
}

Result<std::optional<uint32_t>> OptU32::read(const Call& c) const {
  auto found = lookup(c, key);
  if (!found.ok()) return std::move(found).take_error();
  if (*found == nullptr || (*found)->is_null()) return std::optional<uint32_t>();
  auto n = unsigned_in_range(c, key, **found, std::numeric_limits<uint32_t>::max(), "u32");
  if (!n.ok()) return std::move(n).take_error();
  // The range check has already capped the number at the u32 maximum, so the cast loses nothing.
  return std::optional<uint32_t>(static_cast<uint32_t>(*n));
}

Result<std::vector<uint8_t>> Bytes::read(const Call& c) const {
  auto found = lookup(c, key);
  if (!found.ok()) return std::move(found).take_error();
  if (*found == nullptr) return Err(missing(c, key));
  const auto& v = **found;
  if (!v.is_array()) return Err(type_error(c, key, v, "a sequence"));
  std::vector<uint8_t> out;
  out.reserve(v.size());
  // The first bad element fails the whole argument, and the error names the key but not the
  // position. An empty array gives an empty vector.
  for (const auto& e : v) {
    auto n = unsigned_in_range(c, key, e, 255, "u8");
    if (!n.ok()) return std::move(n).take_error();
    out.push_back(static_cast<uint8_t>(*n));
  }
  return out;
}

// The result refers to the state without sharing ownership; the shared_ptr in the call keeps it
// alive while the operation runs.
Result<std::reference_wrapper<ShipState>> InjectState::read(const Call& c) const {
  if (!c.state)
    return Err("state not managed for field `state` on command `" + std::string(c.command) +
               "`. You must call `.manage()` before using this command");
  return std::ref(*c.state);
}

}  // namespace hollin::bridge
