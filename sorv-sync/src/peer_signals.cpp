/*
 * Listens to a peer's signal stream and calls `pull` for each "document.changed". The first
 * overload opens the stream and returns quietly if that fails; the second blocks its thread until
 * the stream ends. Items of another shape or name are skipped without ending the loop.
 */
#include "sorv-sync/peer_signals.hpp"

#include <utility>

#include "base/cbor.hpp"

namespace sorv_sync {

void peer_signals_loop(const sdk::PeerKey& key, const sdk::RpcClient& client,
                       const std::function<void(const sdk::PeerKey&)>& pull) {
  auto stream = client.stream("signals", cbor::CborValue::array());
  if (!stream.ok()) return;
  peer_signals_loop(key, std::move(stream).value(), pull);
}

void peer_signals_loop(const sdk::PeerKey& key, sdk::RpcStream stream,
                       const std::function<void(const sdk::PeerKey&)>& pull) {
  while (auto item = stream.next()) {
    const auto* a = item->as_array();
    if (!a || a->empty()) continue;
    const auto* name = (*a)[0].as_text();
    if (name && *name == "document.changed") pull(key);
  }
}

}  // namespace sorv_sync
