// What every puller (the document sync's trees, the forum sync's forums)
// does the same way, written once: the request to the peer, waited on, and
// the pull of one tree from one peer from the cursor the progress store
// keeps for it. The puller says what to ask for and what to do with each
// envelope; the walk (paging.hpp), the cursor and the store's page unit
// (inject.hpp) are this one.
//
// One scheduling rule goes with it: one pass per peer at a time, and a
// request while a pass runs gives exactly one more when it ends, however
// many came (PassTurn).
//
// Thread safety: call_peer and pull_tree run on their caller's thread and
// block there; a PassTurn lives under its owner's lock.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/runtime.hpp"
#include "sorv-sdk/rpc.hpp"
#include "sorv-sync/paging.hpp"
#include "sorv-sync/progress_store.hpp"

namespace store {
class Store;
}

namespace sorv_sync {

// One request of `method` with `args` to the peer behind `client`, run on
// `runtime`'s blocking pool and waited on: the answer's data, or the
// failure: the client's text ("rpc error <code>: <msg>", a time-out, …)
// with the peer's code when it answered with an error, or "join: " and the
// runtime's text when the job ended without a result (then `unjoined`,
// when given, is set).
PeerAnswer call_peer(base::Runtime& runtime, const sdk::RpcClient& client, const std::string& method, cbor::CborValue args,
                     bool* unjoined = nullptr);

// One tree pulled from one peer: its cursor is kept in the progress store
// under (luid, root, peer); `ask` asks for the page after a cursor and
// `take` handles each envelope of it (see PageWalk).
struct TreePull {
  base::Bytes luid;
  base::Id32 root{};
  std::string peer;
  std::function<PeerAnswer(uint64_t from)> ask;
  std::function<Taken(sorv_sync::protocol::ReceivedEnvelope& received, CursorTracker& tracker)> take;
  int max_pages = 1000;
};

// Walks the tree's pages from its stored cursor, each page's envelopes one
// unit of `store` (store_page), the cursor stored after every page that
// moved it. How the walk ended is the caller's to report.
WalkEnd pull_tree(ProgressStore& progress, const std::shared_ptr<store::Store>& store, TreePull pull);

// The scheduling of one peer's passes, kept with the peer's entry.
struct PassTurn {
  bool running = false;
  bool again = false;  // asked for while running

  // A request for a pass: true when the caller starts one now.
  bool request() {
    if (running) {
      again = true;
      return false;
    }
    running = true;
    again = false;
    return true;
  }
  // A pass ended: true when it runs once more.
  bool ended() {
    if (again) {
      again = false;
      return true;
    }
    running = false;
    return false;
  }
};

}  // namespace sorv_sync
