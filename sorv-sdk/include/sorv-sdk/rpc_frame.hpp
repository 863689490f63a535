// RPC frames: the one message format of every remote call (page to backend,
// app to core, app to app).
//
// Requests:  {op: text, args: any, id: uint}   and   {end: uint}
// Responses: {ack: id, data} {err: id, data: {code, msg}} {sig: id, data} {fin: id}
//
// A frame is one CBOR map with text keys; readers take the first entry of a
// key and ignore unknown keys. Writers on the app side put the id key first,
// then `data`; inside an error, `code` then `msg`.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/cbor.hpp"

namespace sdk {

using cbor::CborValue;

// Error codes the app side raises or relays.
namespace rpc_code {
inline constexpr int64_t kFileMetaMissing = 13;
inline constexpr int64_t kNoMethod = 300;
inline constexpr int64_t kNoConnection = 311;
inline constexpr int64_t kInvalid = 400;
inline constexpr int64_t kUnknownPeer = 401;
inline constexpr int64_t kUnknownSession = 403;
inline constexpr int64_t kNotFound = 404;
inline constexpr int64_t kPrerequisite = 409;
inline constexpr int64_t kTooLarge = 413;
inline constexpr int64_t kFailed = 500;
inline constexpr int64_t kUnavailable = 503;
}  // namespace rpc_code

inline constexpr std::string_view kInvalidMessageFormat = "Invalid message format";
inline constexpr std::string_view kNoMethodFound = "No method found: ";

// A request id: an unsigned integer from 0 to 2^64-1. Negative numbers,
// non-integers and absent values are no id.
std::optional<uint64_t> rpc_request_id(const CborValue* v);

// {err: id, data: {code, msg}}
CborValue rpc_error_frame(uint64_t id, int64_t code, std::string_view msg);
// {code, msg}
CborValue rpc_error_value(int64_t code, std::string_view msg);
// {<key>: id, data: value} for "ack", "err" and "sig"; {fin: id} for "fin".
CborValue rpc_response_frame(std::string_view key, uint64_t id, CborValue data);
CborValue rpc_fin_frame(uint64_t id);
// {op, args, id} in this key order.
CborValue rpc_request_frame(std::string_view op, CborValue args, uint64_t id);
// {end: id}
CborValue rpc_end_frame(uint64_t id);

}  // namespace sdk
