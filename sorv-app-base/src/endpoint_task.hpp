// What the document and developer methods share: each call becomes one
// detached task on the process's runtime, and refusals name CBOR kinds in
// one vocabulary.
#pragma once

#include <string_view>
#include <utility>

#include "base/cbor.hpp"
#include "base/runtime.hpp"
#include "sorv-sdk/rpc_server.hpp"

namespace app_base::endpoints {

// Runs `work(args, reply)` as a task nobody awaits; the task alone answers.
template <typename Work>
void spawn_call(Work work, sdk::MethodCall call, sdk::Reply reply) {
  auto task = [work = std::move(work), args = std::move(call.args), reply = std::move(reply)]() mutable {
    work(std::move(args), std::move(reply));
  };
  (void)base::Runtime::global().spawn(std::move(task));
}

// "integer", "bytes", "float", "text", "bool", "null", "other" (a tag),
// "array" or "map".
inline std::string_view kind_name(const cbor::CborValue& v) {
  using K = cbor::CborValue::Kind;
  switch (v.kind()) {
    case K::Integer: return "integer";
    case K::Bytes: return "bytes";
    case K::Float: return "float";
    case K::Text: return "text";
    case K::Bool: return "bool";
    case K::Null: return "null";
    case K::Tag: return "other";
    case K::Array: return "array";
    case K::Map: return "map";
  }
  return "other";
}

}  // namespace app_base::endpoints
