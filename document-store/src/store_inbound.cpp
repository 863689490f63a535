// The inbound path: envelopes from peers and backups, injected one root at
// a time, and the application of received edits and restores.
//
// Concurrent edits of one document settle by the edit order of its log:
// the genesis first, then ascending time, then ascending hash. An edit that
// extends the stored head in that order is applied on top of it; any other
// rebuilds the document from the whole log, so every node that holds the
// same log holds the same document whatever order the edits arrived in.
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

bool same_bytes(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// The number of schema issues when the validator refused the document;
// nothing when it passed or failed for another reason (ignored here).
std::optional<size_t> schema_refusal(const Store& store, std::string_view type, const Document& doc) {
  auto valid = schema_validator::validate(store.schema_validator().get(), type, doc.value());
  if (valid.ok()) return std::nullopt;
  const auto* issues = valid.error().issues();
  if (valid.error().kind() != StoreError::Kind::Schema || !issues) return std::nullopt;
  return issues->size();
}

std::string count_text(const char* before, size_t n) { return before + std::to_string(n) + " error(s)"; }

TimestampColumns columns_of(const Store& store, std::string_view type_name) {
  auto def = store.type_def(type_name);
  return def ? def->timestamp_columns : TimestampColumns{};
}

// The record's `update`, parsed; the operator error when absent or malformed.
StoreResult<operators::Update> record_update(const Document& record) {
  const CborValue* u = record.get("update");
  if (!u) return StoreError(operators::OperatorError::invalid("edit envelope missing `update`"));
  auto parsed = operators::parse_update(*u);
  if (!parsed.ok()) return StoreError(std::move(parsed).error());
  return std::move(parsed).value();
}

Bytes uid_bytes(const Document& doc) {
  auto u = doc.uid();
  return u ? Bytes(u->begin(), u->end()) : Bytes{};
}

// One received edit or restore as apply_inbound_envelope takes it apart.
struct InboundRecord {
  const Id32& hash;
  const Document& record;
  Id32 root;
  uint64_t time = 0;  // the record's own time, else the time it was received
  Bytes uid;          // its writer
};

// Whether the record's update is a $restore (an unreadable update is not).
bool is_restore_record(const Document& record) {
  const CborValue* u = record.get("update");
  if (!u) return false;
  auto parsed = operators::parse_update(*u);
  return parsed.ok() && parsed->restore;
}

// The restore branch: only the deletion that trashed the root may be
// undone through it. Logs the restore, then brings the trash group back
// (nothing more to do when the root is live).
StoreResult<InjectOutcome> apply_inbound_restore(const Store& store, const RootTurn& turn, const InboundRecord& in,
                                                 LogEntry entry) {
  Persistence& persistence = *store.persistence();
  const auto tombstone = in.record.prev();
  if (!tombstone) return InjectOutcome::rejected("restore envelope missing prev (tombstone)");
  auto live = persistence.get_document(in.root);
  if (!live.ok()) return StoreError(std::move(live).error());
  auto trashed = persistence.trash_entry(in.root);
  if (!trashed.ok()) return StoreError(std::move(trashed).error());
  if (!*live && !*trashed) return InjectOutcome::rejected("restore references unknown root " + to_hex(in.root));
  // Only the deletion that trashed this document may be undone through
  // it; any other group would come back on the word of whoever may delete
  // this one.
  if (*trashed && !*live && (*trashed)->grp != *tombstone) {
    return InjectOutcome::rejected("restore prev " + to_hex(*tombstone) + " is not the trash group of root " +
                                   to_hex(in.root));
  }
  const Document& current = *live ? (*live)->doc : (*trashed)->doc;
  if (store.enforce_write_rules()) {
    Document old_side = with_hash_field(current, in.root);
    auto violations = validator::validate_write(&old_side, nullptr, current.write_rules(), in.uid, store.rule_context());
    if (!violations.empty()) {
      return InjectOutcome::rejected(count_text("restore validation failed: ", violations.size()));
    }
  }
  if (auto t = current.doc_type()) entry.doc_type = std::string(*t);
  if (auto r = persistence.append_log(std::move(entry)); !r.ok()) return StoreError(std::move(r).error());
  if (*live) return InjectOutcome::accepted();
  std::vector<RenderRow> rows;
  auto restored = store.restore_trash_group(turn, *tombstone, in.hash, rows);
  if (!restored.ok()) return std::move(restored).error();
  if (auto r = store.run_render_handler(std::move(rows)); !r.ok()) return std::move(r).error();
  return InjectOutcome::accepted();
}

// Validation of an edit against the stored document: the schema of the
// document it leads to, then the write rules. The refusal, or nothing.
std::optional<InjectOutcome> inbound_edit_refusal(const Store& store, const InboundRecord& in,
                                                  const StoredDocument& stored, const std::string& type,
                                                  const std::optional<Document>& next) {
  if (next) {
    if (auto n = schema_refusal(store, type, *next)) {
      return InjectOutcome::rejected(count_text("inbound edit schema validation failed: ", *n));
    }
  }
  if (store.enforce_write_rules()) {
    Document old_side = with_hash_field(stored.doc, in.root);
    std::optional<Document> new_side;
    if (next) new_side = with_hash_field(*next, in.root);
    auto violations = validator::validate_write(&old_side, new_side ? &*new_side : nullptr,
                                                stored.doc.write_rules(), in.uid, store.rule_context());
    if (!violations.empty()) return InjectOutcome::rejected(count_text("edit validation failed: ", violations.size()));
  }
  return std::nullopt;
}

// Whether the edit extends the stored head in edit order, so that applying
// it on top of the stored document gives what a replay of the log would.
StoreResult<bool> extends_stored_head(Persistence& persistence, const InboundRecord& in,
                                      const StoredDocument& stored) {
  if (!stored.prev_edit || (*in.record.prev() != in.root && *in.record.prev() != *stored.prev_edit)) return false;
  auto head = persistence.log_entry(*stored.prev_edit);
  if (!head.ok()) return StoreError(std::move(head).error());
  if (!*head) return false;
  const auto head_time = static_cast<uint64_t>((*head)->time);
  return in.time > head_time ||
         (in.time == head_time && std::memcmp(in.hash.data(), (*head)->hash.data(), in.hash.size()) > 0);
}

// What the root's log settles to, and the edit that settled it.
struct Settled {
  std::optional<Document> state;  // nothing: the document is deleted
  Id32 last_hash{};               // the head edit, or the deletion in effect
  uint64_t last_time = 0;
  Bytes deleter;                  // the writer of the deletion in effect
};

// The replay: the root's whole log folded in edit order (genesis, then
// time, then hash). A deletion takes effect once; only a restore brings the
// document back.
StoreResult<Settled> replay_root_log(Persistence& persistence, const Id32& root, Settled settled) {
  auto log = persistence.log_of_root(root);
  if (!log.ok()) return StoreError(std::move(log).error());
  if (log->empty()) return StoreError::not_found();
  std::stable_sort(log->begin(), log->end(), replay_order_less);
  auto first = decode_cbor_value((*log)[0].cbor);
  if (!first.ok()) return StoreError(std::move(first).error());
  Document state = std::move(first).value();
  bool deleted = false;
  settled.last_hash = (*log)[0].hash;
  settled.last_time = static_cast<uint64_t>((*log)[0].time);
  for (size_t i = 1; i < log->size(); ++i) {
    const LogEntry& e = (*log)[i];
    auto rec = decode_cbor_value(e.cbor);
    if (!rec.ok()) return StoreError(std::move(rec).error());
    auto u = record_update(*rec);
    if (!u.ok()) return std::move(u).error();
    auto step = operators::apply_update(state, *u);
    if (!step.ok()) return StoreError(std::move(step).error());
    if (!*step) {
      // The deletion that takes effect names the trash group, its time
      // and its deleter; a later $delete of a deleted document changes
      // nothing.
      if (!deleted) {
        settled.last_hash = e.hash;
        settled.last_time = static_cast<uint64_t>(e.time);
        settled.deleter = uid_bytes(*rec);
      }
      deleted = true;
      continue;
    }
    state = std::move(**step);
    if (deleted && !u->restore) continue;
    deleted = false;
    settled.last_hash = e.hash;
    settled.last_time = static_cast<uint64_t>(e.time);
  }
  if (deleted) {
    settled.state.reset();
  } else {
    settled.state = std::move(state);
  }
  return settled;
}

}  // namespace

