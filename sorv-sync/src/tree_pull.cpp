/*
 * Calls a peer and turns the outcome into either its answer or a CallFailure, and pulls one tree
 * by handing walk_pages the stored cursor, the store's page step and the caller's ask and take.
 */
#include "sorv-sync/tree_pull.hpp"

#include <utility>

#include "sorv-sync/inject.hpp"

namespace sorv_sync {

// Sets unjoined on a failed join but does not clear it otherwise, so the caller must start it at
// false.
PeerAnswer call_peer(base::Runtime& runtime, const sdk::RpcClient& client, const std::string& method, cbor::CborValue args,
                     bool* unjoined) {
  auto joined = base::block_on(sdk::rpc_call_blocking(runtime, client, method, std::move(args)));
  if (!joined.ok()) {
    if (unjoined) *unjoined = true;
    return CallFailure{"join: " + joined.error().text, 0};
  }
  auto answer = std::move(joined).value();
  if (!answer.ok()) {
    const sdk::ClientError& e = answer.error();
    // An error of another kind than Rpc has no peer code and reports 0.
    return CallFailure{e.display(), e.kind == sdk::ClientError::Kind::Rpc ? e.code : 0};
  }
  return std::move(answer).value();
}

WalkEnd pull_tree(ProgressStore& progress, const std::shared_ptr<store::Store>& store, TreePull pull) {
  PageWalk walk;
  walk.max_pages = pull.max_pages;
  walk.ask = std::move(pull.ask);
  walk.take = std::move(pull.take);
  // Holds progress and pull by reference, so the walk must not outlive this call.
  walk.keep = [&](uint64_t cursor) { progress.set(pull.luid, pull.root, pull.peer, cursor); };
  walk.page = store_page(store);
  return walk_pages(progress.get(pull.luid, pull.root, pull.peer), walk);
}

}  // namespace sorv_sync
