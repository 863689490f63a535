#include "sorv-app-base/ds_endpoints.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "document-store/doc_cbor.hpp"
#include "document-store/operators.hpp"
#include "document-store/persistence.hpp"
#include "endpoint_task.hpp"

namespace ds_endpoints {

namespace {

using app_base::endpoints::kind_name;
using base::Bytes;
using base::Id32;
using cbor::CborValue;
using domain::Document;

// An argument, or the refusal text the page is answered with (code 400).
template <typename T>
using Arg = base::Expected<T, std::string>;

using Bus = std::shared_ptr<app_base::SignalBus>;

Arg<const CborValue*> arg_at(const CborValue& args, size_t index) {
  const auto* a = args.as_array();
  if (!a) return "args must be an array (arg " + std::to_string(index) + ")";
  if (index >= a->size()) return "missing argument at index " + std::to_string(index);
  return &(*a)[index];
}

Arg<Bytes> arg_bytes(const CborValue& args, size_t index) {
  auto v = arg_at(args, index);
  if (!v.ok()) return std::move(v).error();
  const Bytes* b = (*v)->as_bytes();
  if (!b) return "arg " + std::to_string(index) + ": expected bytes, got " + std::string(kind_name(**v));
  return *b;
}

Id32 to_id(const Bytes& b) {
  Id32 id;
  std::memcpy(id.data(), b.data(), id.size());
  return id;
}

Arg<Id32> arg_hash(const CborValue& args, size_t index) {
  auto b = arg_bytes(args, index);
  if (!b.ok()) return std::move(b).error();
  if (b->size() != 32) {
    return "arg " + std::to_string(index) + ": hash must be 32 bytes, got " + std::to_string(b->size());
  }
  return to_id(*b);
}

Arg<Document> arg_document(const CborValue& args) {
  auto v = arg_at(args, 2);
  if (!v.ok()) return std::move(v).error();
  auto doc = Document::from_value(**v);
  if (!doc.ok()) return std::string("arg 2: document: NotAMap");
  return std::move(doc).value();
}

Arg<const std::string*> arg_text(const CborValue& args, size_t index) {
  auto v = arg_at(args, index);
  if (!v.ok()) return std::move(v).error();
  const std::string* t = (*v)->as_text();
  if (!t) return "arg " + std::to_string(index) + ": expected text, got " + std::string(kind_name(**v));
  return t;
}

// The first argument as 32 bytes or as 64 hexadecimal digits of either case.
Arg<Id32> arg_hash_or_hex(const CborValue& args) {
  const auto* a = args.as_array();
  if (a && !a->empty()) {
    if (const std::string* text = (*a)[0].as_text()) {
      auto parsed = store::hash_from_hex(*text);
      if (!parsed.ok()) return "arg 0: " + parsed.error().text();
      return *parsed;
    }
  }
  return arg_hash(args, 0);
}

// The filter of `document.edit`: a hash, or a map of equality predicates
// whose keys write "$" as "@" and "." as ":".
Arg<store::Filter> arg_filter(const CborValue& args) {
  auto v = arg_at(args, 1);
  if (!v.ok()) return std::move(v).error();
  const CborValue& f = **v;
  if (const Bytes* b = f.as_bytes()) {
    if (b->size() != 32) return "arg 1: hash must be 32 bytes, got " + std::to_string(b->size());
    return store::Filter::hash_eq({}, to_id(*b));
  }
  const auto* entries = f.as_map();
  if (!entries) return "arg 1: expected filter object or hash bytes, got " + std::string(kind_name(f));
  store::Filter filter;
  for (const auto& [key, value] : *entries) {
    const std::string* k = key.as_text();
    if (!k) return std::string("arg 1: filter keys must be strings");
    std::string path = *k;
    std::replace(path.begin(), path.end(), '@', '$');
    std::replace(path.begin(), path.end(), ':', '.');
    if (path == "hash") {
      const Bytes* b = value.as_bytes();
      if (!b) return "arg 1: filter.hash must be bytes, got " + std::string(kind_name(value));
      if (b->size() != 32) return "arg 1: hash must be 32 bytes, got " + std::to_string(b->size());
      filter = store::Filter::hash_eq(std::move(filter), to_id(*b));
    } else {
      filter = store::Filter::eq(std::move(filter), path, value);
    }
  }
  return filter;
}

CborValue hash_value(const Id32& h) { return CborValue::bytes(base::ByteView(h)); }

CborValue hash_list(const std::vector<Id32>& hashes) {
  CborValue::Array out;
  out.reserve(hashes.size());
  for (const auto& h : hashes) out.push_back(hash_value(h));
  return CborValue::array(std::move(out));
}

void store_failed(sdk::Reply reply, std::string_view method, const store::StoreError& e) {
  std::move(reply).error(500, std::string(method) + ": " + e.text());
}

void notify(app_base::SignalBus& bus, const char* signal) { bus.emit_signal(signal, {}); }

// ---- The eight handler tasks ----------------------------------------------

void document_add(const services::Services& s, app_base::SignalBus& bus, CborValue args, sdk::Reply reply) {
  auto uid = arg_bytes(args, 0);
  if (!uid.ok()) return std::move(reply).error(400, uid.error());
  auto type = arg_text(args, 1);
  if (!type.ok()) return std::move(reply).error(400, type.error());
  auto doc = arg_document(args);
  if (!doc.ok()) return std::move(reply).error(400, doc.error());
  const CborValue* own_uid = doc->get("uid");
  if (!own_uid || !own_uid->is_bytes()) doc->set_uid(*uid);
  auto hash = s.store->create(**type, std::move(doc).value(), *uid);
  if (!hash.ok()) return store_failed(std::move(reply), "document.add", hash.error());
  notify(bus, "peer.notify");
  std::move(reply).ack(hash_value(*hash));
}

void document_edit(const services::Services& s, app_base::SignalBus& bus, CborValue args, sdk::Reply reply) {
  auto uid = arg_bytes(args, 0);
  if (!uid.ok()) return std::move(reply).error(400, uid.error());
  auto filter = arg_filter(args);
  if (!filter.ok()) return std::move(reply).error(400, filter.error());
  auto update_value = arg_at(args, 2);
  if (!update_value.ok()) return std::move(reply).error(400, update_value.error());
  auto update = operators::parse_update(**update_value);
  if (!update.ok()) return std::move(reply).error(400, "update: " + update.error().debug_fmt());

  auto outcome = s.store->apply_local_edit(*uid, *filter, *update, std::nullopt);
  if (!outcome.ok()) {
    const store::StoreError& e = outcome.error();
    if (const auto* f = e.filter()) {
      if (f->kind == operators::FilterError::Kind::Mismatch) {
        return std::move(reply).error(409, "document.edit: stale filter: " + f->held);
      }
      return std::move(reply).error(400, "document.edit: invalid filter: " + f->held);
    }
    return store_failed(std::move(reply), "document.edit", e);
  }
  notify(bus, "peer.notify");
  std::move(reply).ack(hash_value(outcome->hash));
}

void document_save(const services::Services& s, app_base::SignalBus& bus, CborValue args, sdk::Reply reply) {
  auto uid = arg_bytes(args, 0);
  if (!uid.ok()) return std::move(reply).error(400, uid.error());
  auto hash = arg_hash(args, 1);
  if (!hash.ok()) return std::move(reply).error(400, hash.error());
  auto doc = arg_document(args);
  if (!doc.ok()) return std::move(reply).error(400, doc.error());
  auto saved = s.store->save(*uid, *hash, *doc);
  if (!saved.ok()) return store_failed(std::move(reply), "document.save", saved.error());
  if (!*saved) return std::move(reply).ack(CborValue::null());
  notify(bus, "peer.notify");
  std::move(reply).ack(hash_value((*saved)->hash));
}

// The acting user and the document of `document.delete` and `trash.restore`.
struct UidAndHash {
  Bytes uid;
  Id32 hash;
};
Arg<UidAndHash> arg_uid_and_hash(const CborValue& args) {
  auto uid = arg_bytes(args, 0);
  if (!uid.ok()) return std::move(uid).error();
  auto hash = arg_hash(args, 1);
  if (!hash.ok()) return std::move(hash).error();
  return UidAndHash{std::move(uid).value(), *hash};
}

void document_delete(const services::Services& s, app_base::SignalBus& bus, CborValue args, sdk::Reply reply) {
  auto a = arg_uid_and_hash(args);
  if (!a.ok()) return std::move(reply).error(400, a.error());
  auto roots = s.store->delete_document(a->uid, a->hash);
  if (!roots.ok()) return store_failed(std::move(reply), "document.delete", roots.error());
  notify(bus, "peer.notify");
  std::move(reply).ack(hash_list(*roots));
}

void document_get(const services::Services& s, CborValue args, sdk::Reply reply) {
  auto hash = arg_hash_or_hex(args);
  if (!hash.ok()) return std::move(reply).error(400, hash.error());
  auto doc = s.store->get(*hash);
  if (!doc.ok()) return store_failed(std::move(reply), "document.get", doc.error());
  if (!*doc) return std::move(reply).ack(CborValue::null());
  std::move(reply).ack(std::move(**doc).into_value());
}

void document_purge(const services::Services& s, app_base::SignalBus& bus, CborValue args, sdk::Reply reply) {
  auto hash = arg_hash_or_hex(args);
  if (!hash.ok()) return std::move(reply).error(400, hash.error());
  auto purged = s.store->purge(*hash);
  if (!purged.ok()) return store_failed(std::move(reply), "document.purge", purged.error());
  notify(bus, "document.changed");
  std::move(reply).ack(hash_list(*purged));
}

// The limit of `trash.list`: the first `limit` entry of a map first
// argument holding an unsigned integer; anything else means no limit.
std::optional<uint64_t> trash_limit(const CborValue& args) {
  const auto* a = args.as_array();
  if (!a || a->empty()) return std::nullopt;
  const auto* options = (*a)[0].as_map();
  if (!options) return std::nullopt;
  for (const auto& [key, value] : *options) {
    const std::string* k = key.as_text();
    if (!k || *k != "limit") continue;
    if (auto n = value.as_u64()) return n;
  }
  return std::nullopt;
}

CborValue trash_item(store::TrashEntry e) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("hash"), hash_value(e.root));
  m.emplace_back(CborValue::text("type"), CborValue::text(e.doc_type.value_or("")));
  m.emplace_back(CborValue::text("deletedAt"), CborValue::integer(e.deleted_at));
  m.emplace_back(CborValue::text("deletedBy"), CborValue::bytes(std::move(e.deleted_by)));
  m.emplace_back(CborValue::text("content"), std::move(e.doc).into_value());
  return CborValue::map(std::move(m));
}

