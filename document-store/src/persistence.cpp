#include "document-store/persistence.hpp"

#include <algorithm>
#include <unordered_set>

#include "document-store/store.hpp"

namespace store {

PersistenceResult<std::optional<Document>> Persistence::get_document_value(const base::Id32& hash) {
  auto stored = get_document(hash);
  if (!stored.ok()) return std::move(stored).error();
  if (!stored.value()) return std::optional<Document>();
  return std::optional<Document>(std::move(stored.value()->doc));
}

PersistenceResult<std::vector<DocumentRow>> Persistence::subtree(const base::Id32& root) {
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
    if (!seen.insert(r).second) continue;
    auto log = log_of_root_since(r, since);
    if (!log.ok()) return std::move(log).error();
    for (auto& e : *log) entries.push_back(std::move(e));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const LogEntry& a, const LogEntry& b) { return a.received_at < b.received_at; });
  return entries;
}

}  // namespace store
