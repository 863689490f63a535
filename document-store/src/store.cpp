/*
 * Builds filters, keeps the registries of document types and schemas, hands out the turns for
 * roots, and turns an edited list of keyed items into rows for rendering. Registering a schema
 * first derives a type definition from it, and the temporal fields in that definition are the kind
 * of input the item comparison at the end takes. The type and schema tables each have their own
 * reader/writer lock, and lookups by name copy a value or a shared pointer out under it. A shared
 * counter is raised when a registration or a document change may alter which principals are
 * granted.
 */
#include "document-store/store.hpp"

#include <cstring>
#include <mutex>

#include "base/crypto.hpp"
#include "document-store/persistence.hpp"
#include "schema_validator.hpp"
#include "validator.hpp"

namespace store {

// ---- Filters ----------------------------------------------------------------

FilterPredicate FilterPredicate::eq(std::string path, CborValue value) {
  FilterPredicate p;
  p.kind = Kind::Eq;
  p.path = std::move(path);
  p.value = std::move(value);
  return p;
}

FilterPredicate FilterPredicate::is_null(std::string path) {
  FilterPredicate p;
  p.kind = Kind::IsNull;
  p.path = std::move(path);
  return p;
}

FilterPredicate FilterPredicate::has_key(std::string path, std::string key) {
  FilterPredicate p;
  p.kind = Kind::HasKey;
  p.path = std::move(path);
  p.key = std::move(key);
  return p;
}

FilterPredicate FilterPredicate::in(std::string path, std::vector<CborValue> values) {
  FilterPredicate p;
  p.kind = Kind::In;
  p.path = std::move(path);
  p.values = std::move(values);
  return p;
}

std::string FilterPredicate::debug() const {
  std::string quoted = "\"" + path + "\"";
  switch (kind) {
    case Kind::Eq: return "Eq(" + quoted + ", " + value.debug() + ")";
    case Kind::IsNull: return "IsNull(" + quoted + ")";
    case Kind::HasKey: return "HasKey(" + quoted + ")";
    case Kind::In: {
      std::string out = "In(" + quoted + ", [";
      for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += values[i].debug();
      }
      return out + "])";
    }
  }
  return {};
}

// Takes the filter by value and hands it back, so calls can be nested, and each adds one predicate
// behind those already there.
Filter Filter::eq(Filter f, std::string_view path, CborValue value) {
  f.predicates.push_back(FilterPredicate::eq(std::string(path), std::move(value)));
  return f;
}

Filter Filter::hash_eq(Filter f, const Id32& hash) {
  return eq(std::move(f), "hash", CborValue::bytes(ByteView(hash)));
}

Filter Filter::has_key(Filter f, std::string_view path, std::string_view key) {
  f.predicates.push_back(FilterPredicate::has_key(std::string(path), std::string(key)));
  return f;
}

// ---- Store ------------------------------------------------------------------

Store::Store()
    : types_(std::make_shared<Types>()),
      schemas_(std::make_shared<Schemas>()),
      schema_validator_(std::make_shared<schema_validator::SchemaValidator>()),
      inject_queues_(std::make_shared<InjectQueues>()),
      render_backlog_(std::make_shared<RenderBacklog>()),
      principal_changes_(std::make_shared<std::atomic<uint64_t>>(0)) {}

Store::Store(std::shared_ptr<Persistence> persistence) : Store() {
  // Set before the fetcher is built: its capture copies this pointer, and a copy taken earlier
  // would be null, so every lookup would answer that there is no parent.
  persistence_ = std::move(persistence);
  // The default fetcher holds its own handle on the storage; a wrong-length
  // identifier, a miss and a failing read all answer "no parent".
  fetch_parent_ = [p = persistence_](ByteView id) -> std::optional<Document> {
    if (!p || id.size() != 32) return std::nullopt;
    Id32 hash;
    std::memcpy(hash.data(), id.data(), 32);
    auto got = p->get_document(hash);
    if (!got.ok() || !*got) return std::nullopt;
    return with_hash_field((*got)->doc, hash);
  };
}

// A free turn is taken at once and leaves an open transaction as it is. Otherwise the wait goes
// through the persistence, which in SqlitePersistence commits an outermost transaction and
// releases the connection's lock meanwhile; without that, a holder of the turn that needs the
// connection and this thread would wait for each other for ever. Work done earlier in such a
// transaction may therefore already be kept when this returns, and a later failure does not undo
// it.
RootTurn Store::lock_root(const Id32& root) const {
  InjectQueues::Guard turn = inject_queues_->try_lock(root);
  if (turn) return RootTurn(std::move(turn));
  auto wait = [&] { turn = inject_queues_->lock(root); };
  if (persistence_) {
    persistence_->wait_outside_transaction(wait);
  } else {
    wait();
  }
  return RootTurn(std::move(turn));
}

