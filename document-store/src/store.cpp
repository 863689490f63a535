#include "store.hpp"

#include <mutex>

#include "crypto.hpp"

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

Store::Store() : types_(std::make_shared<Types>()) {}

StoreResult<void> Store::register_type(std::string name, TypeDef def) {
  std::unique_lock lock(types_->mu);
  if (types_->by_name.count(name)) return StoreError::already_registered(std::move(name));
  types_->by_name.emplace(std::move(name), std::move(def));
  return {};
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

void Store::for_each_type(const std::function<bool(const std::string&, const TypeDef&)>& f) const {
  std::shared_lock lock(types_->mu);
  for (const auto& [name, def] : types_->by_name) {
    if (f(name, def)) return;
  }
}

// ---- Temporal item comparison ------------------------------------------------

std::vector<std::pair<CborValue, CborValue>> keyed_items(const CborValue* value, std::string_view key_field) {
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

bool same_item(const CborValue* other, const CborValue& item) {
  return other && canonical_copy(*other) == canonical_copy(item);
}

}  // namespace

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

  for (auto& r : inserts) archives.push_back(std::move(r));
  return archives;
}

}  // namespace store
