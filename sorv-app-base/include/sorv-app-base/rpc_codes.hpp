// The codes an RPC answer carries when it fails, written once. The page and
// peers read them as numbers, so each keeps the value it has on the wire.
//
// Thread safety: constants and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/result.hpp"

namespace rpc {

enum class Code : int64_t {
  NoFileMeta = 13,     // a peer's file metadata request named no usable hash
  Malformed = 400,     // the arguments do not have the method's shape
  Unauthorized = 401,  // the asking peer may not have what it asked for
  Forbidden = 403,     // the acting user may not do this
  NotFound = 404,      // what the arguments name does not exist
  Conflict = 409,      // the state does not allow it (a stale filter, no store yet)
  TooLarge = 413,      // the answer or the request would exceed its bound
  Failed = 500,        // the method failed on its side
  Unreachable = 503,   // the core cannot be reached
  Busy = 503,          // a bound on work held open at once was reached
};

// The number the wire carries.
constexpr int64_t wire(Code code) { return static_cast<int64_t>(code); }

// An error whose code is `code` and whose text is what the caller sees.
inline base::Error error(Code code, std::string text) { return base::Error(std::move(text), wire(code)); }

}  // namespace rpc
