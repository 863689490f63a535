// Discovery: what a peer's user may pull from this node, as the log entries
// received since the peer's cursor.
#include <algorithm>
#include <unordered_set>

#include "document-store/persistence.hpp"
#include "share.hpp"
#include "document-store/store.hpp"

namespace store {

namespace {

using Candidates = std::vector<DocumentRow>;
using Seen = std::unordered_set<Id32, Id32Hasher>;

// The sizes are compared first, which keeps std::equal from reading past the end of the shorter
// view.
bool equal_bytes(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// The viewer key reaches a filter path, which the persistence writes into
// its SQL text: only lowercase hexadecimal may go there.
bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Does for a trash entry what the "share.users" key filter asks of queried rows. Only the key
// counts, not the value stored under it; a missing share, or one that is not a map, gives false.
bool has_user(const Document& doc, std::string_view key) {
  const CborValue* share = doc.get("share");
  const CborValue* users = share && share->is_map() ? share->get("users") : nullptr;
  if (!users || !users->is_map()) return false;
  for (const auto& [k, v] : *users->as_map()) {
    if (k.is_text() && *k.as_text() == key) return true;
  }
  return false;
}

// Only the CBOR boolean true counts. A number 1 or a text "true" under "self" is not a self share.
bool self_shared(const Document& doc) {
  const CborValue* share = doc.get("share");
  const CborValue* self = share && share->is_map() ? share->get("self") : nullptr;
  return self && self->is_bool() && *self->as_bool();
}

// Appends the rows of one filter whose hash is new to the part.
StoreResult<void> take(Persistence& p, const Filter& filter, Seen& seen, Candidates& out) {
  // A failed query ends the calling part with that error, and no row of this filter has been added
  // by then.
  auto rows = p.query(filter);
  if (!rows.ok()) return StoreError(std::move(rows).error());
  for (auto& row : *rows) {
    // The set remembers roots across all filters of one part, so a document matched by two of them
    // becomes a candidate once.
    if (seen.insert(row.first).second) out.push_back(std::move(row));
  }
  return {};
}

// The caller has already checked that the root is not in the set. The entry takes the same shape
// as a queried row, so collect treats deleted and live documents alike.
void add_trash(const TrashEntry& e, Seen& seen, Candidates& out) {
  seen.insert(e.root);
  out.emplace_back(e.root, StoredDocument{e.doc, e.luid, e.prev_edit});
}

bool by_receipt(const LogEntry& a, const LogEntry& b) { return a.received_at < b.received_at; }

}  // namespace

// Each part gathers candidates broadly by queries and the trash, and collect then decides what is
// really visible. The parts carry their own results, so one can fail while the other holds
// entries. An absent typed part means that no types were asked for, not that it failed.
Store::DiscoveryParts Store::discovery_parts(ByteView viewer, std::optional<ByteView> luid,
                                             const std::vector<std::string>& types, uint64_t since,
                                             const share::VisibilityContext* given) const {
  // The viewer is a peer's identity. The share test admits the one-byte
  // "*" to everything; nothing but a 32-byte identity is offered anything.
  if (viewer.size() != 32) return {std::vector<LogEntry>{}, std::nullopt};
  const std::string key = to_hex(viewer);
  const CborValue viewer_value = CborValue::bytes(viewer);
  // The log is read with a signed time. A cursor of 2^63 cast directly would become the most
  // negative value; clamped, it stays at the far end of the range.
  const auto since_i = static_cast<int64_t>(std::min<uint64_t>(since, INT64_MAX));
  Persistence& p = *persistence_;

  // Both parts test against one context: the principals are read once.
  std::optional<StoreResult<share::VisibilityContext>> built;
  auto collect = [&](const Candidates& candidates) -> StoreResult<std::vector<LogEntry>> {
    // Built by whichever part gets here first and kept outside the lambda. A failed build is kept
    // too, so the second part reports the same error without trying again.
    if (!given && !built) built = visibility_context(viewer);
    if (built && !built->ok()) return built->error();
    const share::VisibilityContext& ctx = given ? *given : built->value();
    std::vector<LogEntry> entries;
    for (const auto& [hash, stored] : candidates) {
      // The byte comparison comes before the visibility test, and the log is read only for
      // documents that pass both. Without a luid no document is dropped at this step.
      if (luid && !equal_bytes(*luid, stored.luid)) continue;
      if (!share::is_visible_to(viewer, hash, stored.doc, ctx)) continue;
      auto log = p.log_of_root_since(hash, since_i);
      if (!log.ok()) return StoreError(std::move(log).error());
      for (auto& e : *log) entries.push_back(std::move(e));
    }
    // Entries were appended document by document, so receipt times interleave: 2 and 9 from one
    // root followed by 4 from the next become 2, 4, 9. Equal times keep their candidate order.
    std::stable_sort(entries.begin(), entries.end(), by_receipt);
    return entries;
  };

  auto shared_part = [&]() -> StoreResult<std::vector<LogEntry>> {
    Seen seen;
    Candidates candidates;
    if (is_lower_hex(key)) {
      if (auto r = take(p, Filter::has_key({}, "share.users", key), seen, candidates); !r.ok()) return r.error();
    }
    // A self share has two possible owners: the identity in "uid", asked for here, or the document
    // whose own hash is the viewer's identity, asked for by the next query.
    if (auto r = take(p, Filter::eq(Filter::eq({}, "share.self", CborValue::boolean(true)), "uid", viewer_value),
                      seen, candidates);
        !r.ok()) {
      return r.error();
    }
    if (auto r = take(p, Filter::eq(Filter::eq({}, "share.self", CborValue::boolean(true)), "hash", viewer_value),
                      seen, candidates);
        !r.ok()) {
      return r.error();
    }
    auto trash = p.all_trash();
    if (!trash.ok()) return StoreError(std::move(trash).error());
    for (const auto& e : *trash) {
      // Roots the queries already gave are skipped, so the queried row wins over the trash entry
      // for the same document.
      if (seen.count(e.root)) continue;
      bool admit = has_user(e.doc, key);
      if (!admit && self_shared(e.doc)) {
        auto uid = e.doc.uid();
        admit = (uid && equal_bytes(*uid, viewer)) || (viewer.size() == 32 && equal_bytes(viewer, ByteView(e.root)));
      }
      if (admit) add_trash(e, seen, candidates);
    }
    return collect(candidates);
  };

  // The set is separate from the shared part's, so a document can be a candidate in both;
  // merged_envelopes removes the double entries. A type listed twice only repeats its queries.
  auto typed_part = [&]() -> StoreResult<std::vector<LogEntry>> {
    Seen seen;
    Candidates candidates;
    for (const auto& t : types) {
      const Filter typed = Filter::eq({}, "_type", CborValue::text(t));
      if (auto r = take(p, Filter::has_key(typed, "share", "public"), seen, candidates); !r.ok()) return r.error();
      if (is_lower_hex(key)) {
        if (auto r = take(p, Filter::has_key(typed, "share.users", key), seen, candidates); !r.ok()) return r.error();
      }
      if (auto r = take(p, Filter::eq(Filter::eq(typed, "share.self", CborValue::boolean(true)), "uid", viewer_value),
                        seen, candidates);
          !r.ok()) {
        return r.error();
      }
    }
    auto trash = p.all_trash();
    if (!trash.ok()) return StoreError(std::move(trash).error());
    for (const auto& e : *trash) {
      if (seen.count(e.root)) continue;
      // A trash entry without a recorded type can match none of the requested ones, so it is left
      // to the shared part.
      if (!e.doc_type || std::find(types.begin(), types.end(), *e.doc_type) == types.end()) continue;
      if (share_allows(e.doc, viewer, key)) add_trash(e, seen, candidates);
    }
    return collect(candidates);
  };

  // The typed part runs even after the shared part has failed, because discover still uses
  // whichever one succeeded.
  DiscoveryParts parts{shared_part(), std::nullopt};
  if (!types.empty()) parts.typed = typed_part();
  return parts;
}

namespace {

// The parts merged: the shared part, then what the typed part adds, each
// entry once, by receipt time.
std::vector<Envelope> merged_envelopes(std::vector<LogEntry> merged, std::vector<LogEntry>* typed) {
  // A null pointer leaves the shared entries as they are, already sorted by collect. Otherwise
  // entries are told apart by their own hash, not by their root, since one document can have many.
  if (typed) {
    Seen recorded;
    for (const auto& e : merged) recorded.insert(e.hash);
    for (auto& e : *typed) {
      if (recorded.insert(e.hash).second) merged.push_back(std::move(e));
    }
    // Shared entries stand first before this stable sort, so they stay first on a tie: shared 3, 8
    // and typed 5, 8 give 3, 5, 8 (shared), 8 (typed).
    std::stable_sort(merged.begin(), merged.end(), by_receipt);
  }
  std::vector<Envelope> out;
  out.reserve(merged.size());
  for (const auto& e : merged) out.push_back(Envelope::from_log_entry(e));
  return out;
}

// The merged parts, or the first failure of either.
StoreResult<std::vector<Envelope>> whole(StoreResult<std::vector<LogEntry>> shared,
                                         std::optional<StoreResult<std::vector<LogEntry>>> typed) {
  // When both parts failed, the shared part's error is the one reported.
  if (!shared.ok()) return std::move(shared).error();
  if (typed && !typed->ok()) return std::move(*typed).error();
  return merged_envelopes(std::move(shared).value(), typed ? &typed->value() : nullptr);
}

}  // namespace

// Gives what could be read: a failed part counts as empty, so an empty answer may mean either
// nothing new or a failure. A caller that must tell these apart, for instance before moving its
// cursor on, needs discover_whole.
std::vector<Envelope> Store::discover(ByteView viewer, std::optional<ByteView> luid,
                                      const std::vector<std::string>& types, uint64_t since) const {
  auto parts = discovery_parts(viewer, luid, types, since);
  std::vector<LogEntry> shared;
  if (parts.shared.ok()) shared = std::move(parts.shared).value();
  // Points into `parts`, which must therefore outlive the merge; the merge moves entries out of
  // it.
  std::vector<LogEntry>* typed = parts.typed && parts.typed->ok() ? &parts.typed->value() : nullptr;
  return merged_envelopes(std::move(shared), typed);
}

StoreResult<std::vector<Envelope>> Store::discover_whole(ByteView viewer, std::optional<ByteView> luid,
                                                         const std::vector<std::string>& types,
                                                         uint64_t since) const {
  auto parts = discovery_parts(viewer, luid, types, since);
  return whole(std::move(parts.shared), std::move(parts.typed));
}

// Uses the caller's context instead of building one, so it has to be the context of this same
// viewer; nothing here compares the two. It is only borrowed for the call.
StoreResult<std::vector<Envelope>> Store::discover_whole(ByteView viewer, const share::VisibilityContext& ctx,
                                                         std::optional<ByteView> luid,
                                                         const std::vector<std::string>& types,
                                                         uint64_t since) const {
  auto parts = discovery_parts(viewer, luid, types, since, &ctx);
  return whole(std::move(parts.shared), std::move(parts.typed));
}

}  // namespace store
