// Reading a command's arguments from the page's JSON object, by camelCase key, with the error texts
// the page relies on. Each reader yields the value or the whole answer text of the failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app.h"
#include "platform/result.h"
#include "state/ship_state.h"

namespace hollin::bridge {

// Everything a command row can draw on: the invocation and the two injected values.
struct Call {
  std::string_view command;
  const nlohmann::json* payload = nullptr;  // null or not an object: no keys
  bool raw_bytes = false;                   // the page sent a raw byte payload
  AppHandle app;
  std::shared_ptr<ShipState> state;  // null when no state is managed
};

// "invalid args `{key}` for command `{command}`: {detail}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);

// How the JSON reader names a value it found: "string \"x\"", "integer `5`", "boolean `true`", ...
std::string describe_json(const nlohmann::json& v);

// The value under `key`, or nullptr when the payload has no such key. Fails with the answer text
// for a raw byte payload.
Result<const nlohmann::json*> lookup(const Call& c, std::string_view key);

// Argument kinds. Each has `type` and `read(call)`; rows list them in the operation's parameter
// order and the dispatcher reads them one after the other, stopping at the first failure.
struct Text {
  std::string_view key;
  using type = std::string;
  Result<type> read(const Call& c) const;
};
struct OptText {
  std::string_view key;
  using type = std::optional<std::string>;
  Result<type> read(const Call& c) const;
};
struct OptBool {
  std::string_view key;
  using type = std::optional<bool>;
  Result<type> read(const Call& c) const;
};
struct OptU32 {
  std::string_view key;
  using type = std::optional<uint32_t>;
  Result<type> read(const Call& c) const;
};
struct Bytes {
  std::string_view key;
  using type = std::vector<uint8_t>;
  Result<type> read(const Call& c) const;
};

// A record argument read by its own reader, which gives the detail text on failure.
template <class T>
struct Record {
  std::string_view key;
  Result<T> (*reader)(const nlohmann::json&);
  using type = T;
  Result<type> read(const Call& c) const {
    auto found = lookup(c, key);
    if (!found.ok()) return std::move(found).take_error();
    if (*found == nullptr)
      return Err(invalid_args(key, c.command, "command " + std::string(c.command) + " missing required key " +
                                                   std::string(key)));
    auto r = reader(**found);
    if (!r.ok()) return Err(invalid_args(key, c.command, r.error()));
    return r;
  }
};

// The injected application handle.
struct InjectApp {
  using type = AppHandle;
  Result<type> read(const Call& c) const { return c.app; }
};
// The injected application handle, for operations that take `const App&`.
struct InjectAppRef {
  using type = std::reference_wrapper<hollin::App>;
  Result<type> read(const Call& c) const { return std::ref(*c.app); }
};
// The injected managed ShipState.
struct InjectState {
  using type = std::reference_wrapper<ShipState>;
  Result<type> read(const Call& c) const;
};

inline constexpr InjectApp App{};
inline constexpr InjectAppRef AppRef{};
inline constexpr InjectState State{};

}  // namespace hollin::bridge
