#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cbor_reader.hpp"
#include "document-store/persistence.hpp"
#include "document-store/sqlite.hpp"
#include "endpoint_task.hpp"
#include "sorv-app-base/debug_endpoints.hpp"

namespace debug_endpoints {

namespace {

using base::Bytes;
using base::Id32;
using cbor::CborValue;
using domain::Document;

constexpr uint64_t kListDefaultLimit = 50;
constexpr uint64_t kListMaxLimit = 200;
constexpr uint64_t kHistoryDefaultLimit = 50;

struct Refusal {
  int code;
  std::string message;
};

CborValue hash_value(const Id32& h) { return CborValue::bytes(base::ByteView(h)); }

Id32 to_id(const Bytes& b) {
  Id32 id;
  std::memcpy(id.data(), b.data(), id.size());
  return id;
}

void failed(sdk::Reply reply, const std::string& prefix, const store::StoreError& e) {
  std::move(reply).error(500, prefix + e.text());
}

// ---- Stored documents ---------------------------------------------------------

void ds_get(const services::Services& s, CborValue args, sdk::Reply reply) {
  const auto* a = args.as_array();
  if (!a) return std::move(reply).error(400, "args must be array");
  const Bytes* b = a->empty() ? nullptr : (*a)[0].as_bytes();
  if (!b) return std::move(reply).error(400, "expected [hash: bytes]");
  if (b->size() != 32) return std::move(reply).error(400, "hash must be 32 bytes, got " + std::to_string(b->size()));
  auto doc = s.store->get(to_id(*b));
  if (!doc.ok()) return failed(std::move(reply), "debug.ds.get: ", doc.error());
  if (!*doc) return std::move(reply).ack(CborValue::null());
  std::move(reply).ack(std::move(**doc).into_value());
}

// The first entry named `key` whose value `usable` accepts; entries with
// the key and an unusable value are passed over.
template <typename T, typename Usable>
std::optional<T> first_usable(const CborValue& options, std::string_view key, Usable usable) {
  const auto* m = options.as_map();
  if (!m) return std::nullopt;
  for (const auto& [k, v] : *m) {
    const std::string* name = k.as_text();
    if (!name || *name != key) continue;
    if (auto got = usable(v)) return got;
  }
  return std::nullopt;
}

std::optional<uint64_t> unsigned_value(const CborValue& v) { return v.as_u64(); }

std::optional<Bytes> hash_bytes(const CborValue& v) {
  const Bytes* b = v.as_bytes();
  if (!b || b->size() != 32) return std::nullopt;
  return *b;
}

void ds_list(const services::Services& s, CborValue args, sdk::Reply reply) {
  std::optional<std::string> type;
  CborValue options = CborValue::map();
  if (const auto* a = args.as_array()) {
    if (!a->empty()) {
      const CborValue& first = (*a)[0];
      if (const std::string* t = first.as_text()) {
        type = *t;
      } else if (!first.is_null()) {
        return std::move(reply).error(400, "expected [type?: text, options?]");
      }
    }
    if (a->size() >= 2) options = (*a)[1];
  }
  uint64_t limit = first_usable<uint64_t>(options, "limit", unsigned_value).value_or(kListDefaultLimit);
  limit = std::clamp<uint64_t>(limit, 1, kListMaxLimit);
  const uint64_t skip = first_usable<uint64_t>(options, "skip", unsigned_value).value_or(0);
  const std::optional<Bytes> parent = first_usable<Bytes>(options, "parent", hash_bytes);

  store::Filter filter;
  if (type) filter = store::Filter::eq(std::move(filter), "_type", CborValue::text(*type));
  if (parent) filter = store::Filter::eq(std::move(filter), "parent", CborValue::bytes(*parent));

  const auto& persistence = s.store->persistence();
  auto rows = persistence->query_page(filter, limit + 1, skip);
  if (!rows.ok()) return failed(std::move(reply), "debug.ds.list: ", store::StoreError(std::move(rows).error()));
  const bool more = rows->size() > limit;
  if (more) rows->resize(static_cast<size_t>(limit));

  CborValue::Array items;
  items.reserve(rows->size());
  for (auto& [hash, stored] : *rows) {
    auto counts = persistence->count_by_type(hash);
    if (!counts.ok()) return failed(std::move(reply), "debug.ds.list: ", store::StoreError(std::move(counts).error()));
    CborValue::Array children;
    children.reserve(counts->size());
    for (auto& [child_type, count] : *counts) {
      cbor::MapBuilder c;
      c.text("type", std::move(child_type)).u64("count", static_cast<uint64_t>(count));
      children.push_back(c.build());
    }
    cbor::MapBuilder item;
    item.add("hash", hash_value(hash))
        .add("doc", std::move(stored.doc).into_value())
        .add("children", CborValue::array(std::move(children)));
    items.push_back(item.build());
  }
  cbor::MapBuilder answer;
  answer.add("items", CborValue::array(std::move(items))).boolean("more", more);
  std::move(reply).ack(answer.build());
}

// ---- Document history ---------------------------------------------------------

// The hash argument the three history methods share, checked in order.
base::Expected<Id32, Refusal> history_hash(const CborValue& args) {
  const auto* a = args.as_array();
  if (!a) return Refusal{400, "args must be array"};
  if (a->empty()) return Refusal{400, "missing [hash: bytes]"};
  const Bytes* b = (*a)[0].as_bytes();
  if (!b) return Refusal{400, "expected [hash: bytes]"};
  if (b->size() != 32) return Refusal{400, "hash must be 32 bytes"};
  return to_id(*b);
}

// An optional unsigned argument; any other value counts as absent.
uint64_t page_arg(const CborValue& args, size_t index, uint64_t fallback) {
  const auto* a = args.as_array();
  if (!a || index >= a->size()) return fallback;
  return (*a)[index].as_u64().value_or(fallback);
}

CborValue signature_value(const store::Signature& sig) {
  cbor::MapBuilder m;
  m.bytes("uid", sig.uid).bytes("sign", sig.sign).text("algo", sig.algo);
  if (sig.signer_id) m.bytes("signerId", *sig.signer_id);
  if (sig.claim) m.bytes("claim", *sig.claim);
  return m.build();
}

CborValue edit_value(const store::LogEntry& e) {
  // The stored record's own entries first; a record that cannot be read
  // still shows where and when it was logged.
  CborValue::Map m;
  if (auto record = cbor::decode(base::ByteView(e.cbor)); record.ok()) {
    if (auto* entries = record->as_map()) m = std::move(*entries);
  }
  m.emplace_back(CborValue::text("hash"), hash_value(e.hash));
  m.emplace_back(CborValue::text("receivedAt"), CborValue::integer(e.received_at));
  m.emplace_back(CborValue::text("updatedAt"), CborValue::integer(e.time));
  if (e.signed_) {
    CborValue::Array sigs;
    sigs.reserve(e.signed_->size());
    for (const auto& sig : *e.signed_) sigs.push_back(signature_value(sig));
    m.emplace_back(CborValue::text("signed"), CborValue::array(std::move(sigs)));
  }
  return CborValue::map(std::move(m));
}

CborValue versions_to_value(const store::VersionHistory& v) {
  CborValue::Array states;
  states.reserve(v.states.size());
  for (const auto& state : v.states) states.push_back(state ? state->value() : CborValue::null());
  CborValue::Array edits;
  edits.reserve(v.edits.size());
  for (const auto& e : v.edits) edits.push_back(edit_value(e));
  cbor::MapBuilder m;
  m.add("original", v.genesis.value())
      .add("states", CborValue::array(std::move(states)))
      .add("edits", CborValue::array(std::move(edits)))
      .i64("editCount", static_cast<int64_t>(v.edit_count));
  return m.build();
}

void document_edits(const services::Services& s, CborValue args, sdk::Reply reply) {
  auto hash = history_hash(args);
  if (!hash.ok()) return std::move(reply).error(hash.error().code, hash.error().message);
  const uint64_t limit = page_arg(args, 1, kHistoryDefaultLimit);
  const uint64_t offset = page_arg(args, 2, 0);
  auto versions = s.store->replay_versions(*hash, limit, offset);
  if (!versions.ok()) return failed(std::move(reply), "debug.document.edits: ", versions.error());
  if (!*versions) return std::move(reply).error(404, "document not found");
  std::move(reply).ack(versions_to_value(**versions));
}

// The stored document's first field of that name, when it has the kind.
CborValue field_or_null(const Document& doc, std::string_view name, CborValue::Kind kind) {
  const CborValue* v = doc.get(name);
  return v && v->kind() == kind ? *v : CborValue::null();
}

CborValue field_or_null(const Document& doc, std::string_view name) {
  const CborValue* v = doc.get(name);
  return v ? *v : CborValue::null();
}

void document_inspect(const services::Services& s, CborValue args, sdk::Reply reply) {
  auto hash = history_hash(args);
  if (!hash.ok()) return std::move(reply).error(hash.error().code, hash.error().message);
  const uint64_t limit = page_arg(args, 1, kHistoryDefaultLimit);
  const uint64_t offset = page_arg(args, 2, 0);
  const std::string prefix = "debug.document.inspect: ";

  auto doc = s.store->get(*hash);
  if (!doc.ok()) return failed(std::move(reply), prefix + "get: ", doc.error());
  if (!*doc) return std::move(reply).error(404, "document not found");
  auto rendered = s.store->render_for(*hash);
  if (!rendered.ok()) return failed(std::move(reply), prefix + "render_for: ", rendered.error());
  auto versions = s.store->replay_versions(*hash, limit, offset);
  if (!versions.ok()) return failed(std::move(reply), prefix + "inspect_versions: ", versions.error());

  const Document& d = **doc;
  const CborValue* time = d.get("time");
  const uint64_t created = time ? time->as_u64().value_or(0) : 0;
  CborValue updated = CborValue::uinteger(created);
  if (*versions && !(*versions)->edits.empty()) updated = CborValue::integer((*versions)->edits.front().time);
  CborValue signed_value = field_or_null(d, "signed");

  cbor::MapBuilder m;
  m.add("hash", hash_value(*hash))
      .add("type", field_or_null(d, "_type", CborValue::Kind::Text))
      .add("owner", field_or_null(d, "uid", CborValue::Kind::Bytes))
      .u64("created", created)
      .add("updated", std::move(updated))
      .add("raw", d.value())
      .add("rendered", *rendered ? (*rendered)->value() : CborValue::null())
      .add("share", field_or_null(d, "share"))
      .add("signed", signed_value)
      .add("versions", *versions ? versions_to_value(**versions) : CborValue::null())
      .add("signatures", signed_value);
  std::move(reply).ack(m.build());
}

void document_verify(const services::Services& s, CborValue args, sdk::Reply reply) {
  auto hash = history_hash(args);
  if (!hash.ok()) return std::move(reply).error(hash.error().code, hash.error().message);
  auto checked = s.store->verify_signatures(*hash);
  if (!checked.ok()) return failed(std::move(reply), "debug.document.verify: ", checked.error());
  cbor::MapBuilder m;
  if (!*checked) {
    // Without a verifier nothing was checked, so nothing is vouched for.
    m.boolean("valid", false);
    return std::move(reply).ack(m.build());
  }
  const std::vector<bool>& each = **checked;
  bool all = !each.empty();
  CborValue::Array sigs;
  sigs.reserve(each.size());
  for (bool ok : each) {
    all = all && ok;
    cbor::MapBuilder one;
    one.boolean("valid", ok);
    sigs.push_back(one.build());
  }
  m.boolean("valid", all).add("signatures", CborValue::array(std::move(sigs)));
  std::move(reply).ack(m.build());
}

// ---- Plain export ---------------------------------------------------------------

void export_plain(const services::Services& s, CborValue args, sdk::Reply reply) {
  const auto* a = args.as_array();
  if (!a) return std::move(reply).error(400, "args must be array");
  const std::string* path = a->empty() ? nullptr : (*a)[0].as_text();
  if (!path) return std::move(reply).error(400, "expected [path: text]");
  const std::string target = *path;
  if (!s.persistence) return std::move(reply).error(500, "debug.ds.export_plain: no on-disk DS");
  // The persistence runs the statements on the blocking pool; its message
  // already names the failing layer ("sqlite: …", "spawn_blocking: …").
  auto exported = s.persistence->export_plaintext(target);
  if (!exported.ok()) return std::move(reply).error(500, "debug.ds.export_plain: " + exported.error().message);
  std::move(reply).ack(CborValue::text(target));
}

using Task = void (*)(const services::Services&, CborValue, sdk::Reply);

void register_task(sdk::RpcServer& server, const char* name, const services::SharedServices& services, Task task) {
  server.register_method(name, [services, task](sdk::MethodCall call, sdk::Reply reply) {
    app_base::endpoints::spawn_call(
        [services, task](CborValue args, sdk::Reply r) { task(*services, std::move(args), std::move(r)); },
        std::move(call), std::move(reply));
  });
}

}  // namespace

void register_methods(sdk::RpcServer& server, services::SharedServices services) {
  register_task(server, "debug.ds.export_plain", services, &export_plain);
  register_task(server, "debug.ds.get", services, &ds_get);
  register_task(server, "debug.ds.list", services, &ds_list);
  register_task(server, "debug.document.inspect", services, &document_inspect);
  register_task(server, "debug.document.edits", services, &document_edits);
  register_task(server, "debug.document.verify", services, &document_verify);
}

}  // namespace debug_endpoints