void trash_list(const services::Services& s, CborValue args, sdk::Reply reply) {
  const std::optional<uint64_t> limit = trash_limit(args);
  auto entries = s.store->persistence()->all_trash();
  if (!entries.ok()) return store_failed(std::move(reply), "trash.list", store::StoreError(std::move(entries).error()));
  std::stable_sort(entries->begin(), entries->end(), [](const store::TrashEntry& a, const store::TrashEntry& b) {
    return static_cast<uint64_t>(a.deleted_at) > static_cast<uint64_t>(b.deleted_at);
  });
  if (limit && *limit < entries->size()) entries->resize(static_cast<size_t>(*limit));
  CborValue::Array items;
  items.reserve(entries->size());
  for (auto& e : *entries) items.push_back(trash_item(std::move(e)));
  std::move(reply).ack(CborValue::array(std::move(items)));
}

void trash_restore(const services::Services& s, app_base::SignalBus& bus, CborValue args, sdk::Reply reply) {
  auto a = arg_uid_and_hash(args);
  if (!a.ok()) return std::move(reply).error(400, a.error());
  auto restored = s.store->restore(a->uid, a->hash);
  if (!restored.ok()) return store_failed(std::move(reply), "trash.restore", restored.error());
  notify(bus, "peer.notify");
  CborValue::Map m;
  m.emplace_back(CborValue::text("restored"), hash_list(*restored));
  std::move(reply).ack(CborValue::map(std::move(m)));
}

