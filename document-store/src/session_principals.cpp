#include "document-store/session_principals.hpp"

#include <algorithm>

namespace store {

StoreResult<share::VisibilityContext> SessionPrincipals::context(const Store& store, uint64_t session,
                                                                 ByteView viewer) {
  // Read before the principals: a change landing while they are read moves
  // it past what they are kept under, and the next request reads again.
  const uint64_t changes = store.principal_changes();
  {
    std::lock_guard lk(lock_);
    auto it = kept_.find(session);
    if (it != kept_.end() && it->second.changes == changes && it->second.viewer.size() == viewer.size() &&
        std::equal(viewer.begin(), viewer.end(), it->second.viewer.begin())) {
      return store.visibility_context_with(it->second.principals);
    }
  }
  if (viewer.size() != 32) return store.visibility_context(viewer);  // its refusal
  auto principals = store.viewer_principals(viewer);
  if (!principals.ok()) return std::move(principals).error();
  {
    std::lock_guard lk(lock_);
    if (kept_.size() >= most_ && !kept_.count(session)) kept_.clear();
    kept_.insert_or_assign(session, Kept{base::Bytes(viewer.begin(), viewer.end()), changes, *principals});
  }
  return store.visibility_context_with(std::move(principals).value());
}

void SessionPrincipals::forget(uint64_t session) {
  std::lock_guard lk(lock_);
  kept_.erase(session);
}

}  // namespace store