// ---- Injection --------------------------------------------------------------------

StoreResult<InjectOutcome> Store::inject(Envelope envelope, Bytes luid) const {
  auto checked = CheckedEnvelope::check(std::move(envelope));
  if (!checked.ok()) return StoreError(std::move(checked).error());
  return inject(*checked, std::move(luid));
}

StoreResult<InjectOutcome> Store::inject(const CheckedEnvelope& checked, Bytes luid) const {
  RootTurn turn = lock_root(checked.root());
  const Envelope& envelope = checked.envelope();
  const Id32& hash = checked.hash();
  auto logged = persistence_->log_entry(hash);
  if (!logged.ok()) return StoreError(std::move(logged).error());
  if (*logged) {
    // Logged, but perhaps never rendered: a peer sends it again because
    // this node failed it, so the read tables get their turn now.
    // A batch still refused stays kept for the next try; it is no reason
    // to refuse this envelope, which is stored.
    if (render_pending()) (void)render_backlog();
    return InjectOutcome::duplicate();
  }

  const Document& doc = checked.document();
  // Hashes everywhere are of canonical bytes; a record in any other form
  // would be kept under a hash no other node computes for it.
  {
    auto canonical = canonical_bytes(doc.value());
    if (!canonical.ok() || !same_bytes(*canonical, envelope.data)) {
      return InjectOutcome::rejected("data is not canonical CBOR");
    }
  }

  const Id32 ban_key = doc.root().value_or(hash);
  auto banned = persistence_->is_banned(ban_key);
  if (!banned.ok()) return StoreError(std::move(banned).error());
  if (*banned) return InjectOutcome::rejected("root " + to_hex(ban_key) + " is banned on this node");

  const auto prev = doc.prev();
  if (verifier_) {
    if (!envelope.signed_ || envelope.signed_->empty()) return InjectOutcome::rejected("invalid signature");
    const uint64_t intent_time = doc.time().value_or(0);
    Intent intent;
    if (prev) {
      intent = Intent::edit(doc.root().value_or(*prev), intent_time);
    } else {
      auto type = doc.doc_type();
      if (!type) return StoreError::missing_field("_type");
      intent = Intent::create(std::string(*type), intent_time);
    }
    auto claim = intent_bytes(intent);
    if (!claim.ok()) return StoreError(std::move(claim).error());
    for (const auto& sig : *envelope.signed_) {
      switch (verifier_->verify(hash, sig, *claim, envelope.data)) {
        case VerifyOutcome::Valid: break;
        case VerifyOutcome::Invalid: return InjectOutcome::rejected("invalid signature");
        case VerifyOutcome::UnknownSigner: return InjectOutcome::unknown_signer(sig.uid, sig.signer_id);
      }
    }
    // A valid signature proves only that its signer signed; the record must
    // be signed by the writer it names (an identity's genesis by the
    // identity itself, whose uid is the document's hash), or anyone known
    // here could put words in the owner's mouth.
    const Bytes writer = uid_bytes(doc);
    const bool by_writer = std::any_of(envelope.signed_->begin(), envelope.signed_->end(), [&](const Signature& s) {
      return (doc.uid() && same_bytes(s.uid, writer)) || (!prev && same_bytes(s.uid, ByteView(hash)));
    });
    if (!by_writer) return InjectOutcome::rejected("invalid signature");
  }

  const uint64_t now = now_millis();
  // The envelope's writes land together or not at all: a log entry without
  // the document it changed, or the reverse, would pass for settled. A
  // refused render keeps them (the batch waits in the backlog).
  StoreResult<InjectOutcome> result = InjectOutcome::accepted();
  auto kept = persistence_->in_transaction([&]() -> PersistenceResult<void> {
    result = prev ? apply_inbound_envelope(turn, hash, doc, envelope, luid, now) : inject_genesis(hash, checked, luid, now);
    if (!result.ok() && result.error().kind() != StoreError::Kind::RenderHandler) {
      return PersistenceError::backend("envelope undone");
    }
    return {};
  });
  if (!result.ok()) return result;
  if (!kept.ok()) return StoreError(std::move(kept).error());
  return result;
}