Store& Store::with_render_handler(RenderHandler handler) {
  render_handler_ = std::move(handler);
  return *this;
}
Store& Store::with_signer(std::shared_ptr<Signer> signer) {
  signer_ = std::move(signer);
  return *this;
}
Store& Store::with_verifier(std::shared_ptr<Verifier> verifier) {
  verifier_ = std::move(verifier);
  return *this;
}
Store& Store::with_write_rules_enforced(bool on) {
  enforce_write_rules_ = on;
  return *this;
}

validator::RuleContext Store::rule_context() const {
  validator::RuleContext ctx;
  ctx.fetch_parent = fetch_parent_;
  return ctx;
}

size_t Id32Hasher::operator()(const Id32& id) const noexcept {
  // Hashes are uniformly distributed already.
  size_t h;
  // The leading bytes serve as the hash, eight of them where size_t has 64 bits. They are copied
  // because the id's bytes need not be aligned for a size_t.
  std::memcpy(&h, id.data(), sizeof h);
  return h;
}

// ---- Registries ---------------------------------------------------------------

TypeDef TypeDef::from_decl(const schema::SchemaDecl& decl, TimestampColumns columns) {
  TypeDef def;
  def.timestamp_columns = std::move(columns);
  for (const auto& [name, field] : decl.fields) {
    if (field.temporal) def.temporal_fields.push_back({name, field.temporal->table, field.temporal->key});
  }
  for (const auto& [name, field] : decl.fields) {
    // The first array field with a member list, in the order fields iterates, becomes the share;
    // the break leaves later ones out. The three default roles apply just when none are declared.
    if (field.kind != schema::FieldKind::Array || !field.member_list) continue;
    ShareDecl share;
    share.members_field = name;
    share.id_key = field.member_list->uid_key;
    share.role_key = field.member_list->role_key;
    share.roles = field.member_list->roles ? *field.member_list->roles
                                           : std::vector<std::string>{"owner", "admin", "member"};
    def.share = std::move(share);
    break;
  }
  return def;
}

StoreResult<void> Store::register_schema(schema::SchemaDecl decl, TimestampColumns columns) {
  std::string name = decl.type;
  TypeDef def = TypeDef::from_decl(decl, std::move(columns));
  // Comes first because it refuses a name already taken: a second registration ends here with the
  // stored schema untouched, where insert_or_assign below would replace it.
  if (auto r = register_type(name, std::move(def)); !r.ok()) return r;
  auto shared = std::make_shared<const schema::SchemaDecl>(decl);
  {
    // Held for the insert alone, so that readers of the schemas do not wait while the validator
    // compiles.
    std::unique_lock lock(schemas_->mu);
    schemas_->by_name.insert_or_assign(name, std::move(shared));
  }
  if (schema_validator_) {
    auto compiled = schema_validator_->compile(std::move(decl));
    if (!compiled.ok()) {
      return StoreError::schema({ValidationIssue{name, "schema_compile", compiled.error().text}});
    }
  }
  return {};
}

// The shared pointer keeps the declaration alive after the lock is gone; an unknown name gives
// null.
std::shared_ptr<const schema::SchemaDecl> Store::schema(std::string_view name) const {
  std::shared_lock lock(schemas_->mu);
  auto it = schemas_->by_name.find(name);
  if (it == schemas_->by_name.end()) return nullptr;
  return it->second;
}

std::vector<std::string> Store::schema_names() const {
  std::shared_lock lock(schemas_->mu);
  std::vector<std::string> names;
  names.reserve(schemas_->by_name.size());
  for (const auto& [name, unused] : schemas_->by_name) names.push_back(name);
  return names;
}

StoreResult<void> Store::register_type(std::string name, TypeDef def) {
  std::unique_lock lock(types_->mu);
  // Check and insert happen under one exclusive lock, so of two threads registering the same name
  // just one succeeds.
  if (types_->by_name.count(name)) return StoreError::already_registered(std::move(name));
  types_->by_name.emplace(std::move(name), std::move(def));
  // A membership type makes documents already stored grant principals.
  principal_changes_->fetch_add(1, std::memory_order_seq_cst);
  return {};
}

// Guards a change of documents: the constructor decides whether principals may be affected, the
// destructor raises the counter. Pass the old and the new state, since a document that moves from
// a type with members to one without is noticed through its old state alone. A null state is
// skipped.
Store::PrincipalChange::PrincipalChange(const Store& store, std::initializer_list<const Document*> states)
    : store_(store) {
  // With a membership hook any document may be one; without, only those
  // of a type that lists members.
  relevant_ = store.share_groups_ != nullptr;
  for (const Document* doc : states) {
    if (relevant_ || !doc) continue;
    auto type = doc->doc_type();
    if (!type) continue;  // unregistered: viewer_principals never reads it
    auto def = store.type_def(*type);
    relevant_ = def && def->share.has_value();
  }
}

// Runs on early returns and exceptions too, so the counter may rise though nothing changed. The
// guard has to outlive the change: with an earlier raise, a reader could note the new count and
// still read the old members.
Store::PrincipalChange::~PrincipalChange() {
  if (relevant_) store_.principal_changes_->fetch_add(1, std::memory_order_seq_cst);
}

