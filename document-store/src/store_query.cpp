// The store's reads: plain gets and queries, a viewer's principals and
// visibility context, and the share-aware read of a document tree's log.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "document-store/persistence.hpp"
#include "share.hpp"
#include "document-store/store.hpp"

namespace store {

namespace {

// Log rows a page reads at least at a time, however few it needs.
constexpr size_t kFirstTreeRead = 64;
// Documents a page reads in one storage call for the visibility tests.
constexpr size_t kDocumentsReadAhead = 64;

// `given` with its parent lookup remembered for one call: documents that
// take their share from their parent ask for it one by one, and the many
// children of one parent ask for the same one, so each parent is fetched once.
share::VisibilityContext with_parents_fetched_once(const share::VisibilityContext& given) {
  share::VisibilityContext ctx = given;
  if (given.fetch_parent) {
    auto fetched = std::make_shared<std::unordered_map<Id32, std::optional<Document>, Id32Hasher>>();
    ctx.fetch_parent = [fetch = given.fetch_parent, fetched](const Id32& hash) -> std::optional<Document> {
      auto it = fetched->find(hash);
      if (it == fetched->end()) it = fetched->emplace(hash, fetch(hash)).first;
      return it->second;
    };
  }
  return ctx;
}

}  // namespace

StoreResult<std::optional<Document>> Store::get(const Id32& hash) const {
  auto got = persistence_->get_document_value(hash);
  if (!got.ok()) return StoreError(std::move(got).error());
  return std::move(got).value();
}

StoreResult<std::vector<DocumentRow>> Store::query(const Filter& filter) const {
  auto rows = persistence_->query(filter);
  if (!rows.ok()) return StoreError(std::move(rows).error());
  return std::move(rows).value();
}

// ---- Principals ----------------------------------------------------------------------

std::vector<std::string> member_principals(std::optional<std::string_view> role, std::string_view type_name,
                                           const Id32& hash, const std::vector<std::string>& roles) {
  const std::string scope = std::string(type_name) + "_" + to_hex(ByteView(hash));
  if (!role || roles.empty()) return {scope};
  size_t from = roles.size() - 1;
  for (size_t i = 0; i < roles.size(); ++i) {
    if (roles[i] == *role) {
      from = i;
      break;
    }
  }
  std::vector<std::string> out;
  for (size_t i = from; i < roles.size(); ++i) out.push_back(scope + ":" + roles[i]);
  return out;
}

void resolve_share_principals(const Store& store, std::string_view member_key, const Document& doc,
                              const Id32& hash, std::string_view type_name, const ShareDecl& decl,
                              std::vector<std::string>& principals) {
  std::optional<std::vector<ShareMember>> members;
  if (const auto& hook = store.share_groups_hook()) members = hook->members(doc, type_name);
  if (!members) members = domain::hex_id_list(doc, decl);
  if (!members) return;
  for (const auto& m : *members) {
    if (m.id != member_key) continue;
    std::optional<std::string_view> role;
    if (m.role) role = *m.role;
    for (auto& p : member_principals(role, type_name, hash, decl.roles)) principals.push_back(std::move(p));
    return;
  }
}

bool share_allows(const Document& doc, ByteView viewer, std::string_view member_key) {
  const CborValue* share = doc.get("share");
  if (!share || !share->is_map()) return false;
  if (share->get("public")) return true;
  if (const CborValue* users = share->get("users"); users && users->is_map()) {
    for (const auto& [k, v] : *users->as_map()) {
      if (k.is_text() && *k.as_text() == member_key) return true;
    }
  }
  if (const CborValue* self = share->get("self"); self && self->is_bool() && *self->as_bool()) {
    auto uid = doc.uid();
    if (uid && uid->size() == viewer.size() && std::equal(uid->begin(), uid->end(), viewer.begin())) return true;
  }
  return false;
}

StoreResult<std::vector<std::string>> Store::viewer_principals(ByteView viewer) const {
  const std::string key = to_hex(viewer);
  std::vector<std::string> principals{"user_" + key};

  std::vector<std::pair<std::string, ShareDecl>> shared;
  std::vector<std::string> undeclared;
  const bool resolver = share_groups_ != nullptr;
  for_each_type([&](const std::string& name, const TypeDef& def) {
    if (def.share) {
      shared.emplace_back(name, *def.share);
    } else if (resolver) {
      undeclared.push_back(name);
    }
    return false;
  });

  // The trash is read once for every shared type, not once per type.
  std::optional<std::vector<TrashEntry>> trash;
  for (const auto& [name, decl] : shared) {
    auto docs = persistence_->query(Filter::eq({}, "_type", CborValue::text(name)));
    if (!docs.ok()) return StoreError(std::move(docs).error());
    for (const auto& [hash, stored] : *docs) {
      resolve_share_principals(*this, key, stored.doc, hash, name, decl, principals);
    }
    if (!trash) {
      auto all = persistence_->all_trash();
      if (!all.ok()) return StoreError(std::move(all).error());
      trash = std::move(all).value();
    }
    for (const auto& e : *trash) {
      if (e.doc_type && *e.doc_type == name) resolve_share_principals(*this, key, e.doc, e.root, name, decl, principals);
    }
  }
  for (const auto& name : undeclared) {
    auto docs = persistence_->query(Filter::eq({}, "_type", CborValue::text(name)));
    if (!docs.ok()) return StoreError(std::move(docs).error());
    for (const auto& [hash, stored] : *docs) {
      auto members = share_groups_->members(stored.doc, name);
      if (!members) continue;
      bool listed = std::any_of(members->begin(), members->end(), [&](const ShareMember& m) { return m.id == key; });
      if (!listed) continue;
      for (auto& p : share_groups_->group_keys(stored.doc, hash, name, {})) principals.push_back(std::move(p));
    }
  }
  return principals;
}

StoreResult<share::VisibilityContext> Store::visibility_context(ByteView viewer) const {
  // Contexts are built for peers' identities, and the share test that
  // follows admits the one-byte "*" to everything: refuse any other length.
  if (viewer.size() != 32) return StoreError::invalid_field("viewer must be a 32-byte identity");
  auto principals = viewer_principals(viewer);
  if (!principals.ok()) return std::move(principals).error();
  return visibility_context_with(std::move(principals).value());
}

share::VisibilityContext Store::visibility_context_with(std::vector<std::string> principals) const {
  share::VisibilityContext ctx;
  ctx.principals = std::move(principals);
  if (auto hook = share_resolver()) ctx.share_hook = *hook;
  // A store over storage always has its parent fetcher (it is made with the
  // store); one without storage has no parents to fetch.
  if (fetch_parent_) {
    ctx.fetch_parent = [fetch = fetch_parent_](const Id32& hash) { return fetch(ByteView(hash)); };
  }
  ctx.share_resolver = default_share_resolver(*this);
  return ctx;
}

// ---- Visible log of a tree --------------------------------------------------------------

StoreResult<std::vector<DocumentRow>> Store::collect_subtree(const Id32& root) const {
  auto found = persistence_->subtree(root);
  if (!found.ok()) return StoreError(std::move(found).error());
  return std::move(found).value();
}

StoreResult<std::vector<LogEntry>> Store::query_visible(const Id32& root, ByteView viewer, uint64_t since,
                                                        std::optional<size_t> limit, std::optional<ByteView> luid,
                                                        std::optional<std::string_view> type_name) const {
  // The viewer is a peer's identity. The share test admits the one-byte
  // "*" everywhere; anything but a 32-byte identity sees nothing here.
  if (viewer.size() != 32) return std::vector<LogEntry>{};
  // Receipt times are stored signed: no entry lies beyond the signed range.
  if (since > static_cast<uint64_t>(INT64_MAX)) return std::vector<LogEntry>{};
  auto ctx = visibility_context(viewer);
  if (!ctx.ok()) return std::move(ctx).error();
  return query_visible(root, viewer, *ctx, since, limit, luid, type_name);
}

StoreResult<std::vector<LogEntry>> Store::query_visible(const Id32& root, ByteView viewer,
                                                        const share::VisibilityContext& given, uint64_t since,
                                                        std::optional<size_t> limit, std::optional<ByteView> luid,
                                                        std::optional<std::string_view> type_name) const {
  if (viewer.size() != 32) return std::vector<LogEntry>{};
  if (since > static_cast<uint64_t>(INT64_MAX)) return std::vector<LogEntry>{};
  auto same_luid = [&](const Bytes& stored) {
    return !luid || (luid->size() == stored.size() && std::equal(luid->begin(), luid->end(), stored.begin()));
  };
  const share::VisibilityContext ctx = with_parents_fetched_once(given);

  std::vector<Id32> visible;
  auto stored = persistence_->get_document(root);
  if (!stored.ok()) return StoreError(std::move(stored).error());
  if (*stored) {
    if (!same_luid((*stored)->luid)) return std::vector<LogEntry>{};
    if (!share::is_visible_to(viewer, root, (*stored)->doc, ctx)) return std::vector<LogEntry>{};
  } else {
    auto trashed = persistence_->trash_entry(root);
    if (!trashed.ok()) return StoreError(std::move(trashed).error());
    if (!*trashed) return std::vector<LogEntry>{};
    if (!same_luid((*trashed)->luid)) return std::vector<LogEntry>{};
    if (!share::is_visible_to(viewer, root, (*trashed)->doc, ctx)) return std::vector<LogEntry>{};
  }
  visible.push_back(root);

  auto subtree = collect_subtree(root);
  if (!subtree.ok()) return std::move(subtree).error();
  for (const auto& [hash, doc] : *subtree) {
    if (share::is_visible_to(viewer, hash, doc.doc, ctx)) visible.push_back(hash);
  }

  // Trashed documents are reached below a visible document, or below a
  // trashed one already reached, and leave only when the viewer may see
  // them: a deleted document keeps its share. One the viewer may not see
  // still stays in the closure, so its own deleted children are tested.
  auto trash = persistence_->all_trash();
  if (!trash.ok()) return StoreError(std::move(trash).error());
  std::unordered_map<Id32, std::vector<size_t>, Id32Hasher> trash_below;
  for (size_t i = 0; i < trash->size(); ++i) {
    const CborValue* parent = (*trash)[i].doc.get("parent");
    if (!parent || !parent->is_bytes() || parent->as_bytes()->size() != 32) continue;
    Id32 p;
    std::copy(parent->as_bytes()->begin(), parent->as_bytes()->end(), p.begin());
    trash_below[p].push_back(i);
  }
  if (!trash_below.empty()) {
    std::unordered_set<Id32, Id32Hasher> closure(visible.begin(), visible.end());
    std::vector<Id32> reach(visible.begin(), visible.end());
    for (size_t next = 0; next < reach.size(); ++next) {
      auto it = trash_below.find(reach[next]);
      if (it == trash_below.end()) continue;
      for (size_t i : it->second) {
        const auto& e = (*trash)[i];
        if (!closure.insert(e.root).second) continue;
        reach.push_back(e.root);
        if (share::is_visible_to(viewer, e.root, e.doc, ctx)) visible.push_back(e.root);
      }
    }
  }

  auto log = persistence_->log_of_roots_since(visible, static_cast<int64_t>(since));
  if (!log.ok()) return StoreError(std::move(log).error());
  std::vector<LogEntry> entries;
  entries.reserve(log->size());
  for (auto& e : *log) {
    if (type_name && (!e.doc_type || *e.doc_type != *type_name)) continue;
    entries.push_back(std::move(e));
  }
  if (limit && entries.size() > *limit) entries.resize(*limit);
  return entries;
}

StoreResult<Store::VisiblePage> Store::query_visible_page(const Id32& root, ByteView viewer,
                                                         const share::VisibilityContext& given, uint64_t since,
                                                         size_t at_least, std::optional<ByteView> luid,
                                                         std::optional<std::string_view> type_name) const {
  VisiblePage page;
  page.complete = true;
  if (viewer.size() != 32) return page;
  if (since > static_cast<uint64_t>(INT64_MAX)) return page;
  auto same_luid = [&](const Bytes& stored) {
    return !luid || (luid->size() == stored.size() && std::equal(luid->begin(), luid->end(), stored.begin()));
  };
  const share::VisibilityContext ctx = with_parents_fetched_once(given);

  // The root decides for the whole tree, as in query_visible.
  auto stored = persistence_->get_document(root);
  if (!stored.ok()) return StoreError(std::move(stored).error());
  if (*stored) {
    if (!same_luid((*stored)->luid) || !share::is_visible_to(viewer, root, (*stored)->doc, ctx)) return page;
  } else {
    auto trashed = persistence_->trash_entry(root);
    if (!trashed.ok()) return StoreError(std::move(trashed).error());
    if (!*trashed || !same_luid((*trashed)->luid) || !share::is_visible_to(viewer, root, (*trashed)->doc, ctx))
      return page;
  }

  // What the page's documents need, each read once per call.
  std::unordered_map<Id32, bool, Id32Hasher> live_seen;
  // Documents of the rows ahead, read together: one storage call for a
  // run of rows rather than one for each, which under a busy writer means
  // one wait for the storage instead of many.
  std::unordered_map<Id32, std::optional<StoredDocument>, Id32Hasher> ahead;
  auto read_ahead = [&](const std::vector<TreeLogRow>& rows, size_t from, size_t to) -> StoreResult<void> {
    std::vector<Id32> wanted;
    for (size_t j = from; j < to && wanted.size() < kDocumentsReadAhead; ++j) {
      const Id32& h = rows[j].entry.root;
      if (rows[j].trash_depth != 0 || h == root || live_seen.count(h) || ahead.count(h)) continue;
      ahead.emplace(h, std::nullopt);
      wanted.push_back(h);
    }
    if (wanted.empty()) return {};
    auto got = persistence_->get_documents(wanted);
    if (!got.ok()) return StoreError(std::move(got).error());
    for (auto& [h, stored] : *got) ahead.insert_or_assign(h, std::move(stored));
    return {};
  };
  auto live_visible = [&](const Id32& hash) -> StoreResult<bool> {
    if (hash == root) return true;
    if (auto it = live_seen.find(hash); it != live_seen.end()) return it->second;
    std::optional<StoredDocument> doc;
    if (auto it = ahead.find(hash); it != ahead.end()) {
      doc = std::move(it->second);
      ahead.erase(it);
    } else {
      auto got = persistence_->get_document(hash);
      if (!got.ok()) return StoreError(std::move(got).error());
      doc = std::move(got).value();
    }
    const bool visible = doc && share::is_visible_to(viewer, hash, doc->doc, ctx);
    live_seen.emplace(hash, visible);
    return visible;
  };
  std::unordered_map<Id32, std::optional<TrashEntry>, Id32Hasher> trash_seen;
  auto trash_of = [&](const Id32& hash) -> StoreResult<const std::optional<TrashEntry>*> {
    auto it = trash_seen.find(hash);
    if (it == trash_seen.end()) {
      auto got = persistence_->trash_entry(hash);
      if (!got.ok()) return StoreError(std::move(got).error());
      it = trash_seen.emplace(hash, std::move(got).value()).first;
    }
    return &it->second;
  };
  // A deleted document counts when the viewer may see it and the first
  // live document above it (past other deleted ones) is the root or one
  // the viewer may see: query_visible reaches the trash only from there.
  auto trash_included = [&](const Id32& hash) -> StoreResult<bool> {
    auto entry = trash_of(hash);
    if (!entry.ok()) return std::move(entry).error();
    if (!**entry || !share::is_visible_to(viewer, hash, (***entry).doc, ctx)) return false;
    std::optional<Id32> above = (***entry).doc.parent();
    for (size_t steps = 0; above && steps < 10000; ++steps) {
      if (*above == root) return true;
      auto up = trash_of(*above);
      if (!up.ok()) return std::move(up).error();
      if (!**up) return live_visible(*above);
      above = (***up).doc.parent();
    }
    return false;
  };

  std::unordered_set<Id32, Id32Hasher> taken;
  auto from = static_cast<int64_t>(since);
  // One more than needed: the read's last group may be cut, and goes.
  size_t read = std::max<size_t>(at_least + 1, kFirstTreeRead);
  for (;;) {
    auto rows = persistence_->tree_log_after(root, from, read);
    if (!rows.ok()) return StoreError(std::move(rows).error());
    const bool last_read = rows->size() < read;
    // Whole receivedAt groups only: the read may have cut the last one.
    size_t usable = rows->size();
    if (!last_read) {
      const int64_t cut = rows->back().entry.received_at;
      while (usable > 0 && (*rows)[usable - 1].entry.received_at == cut) --usable;
      if (usable == 0) {
        read *= 2;  // one group larger than the read
        continue;
      }
    }
    for (size_t i = 0; i < usable; ++i) {
      // Enough, and a group ends here: what follows is not looked at.
      if (i > 0 && page.entries.size() >= at_least &&
          (*rows)[i].entry.received_at != (*rows)[i - 1].entry.received_at) {
        page.complete = false;
        return page;
      }
      LogEntry& e = (*rows)[i].entry;
      if (type_name && (!e.doc_type || *e.doc_type != *type_name)) continue;
      if (taken.count(e.hash)) continue;
      if ((*rows)[i].trash_depth == 0 && e.root != root && !live_seen.count(e.root) && !ahead.count(e.root)) {
        if (auto r = read_ahead(*rows, i, usable); !r.ok()) return std::move(r).error();
      }
      auto included = (*rows)[i].trash_depth == 0 ? live_visible(e.root) : trash_included(e.root);
      if (!included.ok()) return std::move(included).error();
      if (!*included) continue;
      taken.insert(e.hash);
      page.entries.push_back(std::move(e));
    }
    if (last_read) return page;
    from = (*rows)[usable - 1].entry.received_at;
    if (page.entries.size() >= at_least) {
      page.complete = false;
      return page;
    }
  }
}

// ---- One document by type and author ------------------------------------------------------

StoreResult<std::vector<LogEntry>> Store::find_visible(std::string_view type_name, ByteView uid, ByteView viewer,
                                                       ByteView luid, uint64_t since) const {
  return find_visible_with(type_name, uid, viewer, nullptr, luid, since);
}

StoreResult<std::vector<LogEntry>> Store::find_visible(std::string_view type_name, ByteView uid, ByteView viewer,
                                                       const share::VisibilityContext& ctx, ByteView luid,
                                                       uint64_t since) const {
  return find_visible_with(type_name, uid, viewer, &ctx, luid, since);
}

StoreResult<std::vector<LogEntry>> Store::find_visible_with(std::string_view type_name, ByteView uid, ByteView viewer,
                                                            const share::VisibilityContext* given, ByteView luid,
                                                            uint64_t since) const {
  auto docs = persistence_->query(Filter::eq(Filter::eq({}, "_type", CborValue::text(std::string(type_name))), "uid",
                                             CborValue::bytes(uid)));
  if (!docs.ok()) return StoreError(std::move(docs).error());
  std::optional<share::VisibilityContext> built;
  if (!given) {
    auto ctx = visibility_context(viewer);
    if (!ctx.ok()) return std::move(ctx).error();
    built = std::move(ctx).value();
  }
  const share::VisibilityContext& ctx = given ? *given : *built;
  for (const auto& [hash, stored] : *docs) {
    if (stored.luid.size() != luid.size() || !std::equal(luid.begin(), luid.end(), stored.luid.begin())) continue;
    if (!share::is_visible_to(viewer, hash, stored.doc, ctx)) continue;
    if (since > static_cast<uint64_t>(INT64_MAX)) return std::vector<LogEntry>{};
    auto log = persistence_->log_of_root_since(hash, static_cast<int64_t>(since));
    if (!log.ok()) return StoreError(std::move(log).error());
    return std::move(log).value();
  }
  return std::vector<LogEntry>{};
}

}  // namespace store
