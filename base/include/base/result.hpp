// Value-or-error results. Nothing in this tree throws across a module
// boundary: an operation returns a Result whose error text is exactly what
// the user or the peer will see. Nested errors keep their prefixes, so a
// caller adds its own prefix with Error::prefixed rather than rewording.
//
// Thread safety: plain values; no shared state.
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace base {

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

// Marker so `return base::err("...")` converts into any Result<T>.
inline Error err(std::string text, int64_t code = 0) { return Error(std::move(text), code); }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }
  Error& error() { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)), ok_(false) {}
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { assert(!ok_); return e_; }
  Error& error() { assert(!ok_); return e_; }

 private:
  Error e_;
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace base

// Propagates an error out of the current function (which must return a
// Result of any type). Usage: QTRY(auto v, parse(x));  or QTRY_VOID(check(x));
#define QUORIN_CONCAT_(a, b) a##b
#define QUORIN_CONCAT(a, b) QUORIN_CONCAT_(a, b)
#define QTRY_IMPL_(tmp, decl, expr)        \
  auto tmp = (expr);                       \
  if (!tmp.ok()) return std::move(tmp.error()); \
  decl = std::move(tmp.value())
#define QTRY(decl, expr) QTRY_IMPL_(QUORIN_CONCAT(qtry_tmp_, __LINE__), decl, expr)
#define QTRY_VOID(expr)                                     \
  do {                                                      \
    auto qtry_v_ = (expr);                                  \
    if (!qtry_v_.ok()) return std::move(qtry_v_.error());   \
  } while (0)
