// The window bridge's reading of a page's `rpc_send` body: raw bytes or the
// JSON array of byte numbers the page may pass instead, decoded and handed
// to a page server with a few methods (one answers at once, one keeps a
// subscription open, one fails, and unknown names are refused by the
// server).
//
// Byte 0: bit 0 the body is the rest as raw bytes, else the rest is JSON
// text parsed as the shell parses it; bit 1 the page has registered its
// channel. Every message the page is sent is one whole CBOR item, and a
// refused body sends nothing.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "sorv-app-base/bridge.hpp"

namespace {

sdk::RpcServer page_server() {
  sdk::RpcServer server;
  server.register_method("echo", [](sdk::MethodCall call, sdk::Reply reply) { std::move(reply).ack(std::move(call.args)); });
  server.register_method("signals", [](sdk::MethodCall call, sdk::Reply reply) { reply.sig(std::move(call.args)); });
  server.register_method("fail", [](sdk::MethodCall, sdk::Reply reply) { std::move(reply).error(7, "refused"); });
  return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  std::vector<base::Bytes> sent;
  app_base::Bridge bridge(page_server());
  if (data[0] & 2) {
    bridge.set_channel(std::make_shared<const app_base::PageChannelFn>([&sent](base::ByteView m) {
      sent.emplace_back(m.begin(), m.end());
      return true;
    }));
  }
  app_base::RpcBody body;
  if (data[0] & 1) {
    body = base::Bytes(data + 1, data + size);
  } else {
    body = nlohmann::json::parse(data + 1, data + size, nullptr, false);
  }
  const bool ok = bridge.send(body).ok();
  if (!ok && !sent.empty()) __builtin_trap();
  for (const auto& m : sent) {
    size_t used = 0;
    if (!cbor::decode_prefix(m, used).ok() || used != m.size()) __builtin_trap();
  }
  return 0;
}
