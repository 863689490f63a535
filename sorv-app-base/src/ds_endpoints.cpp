/*
 * Registers the RPC methods through which a page reads and changes documents and the trash.
 * Argument readers turn CBOR values into hashes, documents, filters and updates and refuse bad
 * input as Malformed, so a handler runs only with typed arguments. Each handler makes one store or
 * persistence call, maps a failure to an RPC error that names the method, and answers with hashes,
 * documents or null. Writing handlers signal on the shared bus, and only once the store has
 * reported success.
 */
#include "sorv-app-base/ds_endpoints.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "document-store/doc_cbor.hpp"
#include "document-store/operators.hpp"
#include "document-store/persistence.hpp"
#include "sorv-app-base/page_method.hpp"
#include "sorv-app-base/sync_signals.hpp"

namespace ds_endpoints {

namespace {

using base::Bytes;
using base::Id32;
using cbor::CborValue;
using domain::Document;
using page::Answer;
using page::Code;
using page::Wording;

using Bus = std::shared_ptr<app_base::SignalBus>;

base::Error malformed(std::string text) { return rpc::error(Code::Malformed, std::move(text)); }

// Copies exactly 32 bytes without looking at the length, so callers must check the size first, as
// filter_arg does on both of its paths.
Id32 to_id(const Bytes& b) {
  Id32 id;
  std::copy_n(b.begin(), id.size(), id.begin());
  return id;
}

// The third argument of `document.add` and `document.save`.
page::Custom<Document> document_arg() {
  return {[](const CborValue* v, size_t index, const Wording& w) -> base::Result<Document> {
    if (!v) return w.missing(index);
    auto doc = Document::from_value(*v);
    // The text is the same whatever made from_value fail; the index tells the caller which
    // argument to look at.
    if (!doc.ok()) return malformed("arg " + std::to_string(index) + ": document: NotAMap");
    return std::move(doc).value();
  }};
}

// The first argument as 32 bytes or as 64 hexadecimal digits of either case.
page::Custom<Id32> hash_or_hex_arg() {
  return {[](const CborValue* v, size_t index, const Wording& w) -> base::Result<Id32> {
    // Only text takes the hexadecimal path. Bytes, a missing argument and other kinds go to
    // page::Hash, so their errors read the same as in the methods that take plain hashes.
    if (v)
      if (const std::string* text = v->as_text()) {
        auto parsed = store::hash_from_hex(*text);
        if (!parsed.ok()) return malformed("arg " + std::to_string(index) + ": " + parsed.error().text());
        return *parsed;
      }
    return page::Hash{}.read(v, index, w);
  }};
}

// The filter of `document.edit`: a hash, or a map of equality predicates
// whose keys write "$" as "@" and "." as ":".
page::Custom<store::Filter> filter_arg() {
  return {[](const CborValue* v, size_t index, const Wording& w) -> base::Result<store::Filter> {
    if (!v) return w.missing(index);
    const CborValue& f = *v;
    const std::string arg = "arg " + std::to_string(index) + ": ";
    // Shared by the bare hash and the "hash" key, so a wrong length is worded alike in both.
    auto wrong_length = [&](size_t got) { return w.wrong_length(index, "hash", 32, got); };
    if (const Bytes* b = f.as_bytes()) {
      if (b->size() != 32) return wrong_length(b->size());
      return store::Filter::hash_eq({}, to_id(*b));
    }
    const auto* entries = f.as_map();
    if (!entries) return w.wrong_kind(index, f, "filter object or hash bytes");
    // Each entry adds one condition. A map with a 32-byte "hash" and "meta:title" set to "x" gives
    // a hash condition plus equality on the path "meta.title". An empty map gives an empty filter,
    // which is passed on as it is.
    store::Filter filter;
    for (const auto& [key, value] : *entries) {
      const std::string* k = key.as_text();
      if (!k) return malformed(arg + "filter keys must be strings");
      std::string path = *k;
      // Both characters are replaced wherever they stand, not just at the start, so a field whose
      // real name holds "@" or ":" cannot be addressed by its own name.
      std::replace(path.begin(), path.end(), '@', '$');
      std::replace(path.begin(), path.end(), ':', '.');
      // Compared after the rewriting. This key selects the document's hash, so it must hold 32
      // bytes, while the value under any other key is taken as it is.
      if (path == "hash") {
        const Bytes* b = value.as_bytes();
        if (!b) return malformed(arg + "filter.hash must be bytes, got " + std::string(page::kind_word(value)));
        if (b->size() != 32) return wrong_length(b->size());
        filter = store::Filter::hash_eq(std::move(filter), to_id(*b));
      } else {
        filter = store::Filter::eq(std::move(filter), path, value);
      }
    }
    return filter;
  }};
}

// The update of `document.edit`.
page::Custom<operators::Update> update_arg() {
  return {[](const CborValue* v, size_t index, const Wording& w) -> base::Result<operators::Update> {
    if (!v) return w.missing(index);
    auto update = operators::parse_update(*v);
    // Parse failures carry the prefix "update: " instead of the argument's index.
    if (!update.ok()) return malformed("update: " + update.error().debug_fmt());
    return std::move(update).value();
  }};
}

// The limit of `trash.list`: the first `limit` entry of a map first
// argument holding an unsigned integer; anything else means no limit.
struct TrashOptions {
  std::optional<uint64_t> limit;
};
page::Options<TrashOptions> trash_options() {
  page::Options<TrashOptions> o;
  o.entry = [](std::string_view key, const CborValue& value, TrashOptions& t) {
    // as_u64 gives nothing for other kinds, so the field stays empty and a later usable "limit"
    // can still fill it.
    if (key == "limit" && !t.limit) t.limit = value.as_u64();
  };
  return o;
}

CborValue hash_value(const Id32& h) { return CborValue::bytes(base::ByteView(h)); }

CborValue hash_list(const std::vector<Id32>& hashes) {
  CborValue::Array out;
  out.reserve(hashes.size());
  for (const auto& h : hashes) out.push_back(hash_value(h));
  return CborValue::array(std::move(out));
}

base::Error store_failed(std::string_view method, const store::StoreError& e) {
  return rpc::error(Code::Failed, std::string(method) + ": " + e.text());
}

// ---- The eight methods --------------------------------------------------------

Answer document_add(const services::Services& s, app_base::SignalBus& bus, Bytes uid, std::string type,
                    Document doc) {
  // The caller's uid is filled in only when the document has no uid of kind bytes. One that
  // already holds bytes is kept, even if it differs from the caller's, and create receives the
  // caller's uid separately.
  const CborValue* own_uid = doc.get("uid");
  if (!own_uid || !own_uid->is_bytes()) doc.set_uid(uid);
  auto hash = s.store->create(type, std::move(doc), uid);
  if (!hash.ok()) return store_failed("document.add", hash.error());
  app_base::sync::emit_peer_notify(bus);
  return hash_value(*hash);
}

// Applies the update to the document the filter selects and answers with the resulting hash.
// Filter errors are told apart from other store errors, because the caller has to react to them
// differently.
Answer document_edit(const services::Services& s, app_base::SignalBus& bus, Bytes uid, store::Filter filter,
                     operators::Update update) {
  auto outcome = s.store->apply_local_edit(uid, filter, update, std::nullopt);
  if (!outcome.ok()) {
    const store::StoreError& e = outcome.error();
    if (const auto* f = e.filter()) {
      // Conflict means the filter was well formed but no longer matches what is stored, so the
      // caller can read again and retry. Other filter errors are faults in the request itself and
      // would fail again.
      if (f->kind == operators::FilterError::Kind::Mismatch)
        return rpc::error(Code::Conflict, "document.edit: stale filter: " + f->held);
      return malformed("document.edit: invalid filter: " + f->held);
    }
    return store_failed("document.edit", e);
  }
  app_base::sync::emit_peer_notify(bus);
  return hash_value(outcome->hash);
}

Answer document_save(const services::Services& s, app_base::SignalBus& bus, Bytes uid, Id32 hash, Document doc) {
  auto saved = s.store->save(uid, hash, doc);
  if (!saved.ok()) return store_failed("document.save", saved.error());
  // The store may succeed without saving anything. The answer is then null and no peers are
  // notified, since nothing changed.
  if (!*saved) return CborValue::null();
  app_base::sync::emit_peer_notify(bus);
  return hash_value((*saved)->hash);
}

Answer document_delete(const services::Services& s, app_base::SignalBus& bus, Bytes uid, Id32 hash) {
  auto roots = s.store->delete_document(uid, hash);
  if (!roots.ok()) return store_failed("document.delete", roots.error());
  app_base::sync::emit_peer_notify(bus);
  // Answers with the hashes the store reports, in its order; an empty result becomes an empty
  // array.
  return hash_list(*roots);
}

Answer document_get(const services::Services& s, Id32 hash) {
  auto doc = s.store->get(hash);
  if (!doc.ok()) return store_failed("document.get", doc.error());
  // An unknown hash is an ordinary answer, null, and not an error.
  if (!*doc) return CborValue::null();
  return std::move(**doc).into_value();
}

Answer document_purge(const services::Services& s, app_base::SignalBus& bus, Id32 hash) {
  auto purged = s.store->purge(hash);
  if (!purged.ok()) return store_failed("document.purge", purged.error());
  // Raises "document.changed" directly, where the other writing methods go through
  // emit_peer_notify.
  bus.emit_signal("document.changed", {});
  return hash_list(*purged);
}

// Takes the entry by value so that the document and the deleter's id can be moved out of it. All
// five keys are present in each item; an unknown type shows as empty text.
CborValue trash_item(store::TrashEntry e) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("hash"), hash_value(e.root));
  m.emplace_back(CborValue::text("type"), CborValue::text(e.doc_type.value_or("")));
  m.emplace_back(CborValue::text("deletedAt"), CborValue::integer(e.deleted_at));
  m.emplace_back(CborValue::text("deletedBy"), CborValue::bytes(std::move(e.deleted_by)));
  m.emplace_back(CborValue::text("content"), std::move(e.doc).into_value());
  return CborValue::map(std::move(m));
}