StoreResult<InjectOutcome> Store::inject_genesis(const Id32& hash, const CheckedEnvelope& checked, ByteView luid,
                                                 uint64_t now) const {
  const Envelope& envelope = checked.envelope();
  const Document& doc = checked.document();
  const auto type_view = doc.doc_type();
  if (!type_view) return InjectOutcome::rejected("genesis missing _type");
  const std::string type(*type_view);
  if (auto n = schema_refusal(*this, type, doc)) {
    return InjectOutcome::rejected(count_text("inbound genesis schema validation failed: ", *n));
  }
  if (enforce_write_rules_ && doc.parent()) {
    auto violations = validator::validate_write(nullptr, &doc, CborValue::map(), uid_bytes(doc), rule_context());
    if (!violations.empty()) return InjectOutcome::rejected(count_text("child-doc validation failed: ", violations.size()));
  }
  const uint64_t created = doc.time().value_or(now);
  const PrincipalChange noted(*this, {&doc});
  if (auto r = persistence_->put_document(hash, StoredDocument{doc, Bytes(luid.begin(), luid.end()), hash}); !r.ok()) {
    return StoreError(std::move(r).error());
  }
  LogEntry entry;
  entry.hash = hash;
  entry.root = hash;
  entry.doc_type = type;
  entry.time = static_cast<int64_t>(created);
  entry.received_at = static_cast<int64_t>(now);
  entry.cbor = envelope.data;
  entry.signed_ = envelope.signed_;
  if (auto r = persistence_->append_log(std::move(entry)); !r.ok()) return StoreError(std::move(r).error());

  auto temporal = domain::temporal_changes(*this, type, hash, nullptr, &doc, static_cast<int64_t>(created), doc.uid());
  if (!temporal.ok()) return std::move(temporal).error();
  auto columns = columns_of(*this, type);
  std::vector<RenderRow> rows;
  rows.reserve(temporal->size() + 1);
  rows.push_back(RenderRow{RenderRow::Upsert{
      type, hash, render::render_flat(doc, columns.created_at, columns.updated_at, created, luid)}});
  for (auto& r : *temporal) rows.push_back(std::move(r));
  if (auto r = run_render_handler(std::move(rows)); !r.ok()) return std::move(r).error();
  return InjectOutcome::accepted();
}

