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
#include "state/memory_schedule.h"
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
inline std::string answer_json(const MemorySchedule& s) { return schedule_to_compact(s); }
inline std::string answer_json(const std::vector<MemorySchedule>& list) { return schedules_to_compact(list); }
inline std::string answer_json(const std::optional<MemorySchedule>& s) { return s ? schedule_to_compact(*s) : "null"; }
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

namespace detail {

template <class S>
inline constexpr bool kInjected =
    std::is_same_v<S, InjectApp> || std::is_same_v<S, InjectAppRef> || std::is_same_v<S, InjectState>;

// Calls Fn with the values in the order of `Order` (indices into the values read).
template <auto Fn, class Values, size_t... Order>
Answer call_with(Values& values, std::index_sequence<Order...>) {
  using R = decltype(Fn(*std::get<Order>(values)...));
  if constexpr (std::is_void_v<R>) {
    Fn(*std::get<Order>(values)...);
    return Answer::value_json("null");
  } else if constexpr (std::is_same_v<R, Status>) {
    Status s = Fn(*std::get<Order>(values)...);
    return s.ok() ? Answer::value_json("null") : Answer::error(s.error());
  } else if constexpr (IsResult<R>::value) {
    R r = Fn(*std::get<Order>(values)...);
    return r.ok() ? Answer::value_json(answer_json(r.value())) : Answer::error(r.error());
  } else {
    return Answer::value_json(answer_json(Fn(*std::get<Order>(values)...)));
  }
}

template <class... Specs>
constexpr size_t trailing_injected() {
  constexpr bool flags[] = {kInjected<Specs>..., false};
  size_t n = 0;
  for (size_t i = sizeof...(Specs); i > 0 && flags[i - 1]; --i) ++n;
  return n;
}

template <size_t K, size_t N, size_t... I>
constexpr auto rotate_back(std::index_sequence<I...>) {
  // The last N of K indices first, then the rest: (K-N, ..., K-1, 0, ..., K-N-1).
  return std::index_sequence<((I + K - N) % K)...>{};
}

template <class Order, auto Fn, class... Specs>
Handler make_handler(Specs... specs) {
  return [specs = std::make_tuple(specs...)](const Call& c) -> Answer {
    std::tuple<std::optional<typename Specs::type>...> values;
    std::string err;
    if (!read_in_order(c, specs, values, err, std::index_sequence_for<Specs...>{})) return Answer::error(std::move(err));
    return call_with<Fn>(values, Order{});
  };
}

}  // namespace detail

// bind<&op>(Text{"pierPath"}, App, State): reads the keys in the order listed (page arguments,
// then the injected values), stopping at the first failure, then calls op(values...) in that
// order and answers its outcome (void and Status answer null).
template <auto Fn, class... Specs>
Handler bind(Specs... specs) {
  return detail::make_handler<std::index_sequence_for<Specs...>, Fn>(specs...);
}

// The same for operations that take the injected values first: op(app, state, args...) with the
// row still listing them last, in reading order: bind_injected_first<&op>(Text{"pierPath"}, App, State).
template <auto Fn, class... Specs>
Handler bind_injected_first(Specs... specs) {
  constexpr size_t kCount = sizeof...(Specs);
  static_assert(kCount > 0, "use bind<> for operations without arguments");
  using Order = decltype(detail::rotate_back<kCount, detail::trailing_injected<Specs...>()>(
      std::make_index_sequence<kCount>{}));
  return detail::make_handler<Order, Fn>(specs...);
}

}  // namespace hollin::bridge
