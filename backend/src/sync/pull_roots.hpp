// The sync engine's pull set of a local identity: the hash of every document
// this device holds of the twelve types that make up the user's shared world
// (of every user: these are the trees the device keeps in step), the hash of
// the user's `appState`, and the keys of the `pullRoots` settings of that
// `appState` and of this device's `hostState`, read from the rendered tables.
//
// The sync engine calls it synchronously on its pull task, which holds no
// other lock then: it waits for the `rendered.db` lock in turn (the wait
// frees the task's worker slot). It never fails: a failing statement
// contributes nothing, a key that is not hexadecimal or not of 32 bytes is
// dropped.
// The list keeps its sources' order (table hashes, the `appState` hash, the
// `appState` keys, the `hostState` keys) and may repeat a hash.
//
// Thread safety: any thread.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "shared_state/shared_state.hpp"
#include "base/bytes.hpp"
#include "sorv-core-services/services.hpp"

namespace pulls {

// The statement over the twelve type tables.
extern const char* const kPullRootTables;

std::vector<base::Id32> compute_pull_roots(const services::RenderedDb& rendered, const backend::SharedState& shared,
                                           base::ByteView uid);

// The callback handed to the sync engine: compute_pull_roots over the two
// handles it holds.
using PullRoots = std::function<std::vector<base::Id32>(base::ByteView uid)>;
PullRoots pull_roots_callback(services::RenderedDb rendered, std::shared_ptr<backend::SharedState> shared);

}  // namespace pulls
