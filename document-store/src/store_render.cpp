// The steps every write ends with: the render hand-off, the trash cascade
// of a deletion and the restore of a trash group.
#include <algorithm>
#include <optional>
#include <unordered_set>

#include "document-store/persistence.hpp"
#include "render.hpp"
#include "document-store/store.hpp"

namespace store {

namespace {

// The handler's refusal of `rows`, or nothing.
std::optional<StoreError> render_refusal(const RenderHandler& handler, const std::vector<RenderRow>& rows) {
  auto done = handler(std::span<const RenderRow>(rows));
  if (!done.ok()) return StoreError::render_handler(done.error().text);
  return std::nullopt;
}

}  // namespace

namespace {

// The documents whose rows a batch writes.
std::vector<Id32> documents_of(const std::vector<RenderRow>& rows) {
  std::vector<Id32> out;
  for (const auto& row : rows) {
    if (const auto* u = row.as_upsert()) out.push_back(u->hash);
    if (const auto* d = row.as_delete()) out.push_back(d->hash);
  }
  return out;
}

bool shares_a_document(const std::vector<RenderRow>& kept, const std::vector<Id32>& written) {
  for (const Id32& h : documents_of(kept))
    if (std::find(written.begin(), written.end(), h) != written.end()) return true;
  return false;
}

}  // namespace

StoreResult<void> Store::run_render_handler(std::vector<RenderRow> rows) const {
  if (rows.empty() || !render_handler_) return {};
  RenderBacklog& backlog = *render_backlog_;
  auto refused = render_refusal(render_handler_, rows);
  std::lock_guard lk(backlog.mu);
  if (refused) {
    backlog.batches.push_back(std::move(rows));
    backlog.waiting.store(true);
    return *std::move(refused);
  }
  // A kept batch of a document written now is older than what the read
  // tables just got: rendering it later would put the older state back.
  if (backlog.waiting.load()) {
    const std::vector<Id32> written = documents_of(rows);
    std::erase_if(backlog.batches, [&](const auto& kept) { return shares_a_document(kept, written); });
    backlog.waiting.store(!backlog.batches.empty());
  }
  return {};
}

StoreResult<void> Store::render_backlog() const {
  RenderBacklog& backlog = *render_backlog_;
  if (!backlog.waiting.load() || !render_handler_) return {};
  std::lock_guard lk(backlog.mu);
  std::optional<StoreError> first;
  // Each batch on its own: one the handler keeps refusing holds no other back.
  std::erase_if(backlog.batches, [&](const auto& kept) {
    auto refused = render_refusal(render_handler_, kept);
    if (refused && !first) first = std::move(refused);
    return !refused;
  });
  backlog.waiting.store(!backlog.batches.empty());
  if (first) return *std::move(first);
  return {};
}

bool Store::render_pending() const { return render_backlog_->waiting.load(); }

StoreResult<void> Store::trash_subtree(const RootTurn& /*turn*/, const Id32& hash, const Id32& group, uint64_t time, ByteView deleted_by,
                                       std::vector<RenderRow>& rows, std::vector<Id32>& trashed) const {
  // Depth first, children before their parent, with an explicit stack so a
  // deep tree cannot exhaust the thread's stack. Every document is entered
  // once: `parent` links that edits turned into a cycle end the descent
  // instead of looping (a document is moved only after its children).
  struct Frame {
    Id32 hash;
    StoredDocument stored;
    std::vector<Id32> children;
    size_t next = 0;
  };
  std::unordered_set<Id32, Id32Hasher> visited;
  std::vector<Frame> stack;

  auto enter = [&](const Id32& h) -> StoreResult<void> {
    if (!visited.insert(h).second) return {};
    auto got = persistence_->get_document(h);
    if (!got.ok()) return StoreError(std::move(got).error());
    if (!*got) return {};
    auto children = persistence_->query(Filter::eq({}, "parent", CborValue::bytes(ByteView(h))));
    if (!children.ok()) return StoreError(std::move(children).error());
    Frame f{h, std::move(**got), {}, 0};
    f.children.reserve(children->size());
    for (const auto& [child, unused] : *children) f.children.push_back(child);
    stack.push_back(std::move(f));
    return {};
  };

  if (auto r = enter(hash); !r.ok()) return r;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.children.size()) {
      Id32 child = top.children[top.next++];
      if (auto r = enter(child); !r.ok()) return r;  // may reallocate the stack: `top` is not used after
      continue;
    }
    Frame f = std::move(top);
    stack.pop_back();

    std::optional<std::string> type;
    if (auto t = f.stored.doc.doc_type()) type = std::string(*t);
    TrashEntry entry;
    entry.root = f.hash;
    entry.doc = f.stored.doc;
    entry.luid = f.stored.luid;
    entry.prev_edit = f.stored.prev_edit;
    entry.doc_type = type;
    entry.deleted_by = Bytes(deleted_by.begin(), deleted_by.end());
    entry.deleted_at = static_cast<int64_t>(time);
    entry.grp = group;
    const PrincipalChange noted(*this, {&f.stored.doc});
    if (auto r = persistence_->put_trash(std::move(entry)); !r.ok()) return StoreError(std::move(r).error());
    if (auto r = persistence_->delete_document(f.hash); !r.ok()) return StoreError(std::move(r).error());
    if (type) {
      // Items leave under the owner the rows were kept for, not the deleter.
      auto archived = domain::temporal_changes_removed(*this, *type, f.hash, f.stored.doc, static_cast<int64_t>(time),
                                                       ByteView(f.stored.luid));
      if (!archived.ok()) return std::move(archived).error();
      rows.push_back(RenderRow{RenderRow::Delete{*type, f.hash}});
      for (auto& r : *archived) rows.push_back(std::move(r));
    }
    trashed.push_back(f.hash);
  }
  return {};
}

StoreResult<std::vector<Id32>> Store::restore_trash_group(const RootTurn& /*turn*/, const Id32& tombstone, const Id32& restore_edit,
                                                          std::vector<RenderRow>& rows) const {
  std::optional<Id32> deleted_root;
  auto deleting = persistence_->log_entry(tombstone);
  if (!deleting.ok()) return StoreError(std::move(deleting).error());
  if (*deleting) deleted_root = (*deleting)->root;

  auto group = persistence_->trash_of_group(tombstone);
  if (!group.ok()) return StoreError(std::move(group).error());
  std::vector<Id32> restored;
  for (auto& e : *group) {
    StoredDocument doc{e.doc, e.luid, e.prev_edit};
    if (deleted_root && e.root == *deleted_root) doc.prev_edit = restore_edit;
    const PrincipalChange noted(*this, {&e.doc});
    if (auto r = persistence_->put_document(e.root, doc); !r.ok()) return StoreError(std::move(r).error());
    if (auto r = persistence_->delete_trash(e.root); !r.ok()) return StoreError(std::move(r).error());
    restored.push_back(e.root);
    if (auto type = e.doc.doc_type()) {
      const uint64_t time = e.doc.time().value_or(0);
      auto def = type_def(*type);
      TimestampColumns columns = def ? def->timestamp_columns : TimestampColumns{};
      rows.push_back(RenderRow{RenderRow::Upsert{
          std::string(*type), e.root,
          render::render_flat(e.doc, columns.created_at, columns.updated_at, time, ByteView(e.luid))}});
    }
  }
  return restored;
}

}  // namespace store
