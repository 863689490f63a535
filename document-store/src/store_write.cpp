// The local writes: create, edit (change, delete, restore), save, delete.
//
// Every write appends its log entry before it changes the documents or the
// trash (a creation stores the document first), renders last, and undoes
// nothing when a later step fails. Edits run holding their root's turn.
#include <algorithm>
#include <cstring>

#include "document-store/doc_cbor.hpp"
#include "edit_record.hpp"
#include "document-store/operators.hpp"
#include "document-store/persistence.hpp"
#include "render.hpp"
#include "schema_validator.hpp"
#include "document-store/store.hpp"
#include "validator.hpp"

namespace store {

namespace {

const char* kind_name(const CborValue& v) {
  switch (v.kind()) {
    case CborValue::Kind::Integer: return "integer";
    case CborValue::Kind::Bytes: return "bytes";
    case CborValue::Kind::Float: return "float";
    case CborValue::Kind::Text: return "text";
    case CborValue::Kind::Bool: return "bool";
    case CborValue::Kind::Null: return "null";
    case CborValue::Kind::Tag: return "tag";
    case CborValue::Kind::Array: return "array";
    case CborValue::Kind::Map: return "map";
  }
  return "unknown";
}

// The sizes are compared first because std::equal reads as many bytes from `b` as `a` holds and
// would run past the end of a shorter `b`.
bool bytes_equal(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// Returns an owned string, so the type stays valid after the document is moved or changed.
std::optional<std::string> text_type(const Document& doc) {
  auto t = doc.doc_type();
  if (!t) return std::nullopt;
  return std::string(*t);
}

// The type's time-column settings; the defaults for an unregistered type.
TimestampColumns time_columns_of(const Store& store, std::string_view type_name) {
  auto def = store.type_def(type_name);
  return def ? def->timestamp_columns : TimestampColumns{};
}

// The first Eq predicate on exactly "hash": its 32 bytes.
StoreResult<Id32> pinned_hash(const Filter& filter) {
  // The first Eq on "hash" decides: if its value is not 32 bytes the edit is refused at once,
  // without looking for a later one that would fit. Predicates on other paths, or of another kind,
  // are passed over here; edit_locked matches the whole filter against the document.
  for (const auto& p : filter.predicates) {
    if (p.kind != FilterPredicate::Kind::Eq || p.path != "hash") continue;
    const Bytes* b = p.value.as_bytes();
    if (!b || b->size() != 32) {
      return StoreError(operators::FilterError::invalid("edit filter 'hash' must be 32 bytes, got " + p.value.debug()));
    }
    Id32 id;
    std::memcpy(id.data(), b->data(), 32);
    return id;
  }
  return StoreError(operators::FilterError::invalid("edit filter must contain a 'hash' predicate"));
}

// The fields an edit record and a restore record have in common. Callers add "update", and where
// needed "share" and "write", before the record is hashed, since a field added later would not be
// covered by the hash. Without a type the record simply gets none.
Document edit_record_base(const Id32& root, const Id32& prev, ByteView uid, uint64_t time,
                          const std::optional<std::string>& type) {
  Document rec;
  rec.set("root", CborValue::bytes(ByteView(root)));
  rec.set("prev", CborValue::bytes(ByteView(prev)));
  rec.set("uid", CborValue::bytes(uid));
  rec.set("time", CborValue::uinteger(time));
  if (type) rec.set_type(*type);
  return rec;
}

// The record's hash and stored bytes, both before any signature exists.
// The document hash is the SHA-256 of exactly these bytes, so they are
// encoded once.
StoreResult<std::pair<Id32, Bytes>> hash_record(const Document& rec) {
  auto bytes = rec.hashable_bytes();
  if (!bytes.ok()) return StoreError(std::move(bytes).error());
  // The hash is taken while the bytes are still here; the next line moves them into the result.
  Id32 hash = sha256(*bytes);
  return std::make_pair(hash, std::move(bytes).value());
}

}  // namespace

// Without a signer this succeeds with an empty optional, and the log entry is then stored
// unsigned. With one, the result holds exactly one signature, which is why create may take front()
// without a test.
StoreResult<std::optional<std::vector<Signature>>> Store::sign(ByteView uid, const Id32& hash,
                                                               ByteView intent) const {
  if (!signer_) return std::optional<std::vector<Signature>>();
  auto signed_ = signer_->sign(uid, hash, intent);
  if (!signed_.ok()) return StoreError::signer(std::move(signed_).error());
  Signature sig = std::move(signed_).value();
  // A signature for anyone but the writer would be stored as the writer's
  // and fail every peer's verification; refuse it before anything is kept.
  if (!bytes_equal(sig.uid, uid)) {
    return StoreError::signer("signature is for uid " + to_hex(sig.uid) + ", not for " + to_hex(uid));
  }
  // A claim set by the signer is kept; otherwise the intent bytes that were passed for signing are
  // stored as the claim.
  if (!sig.claim) sig.claim = Bytes(intent.begin(), intent.end());
  return std::optional<std::vector<Signature>>(std::vector<Signature>{std::move(sig)});
}

// ---- Create ---------------------------------------------------------------------

StoreResult<Id32> Store::create(std::string_view type_name, Document doc, ByteView luid) {
  const CborValue* uid_value = doc.get("uid");
  if (!uid_value || !uid_value->is_bytes()) return StoreError::missing_field("uid");
  // An owned copy, because `doc` gets further fields set below while the uid is still needed for
  // the rules, the signature and the temporal changes.
  const Bytes uid = *uid_value->as_bytes();
  // No "parent" at all is fine, but a present one must be exactly 32 bytes. An explicit null is
  // refused with "got null", and a 31-byte value with "got bytes", as the message names the kind
  // and not the length.
  if (const CborValue* parent = doc.get("parent")) {
    if (!parent->is_bytes() || parent->as_bytes()->size() != 32) {
      return StoreError::invalid_field(std::string("'parent' must be a 32-byte hash or not set; got ") +
                                       kind_name(*parent));
    }
  }
  // Type and time must be settled before hash_record runs: the hash becomes the document's key, so
  // setting them afterwards would store content the key does not match. The type argument replaces
  // one already in the document, while a time the caller gave is kept. The dereference of
  // doc.time() below relies on the time being filled in here.
  doc.set_type(type_name);
  if (!doc.time()) doc.set("time", CborValue::uinteger(now_millis()));
  const uint64_t time = *doc.time();

  if (auto valid = schema_validator::validate(schema_validator_.get(), type_name, doc.value()); !valid.ok()) {
    return std::move(valid).error();
  }
  // A creation is tested against write rules just when it has a parent. There is no old version,
  // so the old side is null and the document's own rules are passed as an empty map.
  if (enforce_write_rules_ && doc.parent()) {
    auto violations = validator::validate_write(nullptr, &doc, CborValue::map(), uid, rule_context());
    if (!violations.empty()) return StoreError::write_rule(std::move(violations));
  }

  auto hashed = hash_record(doc);
  if (!hashed.ok()) return std::move(hashed).error();
  auto [hash, bytes] = std::move(hashed).value();

  std::optional<std::vector<Signature>> signatures;
  if (signer_) {
    auto intent = intent_bytes(Intent::create(std::string(type_name), time));
    if (!intent.ok()) return StoreError(std::move(intent).error());
    auto s = sign(uid, hash, *intent);
    if (!s.ok()) return std::move(s).error();
    signatures = std::move(s).value();
    // Added after hashing, so the key covers the unsigned content. The log entry keeps those
    // unsigned bytes and carries the signatures in a field of its own, while the stored document
    // has them under "signed".
    doc.set("signed", CborValue::array({signed_to_value(signatures->front())}));
  }

  // The new root's turn: an inbound copy of the same genesis waits for
  // this write to finish rather than interleaving with it.
  RootTurn turn = lock_root(hash);
  // Declared after `turn`, so it is destroyed first: its whole lifetime, from before the put until
  // the return, lies within the root's turn.
  const PrincipalChange noted(*this, {&doc});
  // The document's own hash is stored as its latest edit, which starts the chain. A document
  // created as H gives its first edit E1 the prev H; E1 is then stored as latest, so the next edit
  // E2 gets the prev E1.
  if (auto r = persistence_->put_document(hash, StoredDocument{doc, Bytes(luid.begin(), luid.end()), hash}); !r.ok()) {
    return StoreError(std::move(r).error());
  }
  // A creation's entry has the same hash and root, and `prev` is left unset, unlike the entries of
  // log_edit_record.
  LogEntry entry;
  entry.hash = hash;
  entry.root = hash;
  entry.doc_type = std::string(type_name);
  entry.time = static_cast<int64_t>(time);
  entry.received_at = static_cast<int64_t>(now_millis());
  entry.cbor = std::move(bytes);
  entry.signed_ = std::move(signatures);
  if (auto r = persistence_->append_log(std::move(entry)); !r.ok()) return StoreError(std::move(r).error());

  // The null old version marks a creation. From here on the document and its log entry are stored,
  // so an error returned below does not mean that nothing was written.
  auto temporal = domain::temporal_changes(*this, type_name, hash, nullptr, &doc, static_cast<int64_t>(time),
                                           ByteView(uid));
  if (!temporal.ok()) return std::move(temporal).error();
  auto columns = time_columns_of(*this, type_name);
  std::vector<RenderRow> rows;
  rows.reserve(temporal->size() + 1);
  // The document's own row goes in front of the rows derived from it, and all go to the handler as
  // one batch. If the handler refuses, run_render_handler keeps the batch for render_backlog to
  // try again, and the caller still gets the error.
  rows.push_back(RenderRow{RenderRow::Upsert{
      std::string(type_name), hash, render::render_flat(doc, columns.created_at, columns.updated_at, time, luid)}});
  for (auto& r : *temporal) rows.push_back(std::move(r));
  if (auto r = run_render_handler(std::move(rows)); !r.ok()) return std::move(r).error();
  return hash;
}

// ---- Local edit ---------------------------------------------------------------------

StoreResult<EditOutcome> Store::apply_local_edit(ByteView uid, const Filter& filter, const operators::Update& update,
                                                 std::optional<uint64_t> time) {
  auto pinned = pinned_hash(filter);
  if (!pinned.ok()) return std::move(pinned).error();
  const Id32 target = *pinned;
  // A restore branches off before any turn is taken: its target lies in the trash, and the turn it
  // needs is that of the root whose deletion put it there, which may be another document.
  if (update.restore) {
    if (update.del) {
      return StoreError(operators::OperatorError::invalid("$restore and $delete are mutually exclusive"));
    }
    return apply_local_restore(target, uid, time);
  }

  // The target is nearly always the document key: take its turn and read
  // it; only for an edit hash look the root up and take that turn instead.
  RootTurn turn = lock_root(target);
  auto stored = persistence_->get_document(target);
  if (!stored.ok()) return StoreError(std::move(stored).error());
  if (*stored) return edit_locked(turn, target, std::move(**stored), uid, filter, update, time);
  turn.unlock();

  // The first turn has been given back, so this path holds one turn at a time. The entry may also
  // name the target itself as root, as a creation's entry does, and then the same turn is taken
  // again. With target E2, an edit of document H, the entry leads to H, and H is what gets locked,
  // read and edited.
  auto entry = persistence_->log_entry(target);
  if (!entry.ok()) return StoreError(std::move(entry).error());
  if (!*entry) return StoreError::not_found();
  const Id32 root = (*entry)->root;
  turn = lock_root(root);
  auto doc = persistence_->get_document(root);
  if (!doc.ok()) return StoreError(std::move(doc).error());
  if (!*doc) return StoreError::not_found();
  return edit_locked(turn, root, std::move(**doc), uid, filter, update, time);
}

// Hashes, signs and appends a record, in that order, so a failure to hash or sign leaves no entry
// behind. The signature is made for the record's hash, with an intent naming the root and the
// time. The returned hash becomes the document's latest edit or, for a deletion, the id of the
// trash group.
StoreResult<Id32> Store::log_edit_record(const Document& rec, const Id32& root, const Id32& prev,
                                         const std::optional<std::string>& doc_type, uint64_t t, ByteView uid) {
  auto hashed = hash_record(rec);
  if (!hashed.ok()) return std::move(hashed).error();
  auto [edit_hash, bytes] = std::move(hashed).value();
  std::optional<std::vector<Signature>> signatures;
  if (signer_) {
    auto intent = intent_bytes(Intent::edit(root, t));
    if (!intent.ok()) return StoreError(std::move(intent).error());
    auto s = sign(uid, edit_hash, *intent);
    if (!s.ok()) return std::move(s).error();
    signatures = std::move(s).value();
  }
  LogEntry entry;
  entry.hash = edit_hash;
  entry.prev = prev;
  entry.root = root;
  entry.doc_type = doc_type;
  entry.time = static_cast<int64_t>(t);
  entry.received_at = static_cast<int64_t>(now_millis());
  entry.cbor = std::move(bytes);
  entry.signed_ = std::move(signatures);
  if (auto r = persistence_->append_log(std::move(entry)); !r.ok()) return StoreError(std::move(r).error());
  return edit_hash;
}

// The caller must hold the turn of `key` and have read `stored` under it; otherwise `prev` and the
// new content could rest on an outdated version. The filter, the operators, the schema and the
// write rules are all checked before the log append, so an edit they refuse leaves neither an
// entry nor a changed document.
StoreResult<EditOutcome> Store::edit_locked(const RootTurn& turn, const Id32& key, StoredDocument stored, ByteView uid, const Filter& filter,
                                            const operators::Update& update, std::optional<uint64_t> time) {
  auto bindings = operators::match_edit_filter(stored.doc, filter);
  if (!bindings.ok()) return StoreError(std::move(bindings).error());
  auto bound = bind_positional_paths(update, *bindings);
  if (!bound.ok()) return StoreError(std::move(bound).error());
  // `effective` may refer into `bound`, so `bound` has to outlive its last use. The record below
  // stores `effective`, so the log holds the update as it was applied, not as the caller wrote it.
  const operators::Update& effective = bound->has_value() ? **bound : update;

  // One time serves the record, the log entry, the trash entries and the rendering, so they agree
  // even when the clock moves on during the edit.
  const uint64_t t = time ? *time : now_millis();
  auto applied = operators::apply_update(stored.doc, effective);
  if (!applied.ok()) return StoreError(std::move(applied).error());
  // An empty `next` means the update deletes the document. The tests of `next` below all follow
  // from this, and the schema check is skipped for a deletion as well as for a document without a
  // type.
  std::optional<Document> next = std::move(applied).value();

  if (next) {
    if (auto type = next->doc_type()) {
      auto valid = schema_validator::validate(schema_validator_.get(), *type, next->value());
      if (!valid.ok()) return std::move(valid).error();
    }
  }
  // The rules come from the stored version, so an edit that changes "write" is judged by the rules
  // in force before it. Both sides are given their key through with_hash_field, and a null new
  // side stands for a deletion.
  if (enforce_write_rules_) {
    Document old_side = with_hash_field(stored.doc, key);
    std::optional<Document> new_side;
    if (next) new_side = with_hash_field(*next, key);
    auto violations = validator::validate_write(&old_side, new_side ? &*new_side : nullptr,
                                                stored.doc.write_rules(), uid, rule_context());
    if (!violations.empty()) return StoreError::write_rule(std::move(violations));
  }

  const auto old_type = text_type(stored.doc);
  // A stored document without a latest edit falls back to its key, so the record still links to
  // the document's creation.
  const Id32 prev = stored.prev_edit.value_or(key);
  Document rec = edit_record_base(key, prev, uid, t, old_type);
  rec.set("update", update_to_value(effective));
  // A deletion's record carries the share the document had. Any other edit carries "share" or
  // "write" just when the new version has a value that was added or differs from the old one. An
  // unchanged share is left out, and a removed one shows up in "update" alone.
  const CborValue* old_share = stored.doc.get("share");
  if (!next) {
    if (old_share) rec.set("share", *old_share);
  } else {
    const CborValue* new_share = next->get("share");
    if (new_share && (!old_share || !(*old_share == *new_share))) rec.set("share", *new_share);
    const CborValue* old_write = stored.doc.get("write");
    const CborValue* new_write = next->get("write");
    if (new_write && (!old_write || !(*old_write == *new_write))) rec.set("write", *new_write);
  }

  auto logged = log_edit_record(rec, key, prev, old_type, t, uid);
  if (!logged.ok()) return std::move(logged).error();
  const Id32 edit_hash = *logged;

  // The edit's hash becomes the group id of the documents that trash_subtree moves, and a restore
  // later finds its way back through it. The rows are collected over the whole subtree and
  // rendered as one batch at the end.
  if (!next) {
    std::vector<RenderRow> rows;
    std::vector<Id32> trashed;
    if (auto r = trash_subtree(turn, key, edit_hash, t, uid, rows, trashed); !r.ok()) return std::move(r).error();
    if (auto r = run_render_handler(std::move(rows)); !r.ok()) return std::move(r).error();
    return EditOutcome{edit_hash, true};
  }

  const PrincipalChange noted(*this, {&stored.doc, &*next});
  // The owner `luid` is carried over unchanged, and this edit becomes the latest one, so the next
  // record will name it as `prev`.
  if (auto r = persistence_->put_document(key, StoredDocument{*next, stored.luid, edit_hash}); !r.ok()) {
    return StoreError(std::move(r).error());
  }
  std::vector<RenderRow> temporal;
  if (old_type) {
    auto changes = domain::temporal_changes(*this, *old_type, key, &stored.doc, &*next, static_cast<int64_t>(t), uid);
    if (!changes.ok()) return std::move(changes).error();
    temporal = std::move(changes).value();
  }
  if (auto new_type = text_type(*next)) {
    auto columns = time_columns_of(*this, *new_type);
    std::vector<RenderRow> rows;
    rows.reserve(temporal.size() + 1);
    rows.push_back(RenderRow{RenderRow::Upsert{
        *new_type, key, render::render_flat(*next, columns.created_at, columns.updated_at, t, uid)}});
    for (auto& r : temporal) rows.push_back(std::move(r));
    if (auto r = run_render_handler(std::move(rows)); !r.ok()) return std::move(r).error();
  }
  return EditOutcome{edit_hash, false};
}

// ---- Restore ------------------------------------------------------------------------

StoreResult<EditOutcome> Store::apply_local_restore(const Id32& target, ByteView uid, std::optional<uint64_t> time) {
  // Find the group's root without the turn, then read everything again
  // holding it: the group may have changed meanwhile.
  auto trashed = persistence_->trash_entry(target);
  if (!trashed.ok()) return StoreError(std::move(trashed).error());
  if (!*trashed) return StoreError::not_found();
  // `grp` is the hash of the deleting edit, so its log entry names the top of the group even when
  // the target is a descendant. If edit D deleted P together with its child C, both have the group
  // D; restoring C looks up D, finds the root P and takes the turn of P.
  auto tombstone = persistence_->log_entry((*trashed)->grp);
  if (!tombstone.ok()) return StoreError(std::move(tombstone).error());
  if (!*tombstone) return StoreError::not_found();
  RootTurn turn = lock_root((*tombstone)->root);
  return restore_locked(turn, target, uid, time);
}

// The caller holds the turn of the group's root. If the group was restored between the first
// lookup and this one, the target is no longer in the trash and the result is not_found.
StoreResult<EditOutcome> Store::restore_locked(const RootTurn& turn, const Id32& target, ByteView uid, std::optional<uint64_t> time) {
  auto trashed = persistence_->trash_entry(target);
  if (!trashed.ok()) return StoreError(std::move(trashed).error());
  if (!*trashed) return StoreError::not_found();
  const Id32 tombstone_hash = (*trashed)->grp;
  auto tombstone = persistence_->log_entry(tombstone_hash);
  if (!tombstone.ok()) return StoreError(std::move(tombstone).error());
  if (!*tombstone) return StoreError::not_found();
  const Id32 root = (*tombstone)->root;
  // The group's top must itself be in the trash, since the write rules and the type in the record
  // are taken from it, not from the target.
  auto top = persistence_->trash_entry(root);
  if (!top.ok()) return StoreError(std::move(top).error());
  if (!*top) return StoreError::not_found();
  const Document& top_doc = (*top)->doc;

  // The same test a deletion gets: the old version, no new side, and the document's own rules.
  if (enforce_write_rules_) {
    Document old_side = with_hash_field(top_doc, root);
    auto violations = validator::validate_write(&old_side, nullptr, top_doc.write_rules(), uid, rule_context());
    if (!violations.empty()) return StoreError::write_rule(std::move(violations));
  }

  const uint64_t t = time ? *time : now_millis();
  const auto type = text_type(top_doc);
  // The restore links to the deleting edit, so the chain runs on through the deletion. With latest
  // edit E1, deletion D and restore R, R has the prev D, and restore_trash_group then makes R the
  // latest edit of the top. The other documents of the group keep the latest edit they had.
  Document rec = edit_record_base(root, tombstone_hash, uid, t, type);
  operators::Update restore_only;
  restore_only.restore = true;
  rec.set("update", update_to_value(restore_only));

  auto logged = log_edit_record(rec, root, tombstone_hash, type, t, uid);
  if (!logged.ok()) return std::move(logged).error();
  const Id32 edit_hash = *logged;

  std::vector<RenderRow> rows;
  auto restored = restore_trash_group(turn, tombstone_hash, edit_hash, rows);
  if (!restored.ok()) return std::move(restored).error();
  if (auto r = run_render_handler(std::move(rows)); !r.ok()) return std::move(r).error();
  return EditOutcome{edit_hash, false};
}

// ---- Save and delete ------------------------------------------------------------------

StoreResult<std::optional<EditOutcome>> Store::save(ByteView uid, const Id32& hash, const Document& next) {
  // One turn covers the read, the comparison and the edit, so the diff is
  // applied to exactly the version it was computed against.
  RootTurn turn = lock_root(hash);
  auto stored = persistence_->get_document(hash);
  if (!stored.ok()) return StoreError(std::move(stored).error());
  if (!*stored) return StoreError::not_found();

  // The names of the type's own time columns are passed to content_fields for both versions, so
  // the diff compares two sides built with the same list.
  std::vector<std::string> extra;
  if (auto type = (*stored)->doc.doc_type()) {
    if (auto def = type_def(*type)) {
      const auto& c = def->timestamp_columns;
      if (c.created_at.kind == TimeFieldSetting::Kind::Named) extra.push_back(c.created_at.name);
      if (c.updated_at.kind == TimeFieldSetting::Kind::Named) extra.push_back(c.updated_at.name);
    }
  }
  CborValue old_content = CborValue::map((*stored)->doc.content_fields(extra));
  CborValue new_content = CborValue::map(next.content_fields(extra));
  // A caller may leave these three out of `next` without removing them: the stored value is copied
  // in, so the diff sees no change. Saving {title: "b"} over {title: "a", uid, share} therefore
  // changes the title alone. Other missing fields are not filled in.
  for (const char* key : {"uid", "write", "share"}) {
    if (new_content.get(key)) continue;
    if (const CborValue* kept = old_content.get(key)) map_push_text(new_content, key, *kept);
  }
  auto update = diff_to_update(old_content, new_content, DiffLimits{3, 10});
  // Nothing to change is a success with an empty result: no log entry is written and nothing is
  // rendered.
  if (!update) return std::optional<EditOutcome>();

  // Calls edit_locked directly because the turn is already held; apply_local_edit would try to
  // take it a second time.
  auto outcome = edit_locked(turn, hash, std::move(**stored), uid, Filter::hash_eq({}, hash), *update, std::nullopt);
  if (!outcome.ok()) return std::move(outcome).error();
  return std::optional<EditOutcome>(*outcome);
}

// Deletes through the ordinary edit path, so the write rules, the log entry and the trash cascade
// are those of any other deletion. The result names the members of the new trash group,
// descendants included, as read back once the edit has returned.
StoreResult<std::vector<Id32>> Store::delete_document(ByteView uid, const Id32& hash) {
  operators::Update del;
  del.del = true;
  auto outcome = apply_local_edit(uid, Filter::hash_eq({}, hash), del, std::nullopt);
  if (!outcome.ok()) return std::move(outcome).error();
  if (!outcome->tombstone) return StoreError::invalid_field("delete(): edit did not produce a tombstone");
  auto group = persistence_->trash_of_group(outcome->hash);
  if (!group.ok()) return StoreError(std::move(group).error());
  std::vector<Id32> roots;
  roots.reserve(group->size());
  for (const auto& e : *group) roots.push_back(e.root);
  return roots;
}

// `root` may be any member of a trash group, and the whole group comes back. The returned list
// names all the members found beforehand, not just the one asked for.
StoreResult<std::vector<Id32>> Store::restore(ByteView uid, const Id32& root) {
  auto entry = persistence_->trash_entry(root);
  if (!entry.ok()) return StoreError(std::move(entry).error());
  if (!*entry) return StoreError::not_found();
  // The group is read before the restore edit empties it from the trash.
  auto group = persistence_->trash_of_group((*entry)->grp);
  if (!group.ok()) return StoreError(std::move(group).error());
  std::vector<Id32> roots;
  roots.reserve(group->size());
  for (const auto& e : *group) roots.push_back(e.root);
  operators::Update restore_only;
  restore_only.restore = true;
  auto outcome = apply_local_edit(uid, Filter::hash_eq({}, root), restore_only, std::nullopt);
  if (!outcome.ok()) return std::move(outcome).error();
  return roots;
}

}  // namespace store
