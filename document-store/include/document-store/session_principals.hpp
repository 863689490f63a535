// The principals of each session's viewer, kept from one request of the
// session to the next while the store has made no change that could alter
// them (Store::principal_changes), so a peer paging through a tree does not
// have every membership document and the whole trash read for each page.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "document-store/store.hpp"

namespace store {

class SessionPrincipals {
 public:
  // Sessions kept at most; past it the kept sets are dropped and read again.
  static constexpr size_t kMostSessions = 256;

  explicit SessionPrincipals(size_t most_sessions = kMostSessions) : most_(most_sessions) {}

  // The viewer's context for a request of `session` to `store` (always the
  // same store for one SessionPrincipals): the kept principals when the
  // session's viewer is the same and the store has made no relevant change
  // since they were read, else read afresh (and kept). The errors of
  // Store::visibility_context.
  StoreResult<share::VisibilityContext> context(const Store& store, uint64_t session, ByteView viewer);
  // Drops what is kept for a session that ended.
  void forget(uint64_t session);

 private:
  struct Kept {
    base::Bytes viewer;
    uint64_t changes = 0;
    std::vector<std::string> principals;
  };
  std::mutex lock_;
  std::unordered_map<uint64_t, Kept> kept_;
  size_t most_;
};

}  // namespace store