using WithBus = void (*)(const services::Services&, app_base::SignalBus&, CborValue, sdk::Reply);
using WithoutBus = void (*)(const services::Services&, CborValue, sdk::Reply);

void register_task(sdk::RpcServer& server, const char* name, services::SharedServices services, Bus bus,
                   WithBus task) {
  server.register_method(name, [services = std::move(services), bus = std::move(bus), task](sdk::MethodCall call,
                                                                                            sdk::Reply reply) {
    app_base::endpoints::spawn_call(
        [services, bus, task](CborValue args, sdk::Reply r) { task(*services, *bus, std::move(args), std::move(r)); },
        std::move(call), std::move(reply));
  });
}

void register_task(sdk::RpcServer& server, const char* name, services::SharedServices services, WithoutBus task) {
  server.register_method(name, [services = std::move(services), task](sdk::MethodCall call, sdk::Reply reply) {
    app_base::endpoints::spawn_call(
        [services, task](CborValue args, sdk::Reply r) { task(*services, std::move(args), std::move(r)); },
        std::move(call), std::move(reply));
  });
}

}  // namespace

void register_methods(sdk::RpcServer& server, services::SharedServices services,
                      std::shared_ptr<app_base::SignalBus> bus) {
  register_task(server, "document.add", services, bus, &document_add);
  register_task(server, "document.edit", services, bus, &document_edit);
  register_task(server, "document.save", services, bus, &document_save);
  register_task(server, "document.delete", services, bus, &document_delete);
  register_task(server, "document.get", services, &document_get);
  register_task(server, "document.purge", services, bus, &document_purge);
  register_task(server, "trash.list", services, &trash_list);
  register_task(server, "trash.restore", services, std::move(bus), &trash_restore);
}

}  // namespace ds_endpoints
