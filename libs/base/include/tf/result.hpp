#pragma once
// Errors as values: a Result holds either a value or an error, never both.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace tf {

template <class E>
struct Err {
  E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <class U>
  requires std::is_constructible_v<E, U> Result(Err<U> e)
      : data_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(data_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(data_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(data_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(data_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(data_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(data_));
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> data_;
};

// A unit value for results that carry nothing on success.
struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class E>
using Status = Result<Unit, E>;

}  // namespace tf

// Propagation for functions that return a Result or a Status, in plain if/else (no statement
// expressions), so they compile under -Wpedantic. The failed result's error is handed to the
// enclosing function's return as tf::err(error); the enclosing error type must be constructible
// from it. The expression is evaluated once. TF_RETURN_IF_ERROR is one statement and may stand as
// an unbraced if's body; TF_ASSIGN_OR_RETURN is a declaration, a check and an assignment, so it
// stands only where a declaration may.
//
//   TF_RETURN_IF_ERROR(store.set(key, value));
//   TF_ASSIGN_OR_RETURN(const auto object, read_object());
//   TF_ASSIGN_OR_RETURN(settings.host, parse_host(text));
//
// TF_ASSIGN_OR_RETURN declares a hidden local named after its line, so two on one line do not
// compile; the expression may hold commas.
#define TF_RETURN_IF_ERROR(...)                                             \
  if (auto&& tf_result_checked_ = (__VA_ARGS__); tf_result_checked_.ok()) { \
  } else return ::tf::err(std::forward<decltype(tf_result_checked_)>(tf_result_checked_).error())

#define TF_RESULT_CONCAT_INNER_(a, b) a##b
#define TF_RESULT_CONCAT_(a, b) TF_RESULT_CONCAT_INNER_(a, b)
#define TF_ASSIGN_OR_RETURN(lhs, ...) \
  TF_ASSIGN_OR_RETURN_IMPL_(TF_RESULT_CONCAT_(tf_result_assigned_, __LINE__), lhs, __VA_ARGS__)
#define TF_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, ...)   \
  auto tmp = (__VA_ARGS__);                        \
  if (tmp.ok()) {                                  \
  } else return ::tf::err(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