// Reads the whole trash, sorts it and only then cuts it, so a limit keeps the latest deletions and
// not just the first rows the persistence returns.
Answer trash_list(const services::Services& s, TrashOptions options) {
  auto entries = s.store->persistence()->all_trash();
  if (!entries.ok()) return store_failed("trash.list", store::StoreError(std::move(entries).error()));
  // Latest first; entries with equal times keep the order in which they were read. The times are
  // compared as unsigned, so a negative one becomes a huge number and sorts to the front.
  std::stable_sort(entries->begin(), entries->end(), [](const store::TrashEntry& a, const store::TrashEntry& b) {
    return static_cast<uint64_t>(a.deleted_at) > static_cast<uint64_t>(b.deleted_at);
  });
  // The comparison keeps resize from growing the list with blank entries: 3 entries with limit 5
  // stay 3, with limit 2 become 2, and with limit 0 none are left.
  if (options.limit && *options.limit < entries->size()) entries->resize(static_cast<size_t>(*options.limit));
  CborValue::Array items;
  items.reserve(entries->size());
  for (auto& e : *entries) items.push_back(trash_item(std::move(e)));
  return CborValue::array(std::move(items));
}

Answer trash_restore(const services::Services& s, app_base::SignalBus& bus, Bytes uid, Id32 hash) {
  auto restored = s.store->restore(uid, hash);
  if (!restored.ok()) return store_failed("trash.restore", restored.error());
  app_base::sync::emit_peer_notify(bus);
  CborValue::Map m;
  // Wrapped in a map under "restored", unlike document.delete and document.purge, which answer
  // with the bare list.
  m.emplace_back(CborValue::text("restored"), hash_list(*restored));
  return CborValue::map(std::move(m));
}

}  // namespace