std::optional<TypeDef> Store::type_def(std::string_view name) const {
  std::shared_lock lock(types_->mu);
  auto it = types_->by_name.find(name);
  if (it == types_->by_name.end()) return std::nullopt;
  return it->second;
}

std::vector<TemporalField> Store::temporal_fields(std::string_view name) const {
  std::shared_lock lock(types_->mu);
  auto it = types_->by_name.find(name);
  if (it == types_->by_name.end()) return {};
  return it->second.temporal_fields;
}

// The callback ends the walk by returning true. It runs under the shared lock, so it must not
// register a type, which needs the same lock exclusively.
void Store::for_each_type(const std::function<bool(const std::string&, const TypeDef&)>& f) const {
  std::shared_lock lock(types_->mu);
  for (const auto& [name, def] : types_->by_name) {
    if (f(name, def)) return;
  }
}

// ---- Temporal item comparison ------------------------------------------------

std::vector<std::pair<CborValue, CborValue>> keyed_items(const CborValue* value, std::string_view key_field) {
  // Null, a value that is no array, elements that are no maps and maps without the key field give
  // no pair and no error, so such elements are neither archived nor inserted later.
  std::vector<std::pair<CborValue, CborValue>> items;
  if (!value || !value->is_array()) return items;
  for (const auto& element : *value->as_array()) {
    if (!element.is_map()) continue;
    const CborValue* key = element.get(key_field);
    if (!key) continue;
    items.emplace_back(*key, element);
  }
  return items;
}

CborValue canonical_copy(const CborValue& value) { return cbor::canonicalize(value); }

namespace {

// The first item whose key equals `key`, or nullptr.
const CborValue* find_by_key(const std::vector<std::pair<CborValue, CborValue>>& items, const CborValue& key) {
  for (const auto& [k, item] : items) {
    if (k == key) return &item;
  }
  return nullptr;
}

// Compares canonical forms, so a different order of map keys alone is no change. A missing
// counterpart counts as different.
bool same_item(const CborValue* other, const CborValue& item) {
  return other && canonical_copy(*other) == canonical_copy(item);
}

}  // namespace

// An item that is gone or altered yields an archive, one that is new or altered an insert, an
// equal one nothing. With old items a=1, b=2 and new items b=3, c=4, the archives are a and b, the
// inserts b and c. A null list counts as empty, and an encoding error returns no rows at all.
base::Expected<std::vector<RenderRow>, PersistenceError> temporal_item_changes(
    const TemporalField& field, const Id32& doc_hash, const CborValue* previous, const CborValue* next,
    int64_t time, std::optional<ByteView> author) {
  auto old_items = keyed_items(previous, field.key);
  auto new_items = keyed_items(next, field.key);
  std::vector<RenderRow> archives;
  std::vector<RenderRow> inserts;

  for (const auto& [key, item] : old_items) {
    if (same_item(find_by_key(new_items, key), item)) continue;
    RenderRow::TemporalArchive a;
    a.table = field.table;
    a.doc_hash = doc_hash;
    a.key_field = field.key;
    a.key_value = key;
    a.removed_at = time;
    if (author && !author->empty()) a.removed_by = Bytes(author->begin(), author->end());
    archives.push_back(RenderRow{std::move(a)});
  }

  for (const auto& [key, item] : new_items) {
    if (same_item(find_by_key(old_items, key), item)) continue;
    auto key_bytes = canonical_bytes(key);
    if (!key_bytes.ok()) return PersistenceError::backend("temporal key encode: " + key_bytes.error().text());
    auto item_bytes = canonical_bytes(item);
    if (!item_bytes.ok()) return PersistenceError::backend("temporal item encode: " + item_bytes.error().text());
    auto time_bytes = canonical_bytes(CborValue::integer(time));
    if (!time_bytes.ok()) return PersistenceError::backend("temporal time encode: " + time_bytes.error().text());

    // The same item added to the same document at the same time gets the same identity again,
    // while one removed and added back at a later time gets a new one. Changing what is hashed, or
    // its order, changes the identity of every later row.
    base::Sha256 h;
    h.update(doc_hash);
    h.update(*key_bytes);
    h.update(*item_bytes);
    h.update(*time_bytes);
    Id32 identity = h.finish();

    auto row = Document::from_value(item);  // an item is always a map
    Document doc = row.ok() ? std::move(row).value() : Document();
    doc.set("hash", CborValue::bytes(ByteView(identity)));
    doc.set("docHash", CborValue::bytes(ByteView(doc_hash)));
    doc.set("addedAt", CborValue::integer(time));
    if (author) doc.set("addedBy", CborValue::bytes(*author));
    inserts.push_back(RenderRow{RenderRow::TemporalInsert{field.table, std::move(doc)}});
  }

  // Archives go ahead of inserts: an archive names its item by table, document and key, which the
  // new version of an altered item shares.
  for (auto& r : inserts) archives.push_back(std::move(r));
  return archives;
}

}  // namespace store
