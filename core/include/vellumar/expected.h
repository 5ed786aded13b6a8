// Expected<T, E>: a value or an error, for code that reports failures as values.
// g++ 12 ships no std::expected, so this is the small subset the engine needs.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace vellumar {

template <typename E>
struct Unexpected {
  E error;
};

template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <typename T, typename E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  Expected(const T& v) : v_(std::in_place_index<0>, v) {}  // NOLINT: implicit by design
  Expected(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT
  template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Expected> && !std::is_same_v<std::decay_t<U>, E>)
  Expected(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}  // NOLINT
  template <typename G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}  // NOLINT
  Expected(const E& e)
    requires(!std::is_same_v<T, E>)
      : v_(std::in_place_index<1>, e) {}  // NOLINT
  Expected(E&& e)
    requires(!std::is_same_v<T, E>)
      : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

// Expected<void, E>: success carries nothing.
template <typename E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <typename G>
  Expected(Unexpected<G> u) : err_(E(std::move(u.error))) {}  // NOLINT
  Expected(const E& e) : err_(e) {}  // NOLINT
  Expected(E&& e) : err_(std::move(e)) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  E& error() & { assert(!ok()); return *err_; }
  const E& error() const& { assert(!ok()); return *err_; }
  E&& error() && { assert(!ok()); return std::move(*err_); }

 private:
  // Optional rather than a default-constructed E: error types need no empty state.
  std::optional<E> err_;
};

}  // namespace vellumar

#define VELLUMAR_CONCAT_INNER_(a, b) a##b
#define VELLUMAR_CONCAT_(a, b) VELLUMAR_CONCAT_INNER_(a, b)
// A name of its own for each expansion's temporary (two uses on one line do not clash).
#define VELLUMAR_UNIQUE_NAME_(base) VELLUMAR_CONCAT_(base, __COUNTER__)

// Returns the error of `expr` (an Expected) from the enclosing function. One statement.
#define VELLUMAR_RETURN_IF_ERROR(expr)                       \
  do {                                                       \
    auto&& _vellumar_r = (expr);                             \
    if (!_vellumar_r.ok()) return std::move(_vellumar_r).error(); \
  } while (false)

#define VELLUMAR_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                    \
  if (!tmp.ok()) return std::move(tmp).error();         \
  lhs = std::move(tmp).value()

// Evaluates `expr`; on error returns it, otherwise assigns (or declares) `lhs`.
//   VELLUMAR_ASSIGN_OR_RETURN(auto p, Period::parse(text));
// Three things to keep in mind:
// - It expands to several statements, so that `lhs` may declare a variable of the enclosing
//   scope: it can never be the body of an `if`, `else` or loop without braces.
// - The value is moved out of the result into `lhs`.
// - Temporaries inside `expr` end with the statement that holds the result: a `lhs` that is a
//   reference or view into one of them dangles.
#define VELLUMAR_ASSIGN_OR_RETURN(lhs, expr) \
  VELLUMAR_ASSIGN_OR_RETURN_IMPL_(VELLUMAR_UNIQUE_NAME_(_vellumar_t_), lhs, expr)
