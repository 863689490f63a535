// The watcher of one peer's signals: a peer announces a change of its
// documents, and the app pulls from it.
//
// Runs on a thread of its own per peer link ("sync-peer-signals"); it
// blocks on the subscription until that ends.
#pragma once

#include <functional>

#include "sorv-sdk/peer_key.hpp"
#include "sorv-sdk/rpc.hpp"

namespace sorv_sync {

// Subscribes to the peer's `signals` and calls `pull(key)` for every
// ["document.changed", ...] the peer announces, until the subscription
// ends. A failed subscription ends the watcher silently.
void peer_signals_loop(const sdk::PeerKey& key, const sdk::RpcClient& client,
                       const std::function<void(const sdk::PeerKey&)>& pull);
// The same over a subscription already opened, so that a caller who fails
// the client's calls right after can be sure the watcher hears of it.
void peer_signals_loop(const sdk::PeerKey& key, sdk::RpcStream stream,
                       const std::function<void(const sdk::PeerKey&)>& pull);

}  // namespace sorv_sync