// ---- Application of edits and restores ----------------------------------------------

StoreResult<InjectOutcome> Store::apply_inbound_envelope(const RootTurn& turn, const Id32& hash, const Document& record,
                                                         const Envelope& envelope, ByteView luid,
                                                         uint64_t received_at) const {
  const auto root_opt = record.root() ? record.root() : record.prev();
  if (!root_opt) return StoreError::missing_field("root");
  const InboundRecord in{hash, record, *root_opt, record.time().value_or(received_at), uid_bytes(record)};

  LogEntry entry;
  entry.hash = hash;
  entry.prev = record.prev();
  entry.root = in.root;
  entry.time = static_cast<int64_t>(in.time);
  entry.received_at = static_cast<int64_t>(received_at);
  entry.cbor = envelope.data;
  entry.signed_ = envelope.signed_;

  if (is_restore_record(record)) return apply_inbound_restore(*this, turn, in, std::move(entry));

  // ---- Edit: the stored document, the edit applied to it, validation ----
  auto got = persistence_->get_document(in.root);
  if (!got.ok()) return StoreError(std::move(got).error());
  if (!*got) return InjectOutcome::rejected("edit references unknown root " + to_hex(in.root));
  StoredDocument stored = std::move(**got);
  const auto type_view = stored.doc.doc_type();
  if (!type_view) return StoreError::missing_field("_type");
  const std::string type(*type_view);

  auto update = record_update(record);
  if (!update.ok()) return std::move(update).error();
  auto applied = operators::apply_update(stored.doc, *update);
  if (!applied.ok()) return StoreError(std::move(applied).error());
  Settled settled{std::move(applied).value(), hash, in.time, in.uid};
  if (auto refusal = inbound_edit_refusal(*this, in, stored, type, settled.state)) return *std::move(refusal);
  entry.doc_type = type;
  if (auto r = persistence_->append_log(std::move(entry)); !r.ok()) return StoreError(std::move(r).error());

  // ---- Replay, unless the edit extends the stored head ----
  auto fast = extends_stored_head(*persistence_, in, stored);
  if (!fast.ok()) return std::move(fast).error();
  if (!*fast) {
    auto replayed = replay_root_log(*persistence_, in.root, std::move(settled));
    if (!replayed.ok()) return std::move(replayed).error();
    settled = std::move(replayed).value();
  }

  // ---- The settled state: trashed, or stored and rendered ----
  if (!settled.state) {
    std::vector<RenderRow> rows;
    std::vector<Id32> trashed;
    if (auto r = trash_subtree(turn, in.root, settled.last_hash, settled.last_time, settled.deleter, rows, trashed);
        !r.ok()) {
      return std::move(r).error();
    }
    if (auto r = run_render_handler(std::move(rows)); !r.ok()) return std::move(r).error();
    return InjectOutcome::accepted();
  }
  const Document& next = *settled.state;
  const PrincipalChange noted(*this, {&stored.doc, &next});
  if (auto r = persistence_->put_document(in.root, StoredDocument{next, stored.luid, settled.last_hash}); !r.ok()) {
    return StoreError(std::move(r).error());
  }
  auto temporal = domain::temporal_changes(*this, type, in.root, &stored.doc, &next,
                                           static_cast<int64_t>(settled.last_time), ByteView(in.uid));
  if (!temporal.ok()) return std::move(temporal).error();
  auto columns = columns_of(*this, type);
  std::vector<RenderRow> rows;
  rows.reserve(temporal->size() + 1);
  rows.push_back(RenderRow{RenderRow::Upsert{
      type, in.root, render::render_flat(next, columns.created_at, columns.updated_at, settled.last_time, luid)}});
  for (auto& r : *temporal) rows.push_back(std::move(r));
  if (auto r = run_render_handler(std::move(rows)); !r.ok()) return std::move(r).error();
  return InjectOutcome::accepted();
}

}  // namespace store
