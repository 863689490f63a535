// A value or a typed error. Result<T> (result.hpp) carries only the text a
// user sees; Expected<T, E> keeps the error's kind as well, for layers whose
// callers branch on it (the document store wraps document, codec, operator,
// filter and persistence errors into its own error and prints them with
// their prefixes). Convert to a Result at a module's outer edge with
// to_result when only the text matters.
//
// Thread safety: plain values; no shared state.
#pragma once

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "base/result.hpp"

namespace base {

template <typename T, typename E>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // The error's text as a plain Result (E must have text()).
  Result<T> to_result() && {
    if (ok()) return std::move(*this).value();
    return Error(error().text());
  }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  Expected(E error) : e_(std::in_place, std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  E& error() & { assert(!ok()); return *e_; }
  const E& error() const& { assert(!ok()); return *e_; }
  E&& error() && { assert(!ok()); return std::move(*e_); }

  Status to_result() && {
    if (ok()) return {};
    return Error(error().text());
  }

 private:
  std::optional<E> e_;
};

}  // namespace base