void register_methods(sdk::RpcServer& server, services::SharedServices services,
                      std::shared_ptr<app_base::SignalBus> bus) {
  using page::add;
  using page::shape;
  const Wording w = Wording::indexed();
  Wording lax = w;
  // Used for trash.list alone, whose only argument is optional; the other methods keep the strict
  // wording.
  lax.not_array = nullptr;
  const services::SharedServices& s = services;
  const Bus& b = bus;
  // Handlers capture s and b by value, so each holds its own share of the services and the bus for
  // as long as the server keeps it. Those that only read take no bus.
  add(server, "document.add", shape(w, page::Bytes{}, page::Text{}, document_arg()),
      [s, b](Bytes uid, std::string type, Document doc) {
        return document_add(*s, *b, std::move(uid), std::move(type), std::move(doc));
      });
  add(server, "document.edit", shape(w, page::Bytes{}, filter_arg(), update_arg()),
      [s, b](Bytes uid, store::Filter filter, operators::Update update) {
        return document_edit(*s, *b, std::move(uid), std::move(filter), std::move(update));
      });
  add(server, "document.save", shape(w, page::Bytes{}, page::Hash{}, document_arg()),
      [s, b](Bytes uid, Id32 hash, Document doc) { return document_save(*s, *b, std::move(uid), hash, std::move(doc)); });
  add(server, "document.delete", shape(w, page::Bytes{}, page::Hash{}),
      [s, b](Bytes uid, Id32 hash) { return document_delete(*s, *b, std::move(uid), hash); });
  add(server, "document.get", shape(w, hash_or_hex_arg()), [s](Id32 hash) { return document_get(*s, hash); });
  add(server, "document.purge", shape(w, hash_or_hex_arg()),
      [s, b](Id32 hash) { return document_purge(*s, *b, hash); });
  add(server, "trash.list", shape(lax, trash_options()), [s](TrashOptions o) { return trash_list(*s, o); });
  add(server, "trash.restore", shape(w, page::Bytes{}, page::Hash{}),
      [s, b](Bytes uid, Id32 hash) { return trash_restore(*s, *b, std::move(uid), hash); });
}

}  // namespace ds_endpoints
