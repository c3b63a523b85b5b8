// Turning an operation's outcome into the page's answer, and binding an operation to its argument
// list so that a command row fits on one line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/args.h"
#include "platform/result.h"
#include "state/ship_info.h"

namespace hollin::bridge {

// One answer to one invocation: the value's compact JSON text, or the error text as it is.
struct Answer {
  bool ok = true;
  std::string body;

  static Answer value_json(std::string json) { return {true, std::move(json)}; }
  static Answer error(std::string text) { return {false, std::move(text)}; }
  bool operator==(const Answer&) const = default;
};

// JSON text of an answer value. Records with a fixed key order bring their own writer; anything
// else goes through nlohmann (ordered_json keeps declared key order where a to_json exists).
inline std::string answer_json(const std::vector<ShipInfo>& ships) { return ships_to_compact(ships); }
inline std::string answer_json(const ShipInfo& ship) { return ship_to_compact(ship); }
inline std::string answer_json(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
inline std::string answer_json(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
template <class T>
std::string answer_json(const T& v) {
  nlohmann::ordered_json j = v;
  return answer_json(j);
}

// What every row runs: reads the arguments and calls the operation.
using Handler = std::function<Answer(const Call&)>;

namespace detail {

template <class Specs, class Values, size_t... I>
bool read_in_order(const Call& c, const Specs& specs, Values& out, std::string& err, std::index_sequence<I...>) {
  // && folds left to right and stops at the first failure, so later keys are never looked at.
  return ([&] {
    auto r = std::get<I>(specs).read(c);
    if (!r.ok()) {
      err = r.error();
      return false;
    }
    std::get<I>(out).emplace(std::move(r).value());
    return true;
  }() && ...);
}

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

}  // namespace detail

// bind<&op>(Text{"pierPath"}, App, State): read the keys in order, then call op with the values.
template <auto Fn, class... Specs>
Handler bind(Specs... specs) {
  return [specs = std::make_tuple(specs...)](const Call& c) -> Answer {
    std::tuple<std::optional<typename Specs::type>...> values;
    std::string err;
    if (!detail::read_in_order(c, specs, values, err, std::index_sequence_for<Specs...>{}))
      return Answer::error(std::move(err));
    return std::apply(
        [](auto&... v) -> Answer {
          using R = decltype(Fn(*v...));
          if constexpr (std::is_void_v<R>) {
            Fn(*v...);
            return Answer::value_json("null");
          } else if constexpr (std::is_same_v<R, Status>) {
            Status s = Fn(*v...);
            return s.ok() ? Answer::value_json("null") : Answer::error(s.error());
          } else if constexpr (detail::IsResult<R>::value) {
            R r = Fn(*v...);
            return r.ok() ? Answer::value_json(answer_json(r.value())) : Answer::error(r.error());
          } else {
            return Answer::value_json(answer_json(Fn(*v...)));
          }
        },
        values);
  };
}

}  // namespace hollin::bridge
