// A small expected type: a value or an error. clang 14 (clang-tidy, clangd)
// lacks std::expected, so this stands in for it.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace brumlet {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

inline Unexpected<std::string> fail(const char* error) {
  return {std::string(error)};
}

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT
  template <class G>
  Result(Unexpected<G> error)  // NOLINT: implicit
      : state_(std::in_place_index<1>, E(std::move(error.error))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(state_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : T(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  Result(Unexpected<G> error) : error_(E(std::move(error.error))), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& {
    assert(failed_);
    return error_;
  }
  E&& error() && {
    assert(failed_);
    return std::move(error_);
  }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace brumlet

// Evaluates a Result-returning expression and returns its error from the
// enclosing function when it failed.
#define BRUMLET_TRY_VOID(expr)                                                                     \
  do {                                                                                             \
    auto brumlet_try_result_ = (expr);                                                             \
    if (!brumlet_try_result_.ok()) return ::brumlet::fail(std::move(brumlet_try_result_).error()); \
  } while (0)

// The same for a value, which goes to `target`: a declaration
// (`BRUMLET_TRY(auto fd, open_dir(path));`) or a variable already declared.
// It expands to statements, not one statement, so the declaration stays in
// scope: never use it as the body of an unbraced if or loop. Written as a
// declaration rather than a statement expression, which -Wpedantic refuses.
#define BRUMLET_TRY(target, ...) \
  BRUMLET_TRY_IMPL_(BRUMLET_TRY_NAME_(brumlet_try_value_, __LINE__), target, __VA_ARGS__)
#define BRUMLET_TRY_NAME_(prefix, line) BRUMLET_TRY_JOIN_(prefix, line)
#define BRUMLET_TRY_JOIN_(prefix, line) prefix##line
#define BRUMLET_TRY_IMPL_(held, target, ...)                       \
  auto held = (__VA_ARGS__);                                       \
  if (!held.ok()) return ::brumlet::fail(std::move(held).error()); \
  target = std::move(held).value()
