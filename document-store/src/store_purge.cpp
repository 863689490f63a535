// Purge: a document and everything below it removed for good, their roots
// banned so that later envelopes of them are refused.
#include <unordered_set>

#include "document-store/persistence.hpp"
#include "document-store/store.hpp"

namespace store {

StoreResult<std::vector<Id32>> Store::purge(const Id32& hash) {
  // The same turn local writes and injections of this root take, so an
  // inbound edit cannot land between the removals and the ban.
  RootTurn turn = lock_root(hash);
  std::vector<RenderRow> rows;
  std::vector<Id32> purged;
  if (auto r = purge_subtree(turn, hash, rows, purged); !r.ok()) return std::move(r).error();
  if (purged.empty()) return StoreError::not_found();
  if (auto r = run_render_handler(std::move(rows)); !r.ok()) return std::move(r).error();
  return purged;
}

StoreResult<void> Store::purge_subtree(const RootTurn& /*turn*/, const Id32& hash, std::vector<RenderRow>& rows,
                                       std::vector<Id32>& purged) const {
  // Depth first, children before their parent. `parent` links may form a
  // cycle (edits can set them); a document already on the walk is not
  // entered again, so the walk ends.
  std::unordered_set<Id32, Id32Hasher> entered;
  std::function<StoreResult<void>(const Id32&)> walk = [&](const Id32& h) -> StoreResult<void> {
    if (!entered.insert(h).second) return {};
    auto live = persistence_->get_document(h);
    if (!live.ok()) return StoreError(std::move(live).error());
    auto trashed = persistence_->trash_entry(h);
    if (!trashed.ok()) return StoreError(std::move(trashed).error());
    std::optional<std::string> type;
    if (*live) {
      if (auto t = (*live)->doc.doc_type()) type = std::string(*t);
    } else if (*trashed) {
      type = (*trashed)->doc_type;
    }
    if (!*live && !*trashed) {
      if (auto r = persistence_->ban_root(h); !r.ok()) return StoreError(std::move(r).error());
      return {};
    }
    auto children = persistence_->query(Filter::eq({}, "parent", CborValue::bytes(ByteView(h))));
    if (!children.ok()) return StoreError(std::move(children).error());
    for (const auto& [child, unused] : *children) {
      if (auto r = walk(child); !r.ok()) return r;
    }
    auto trash = persistence_->all_trash();
    if (!trash.ok()) return StoreError(std::move(trash).error());
    for (const auto& e : *trash) {
      const CborValue* parent = e.doc.get("parent");
      if (!parent || !parent->is_bytes() || parent->as_bytes()->size() != 32) continue;
      if (!std::equal(h.begin(), h.end(), parent->as_bytes()->begin())) continue;
      if (auto r = walk(e.root); !r.ok()) return r;
    }
    const PrincipalChange noted(*this, {*live ? &(*live)->doc : &(*trashed)->doc});
    if (auto r = persistence_->delete_document(h); !r.ok()) return StoreError(std::move(r).error());
    if (auto r = persistence_->delete_trash(h); !r.ok()) return StoreError(std::move(r).error());
    if (auto r = persistence_->delete_log(h); !r.ok()) return StoreError(std::move(r).error());
    if (auto r = persistence_->ban_root(h); !r.ok()) return StoreError(std::move(r).error());
    if (type) rows.push_back(RenderRow{RenderRow::Delete{*type, h}});
    purged.push_back(h);
    return {};
  };
  return walk(hash);
}

}  // namespace store
