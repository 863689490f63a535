// A value or a typed error: the tree's one value-or-error form. Each layer
// whose callers branch on an error's kind has an error type of its own
// (a kind enum and text() or display()): the document store wraps document,
// codec, operator, filter and persistence errors into its own error and
// prints them with their prefixes. Result<T> (result.hpp) is Expected<T,
// Error>, for errors that are only a text; convert to it at a module's
// outer edge with to_result when only the text matters.
//
// Thread safety: plain values; no shared state.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace base {

// The error that is only a text: what the user or the peer sees.
struct Error {
  std::string text;
  // An optional numeric code (RPC status, HTTP-like class) for callers
  // that map errors onto the wire; 0 when the error carries none.
  int64_t code = 0;

  Error() = default;
  explicit Error(std::string t, int64_t c = 0) : text(std::move(t)), code(c) {}

  // "prefix" + text, keeping the code.
  Error prefixed(const std::string& prefix) const { return Error(prefix + text, code); }
  bool operator==(const Error&) const = default;
};

template <typename T, typename E>
class Expected;
// The plain result (see result.hpp).
template <typename T>
using Result = Expected<T, Error>;
using Status = Expected<void, Error>;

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
