// A value or the AppError a page command answers with.
#pragma once

#include "common/app_error.hpp"

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace norvel::skills {

// AppError has no empty state, which boost::system::result needs of its error type; this
// keeps the same spelling: test with if (r), read with *r / r-> and r.error().
template <class T = void>
class [[nodiscard]] AppResult {
 public:
  AppResult() requires std::is_void_v<T> = default;
  template <class U>
    requires(!std::is_void_v<T> && std::is_constructible_v<T, U &&> &&
             !std::is_same_v<std::remove_cvref_t<U>, AppError> && !std::is_same_v<std::remove_cvref_t<U>, AppResult>)
  AppResult(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  AppResult(AppError error) : state_(std::in_place_index<1>, std::move(error)) {}

  explicit operator bool() const { return state_.index() == 0; }
  bool has_value() const { return state_.index() == 0; }

  template <class U = T>
    requires(!std::is_void_v<U>)
  U& operator*() { return std::get<0>(state_); }
  template <class U = T>
    requires(!std::is_void_v<U>)
  U const& operator*() const { return std::get<0>(state_); }
  template <class U = T>
    requires(!std::is_void_v<U>)
  U* operator->() { return &std::get<0>(state_); }
  template <class U = T>
    requires(!std::is_void_v<U>)
  U const* operator->() const { return &std::get<0>(state_); }

  AppError const& error() const { return std::get<1>(state_); }

 private:
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::variant<Stored, AppError> state_;
};

inline AppError generic_error(std::string text) { return AppError::generic(std::move(text)); }

}  // namespace norvel::skills
