/*
 * Builds compound reads out of a few simple ones: get_document, query, all_trash and
 * log_of_root_since. The tree and forum logs first collect root hashes, then let
 * log_of_roots_since merge the logs of those roots by receive time, and finally attach to each
 * entry what was learned about its root. The first failing read ends the whole operation and its
 * error is returned.
 */
#include "document-store/persistence.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "document-store/store.hpp"

namespace store {

// Runs the body straight away and passes its result on; nothing is begun here, and nothing is
// rolled back when the body fails.
PersistenceResult<void> Persistence::in_transaction(const std::function<PersistenceResult<void>()>& body) {
  return body();
}

void Persistence::wait_outside_transaction(const std::function<void()>& wait) { wait(); }

PersistenceResult<std::optional<Document>> Persistence::get_document_value(const base::Id32& hash) {
  auto stored = get_document(hash);
  if (!stored.ok()) return std::move(stored).error();
  if (!stored.value()) return std::optional<Document>();
  return std::optional<Document>(std::move(stored.value()->doc));
}

PersistenceResult<std::vector<DocumentRow>> Persistence::get_documents(const std::vector<base::Id32>& hashes) {
  std::vector<DocumentRow> out;
  for (const auto& hash : hashes) {
    auto stored = get_document(hash);
    if (!stored.ok()) return std::move(stored).error();
    // Hashes without a stored document are left out, so callers must match results by hash and not
    // by position.
    if (*stored) out.emplace_back(hash, std::move(**stored));
  }
  return out;
}

PersistenceResult<std::vector<DocumentRow>> Persistence::subtree(const base::Id32& root) {
  // Seeding the set with the root keeps it out of the result, and the set ends the walk even when
  // parent links form a loop.
  std::unordered_set<base::Id32, Id32Hasher> seen{root};
  std::vector<base::Id32> stack{root};
  std::vector<DocumentRow> found;
  while (!stack.empty()) {
    base::Id32 p = stack.back();
    stack.pop_back();
    auto children = query(Filter::eq({}, "parent", cbor::CborValue::bytes(base::ByteView(p))));
    if (!children.ok()) return std::move(children).error();
    for (auto& row : *children) {
      if (!seen.insert(row.first).second) continue;
      // The hash has to be copied before the next line moves the row away.
      stack.push_back(row.first);
      found.push_back(std::move(row));
    }
  }
  return found;
}

PersistenceResult<std::vector<LogEntry>> Persistence::log_of_roots_since(const std::vector<base::Id32>& roots,
                                                                         int64_t since) {
  std::unordered_set<base::Id32, Id32Hasher> seen;
  std::vector<LogEntry> entries;
  for (const auto& r : roots) {
    // A root listed twice would otherwise put its entries into the log twice.
    if (!seen.insert(r).second) continue;
    auto log = log_of_root_since(r, since);
    if (!log.ok()) return std::move(log).error();
    for (auto& e : *log) entries.push_back(std::move(e));
  }
  // Stable, so entries with equal received_at keep the order of their roots and, within one root,
  // the order of its log.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const LogEntry& a, const LogEntry& b) { return a.received_at < b.received_at; });
  return entries;
}

PersistenceResult<std::vector<TreeLogRow>> Persistence::tree_log_after(const base::Id32& root, int64_t since,
                                                                       size_t limit) {
  auto live = subtree(root);
  if (!live.ok()) return std::move(live).error();
  // `order` and `depth` hold the same hashes. Live documents all have depth 0, however far down
  // the tree they are; a deleted one gets one more than the document above it. Deleted D under
  // live C gets 1, and deleted E under D gets 2.
  std::vector<base::Id32> order{root};
  std::unordered_map<base::Id32, uint32_t, Id32Hasher> depth{{root, 0}};
  for (const auto& [hash, unused] : *live) {
    if (depth.emplace(hash, 0).second) order.push_back(hash);
  }
  auto trash = all_trash();
  if (!trash.ok()) return std::move(trash).error();
  std::unordered_map<base::Id32, std::vector<size_t>, Id32Hasher> trash_below;
  for (size_t i = 0; i < trash->size(); ++i) {
    if (auto parent = (*trash)[i].doc.parent()) trash_below[*parent].push_back(i);
  }
  // Breadth first: every deleted document after all those nearer the live
  // ones, in the order of the documents above them.
  for (size_t next = 0; next < order.size(); ++next) {
    auto it = trash_below.find(order[next]);
    if (it == trash_below.end()) continue;
    const uint32_t above = depth.at(order[next]);
    for (size_t i : it->second) {
      const base::Id32& hash = (*trash)[i].root;
      // Appending here is what carries the outer loop on to deeper levels; it goes by index
      // because push_back may reallocate. A hash already known keeps its first depth, so loops end
      // too.
      if (depth.emplace(hash, above + 1).second) order.push_back(hash);
    }
  }
  auto entries = log_of_roots_since(order, since);
  if (!entries.ok()) return std::move(entries).error();
  std::vector<TreeLogRow> out;
  out.reserve(std::min(limit, entries->size()));
  for (auto& e : *entries) {
    // The entries are sorted before the cut, so the limit keeps the earliest ones; a limit of 0
    // gives none.
    if (out.size() == limit) break;
    // Read before the entry is moved, since the root is part of it.
    const uint32_t d = depth.at(e.root);
    out.push_back(TreeLogRow{std::move(e), d});
  }
  return out;
}

PersistenceResult<std::vector<ForumLogRow>> Persistence::forum_log_after(const base::Id32& forum,
                                                                         const std::vector<std::string>& types,
                                                                         int64_t since, size_t limit) {
  // What each root brings to its log rows: the document, and the position in `types` of the type
  // that first found it.
  struct Owner {
    StoredDocument doc;
    size_t type_index;
  };
  std::vector<base::Id32> roots;
  std::unordered_map<base::Id32, Owner, Id32Hasher> owners;
  for (size_t t = 0; t < types.size(); ++t) {
    Filter filter = Filter::eq({}, "_type", cbor::CborValue::text(types[t]));
    filter = Filter::eq(std::move(filter), "forum", cbor::CborValue::bytes(base::ByteView(forum)));
    auto rows = query(filter);
    // The type goes in front of the message, as one call runs a query for each type.
    if (!rows.ok()) return PersistenceError::backend(types[t] + ": " + rows.error().text());
    for (auto& [hash, doc] : *rows) {
      // A type named twice finds the same documents again; the first index stays and the root is
      // not queued a second time.
      if (owners.emplace(hash, Owner{std::move(doc), t}).second) roots.push_back(hash);
    }
  }
  auto entries = log_of_roots_since(roots, since);
  if (!entries.ok()) return std::move(entries).error();
  std::vector<ForumLogRow> out;
  out.reserve(std::min(limit, entries->size()));
  for (auto& e : *entries) {
    if (out.size() == limit) break;
    const Owner& owner = owners.at(e.root);
    // The document is copied, not moved, because several entries can belong to one root.
    out.push_back(ForumLogRow{std::move(e), owner.doc, owner.type_index});
  }
  return out;
}

}  // namespace store
