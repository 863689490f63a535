// The sync cursors the engine keeps: one per local identity, tree root and
// peer key, so that the next pull of a tree from a peer asks only for what
// is newer. A cursor is an envelope time (unsigned milliseconds); the store
// decides nothing about the values, it keeps what it is given, a smaller
// one too.
//
// get and set answer from memory and never wait on other work; flush
// writes what changed since the last flush and waits for it. A failure is
// the store's own business: get answers 0, set drops its value, flush
// reports on standard error and tries again at the next flush; callers
// learn nothing.
//
// Thread safety: every operation may be called from any thread at once; the
// engine holds the store through a shared handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/hex.hpp"

namespace sorv_sync {

class ProgressStore {
 public:
  virtual ~ProgressStore() = default;
  // The cursor of (uid, root, peer), or 0 when there is none.
  virtual uint64_t get(base::ByteView uid, const base::Id32& root, std::string_view peer) = 0;
  // Makes `since` the cursor of (uid, root, peer), larger or smaller.
  virtual void set(base::ByteView uid, const base::Id32& root, std::string_view peer, uint64_t since) = 0;
  // Keeps every cursor set since the last flush.
  virtual void flush() = 0;
};

using ProgressStoreHandle = std::shared_ptr<ProgressStore>;

// The one text a cursor is kept under, in memory and on disk alike:
// "<uid hex>:<root hex>:<peer>".
inline std::string progress_key(base::ByteView uid, const base::Id32& root, std::string_view peer) {
  std::string key = base::to_hex(uid);
  key += ':';
  key += base::to_hex(root);
  key += ':';
  key += peer;
  return key;
}

}  // namespace sorv_sync
