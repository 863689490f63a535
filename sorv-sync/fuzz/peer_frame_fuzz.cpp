// The sync runner's routing of frames that a peer sends, on arbitrary bytes:
// requests to a peer-facing server with an answering, a streaming and a
// left-open method, replies to the peer's client with calls pending.
// Nothing may crash or leak, and a peer going offline ends it all.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "sorv-sync/runner.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  using namespace sdk;
  sync_runner::SyncRouter router;
  RpcServer server = router.server_for_protocol("quorin");
  server.register_method("echo", [](MethodCall call, Reply reply) { std::move(reply).ack(std::move(call.args)); });
  server.register_method("feed", [](MethodCall call, Reply reply) {
    auto left = std::make_shared<int>(2);
    std::move(reply).stream([left, args = call.args]() -> std::optional<CborValue> {
      if ((*left)-- <= 0) return std::nullopt;
      return args;
    });
  });
  server.register_method("signals", [](MethodCall, Reply reply) { reply.sig(CborValue::array()); });

  Peer peer{base::Bytes(32, 1), base::Bytes(32, 2), base::Bytes(32, 3), base::Bytes(32, 4), "quorin", true};
  router.route({AppEvent::Kind::PeerOnline, peer, {}, {}, {}, {}});
  auto client = router.client_for(peer);
  if (!client) std::abort();
  auto call = client->stream("signals", CborValue::array());
  auto other = client->stream("x", CborValue::array());

  // The input is one or more frames, split at the byte pair ff fe.
  size_t start = 0;
  while (start <= size) {
    size_t end = start;
    while (end + 1 < size && !(data[end] == 0xff && data[end + 1] == 0xfe)) ++end;
    if (end + 1 >= size) end = size;
    router.route({AppEvent::Kind::Frame, peer, base::Bytes(data + start, data + end), {}, {}, {}});
    start = end + 2;
  }
  router.route({AppEvent::Kind::PeerOffline, peer, {}, {}, {}, {}});
  return 0;
}
