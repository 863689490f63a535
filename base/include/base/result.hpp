// Value-or-error results. Nothing in this tree throws across a module
// boundary: an operation returns a Result whose error text is exactly what
// the user or the peer will see. Nested errors keep their prefixes, so a
// caller adds its own prefix with Error::prefixed rather than rewording.
//
// Result<T> is Expected<T, Error> (expected.hpp): the one value-or-error
// form, with the error that carries only a text (and an optional wire
// code). Layers whose callers branch on an error's kind use Expected with
// an error type of their own instead.
//
// Thread safety: plain values; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/expected.hpp"

namespace base {

// Marker so `return base::err("...")` converts into any Result<T>.
inline Error err(std::string text, int64_t code = 0) { return Error(std::move(text), code); }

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
