#include "sorv-sync/peer_signals.hpp"

#include <utility>

#include "base/cbor.hpp"

namespace sorv_sync {

void peer_signals_loop(const std::string& peer_key, const sdk::RpcClient& client,
                       const std::function<void(const std::string&)>& pull) {
  auto stream = client.stream("signals", cbor::CborValue::array());
  if (!stream.ok()) return;
  peer_signals_loop(peer_key, std::move(stream).value(), pull);
}

void peer_signals_loop(const std::string& peer_key, sdk::RpcStream stream,
                       const std::function<void(const std::string&)>& pull) {
  while (auto item = stream.next()) {
    const auto* a = item->as_array();
    if (!a || a->empty()) continue;
    const auto* name = (*a)[0].as_text();
    if (name && *name == "document.changed") pull(peer_key);
  }
}

}  // namespace sorv_sync
