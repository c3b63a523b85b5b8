// Errors travel as values: a Result holds either a value or the error text meant for the user.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace hollin {

// The error side of a Result: a text, ready to show.
struct Err {
  std::string text;
  explicit Err(std::string t) : text(std::move(t)) {}
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Err err) : v_(std::in_place_index<1>, std::move(err.text)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { assert(!ok()); return std::get<1>(v_); }
  Err take_error() && { return Err(std::get<1>(std::move(v_))); }

  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err err) : err_(std::move(err.text)) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { assert(!ok()); return *err_; }
  Err take_error() && { return Err(std::move(*err_)); }

 private:
  std::optional<std::string> err_;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace hollin

// Propagates the error of an expression that yields a Result; usable in functions returning any Result.
#define HOLLIN_TRY(expr)                                   \
  do {                                                     \
    auto&& hollin_try_r_ = (expr);                         \
    if (!hollin_try_r_.ok())                               \
      return ::hollin::Err(hollin_try_r_.error());         \
  } while (0)
