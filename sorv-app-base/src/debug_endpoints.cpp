/*
 * Registers RPC methods that show what the document store holds: single documents, filtered
 * listings, edit history and signature checks, plus a plaintext export to a given path.
 * register_methods pairs each name with an argument shape and a handler; the handler receives
 * decoded arguments, queries the store or its persistence and builds a CBOR answer. Store failures
 * become Code::Failed with the method's name in front, so the text tells which call broke. The
 * handlers keep no state between calls.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cbor_reader.hpp"
#include "document-store/persistence.hpp"
#include "document-store/sqlite.hpp"
#include "sorv-app-base/debug_endpoints.hpp"
#include "sorv-app-base/page_method.hpp"

namespace debug_endpoints {

namespace {

using base::Bytes;
using base::Id32;
using cbor::CborValue;
using domain::Document;
using page::Answer;
using page::Code;
using page::Wording;

constexpr uint64_t kListDefaultLimit = 50;
// Upper bound on one page; ds_list also raises a limit of 0 to 1.
constexpr uint64_t kListMaxLimit = 200;
constexpr uint64_t kHistoryDefaultLimit = 50;

CborValue hash_value(const Id32& h) { return CborValue::bytes(base::ByteView(h)); }

base::Error failed(const std::string& prefix, const store::StoreError& e) {
  return rpc::error(Code::Failed, prefix + e.text());
}

base::Error not_found() { return rpc::error(Code::NotFound, "document not found"); }

// ---- Stored documents ---------------------------------------------------------

Answer ds_get(const services::Services& s, const Id32& hash) {
  // Two layers to unwrap: the result says whether the read worked, the optional inside it whether
  // the document exists. An unknown hash is answered with null here, while inspect and edits
  // answer NotFound.
  auto doc = s.store->get(hash);
  if (!doc.ok()) return failed("debug.ds.get: ", doc.error());
  if (!*doc) return CborValue::null();
  return std::move(**doc).into_value();
}

std::optional<uint64_t> unsigned_value(const CborValue& v) { return v.as_u64(); }

// Bytes of any length but 32 yield nothing, which makes list_options pass the entry over instead
// of failing the call.
std::optional<Bytes> hash_bytes(const CborValue& v) {
  const Bytes* b = v.as_bytes();
  if (!b || b->size() != 32) return std::nullopt;
  return *b;
}

// What `debug.ds.list` reads of its options: the first usable entry of each
// name, entries with an unusable value passed over.
struct ListOptions {
  std::optional<uint64_t> limit;
  std::optional<uint64_t> skip;
  std::optional<Bytes> parent;
};

page::Options<ListOptions> list_options() {
  page::Options<ListOptions> o;
  // A field is filled only while it is still empty, and an unusable value leaves it empty. Entries
  // limit: "x", limit: 20, limit: 30 therefore give 20.
  o.entry = [](std::string_view key, const CborValue& v, ListOptions& l) {
    if (key == "limit" && !l.limit) l.limit = unsigned_value(v);
    if (key == "skip" && !l.skip) l.skip = unsigned_value(v);
    if (key == "parent" && !l.parent) l.parent = hash_bytes(v);
  };
  return o;
}

// The type to list: text, or none when left out or null.
page::Custom<std::optional<std::string>> list_type() {
  return {[](const CborValue* v, size_t, const Wording&) -> base::Result<std::optional<std::string>> {
    // A null pointer means the argument was left out. Any other value that is neither null nor
    // text is refused, unlike unusable option entries, which are skipped.
    if (!v || v->is_null()) return std::optional<std::string>();
    if (const std::string* t = v->as_text()) return std::optional<std::string>(*t);
    return rpc::error(Code::Malformed, "expected [type?: text, options?]");
  }};
}

// Lists one page of documents, each with its hash, content and the number of its children by type.
// The page is cut by limit and skip, and "more" tells the caller whether to ask for another.
Answer ds_list(const services::Services& s, const std::optional<std::string>& type, const ListOptions& options) {
  uint64_t limit = options.limit.value_or(kListDefaultLimit);
  // Turns 0 into 1 and 1000 into 200. The bound also keeps limit + 1 below from wrapping round.
  limit = std::clamp<uint64_t>(limit, 1, kListMaxLimit);
  const uint64_t skip = options.skip.value_or(0);
  const std::optional<Bytes>& parent = options.parent;

  // Conditions add up: with both a type and a parent the filter carries both, and with neither it
  // stays empty.
  store::Filter filter;
  if (type) filter = store::Filter::eq(std::move(filter), "_type", CborValue::text(*type));
  if (parent) filter = store::Filter::eq(std::move(filter), "parent", CborValue::bytes(*parent));

  const auto& persistence = s.store->persistence();
  // One row more than asked for shows whether another page follows without a separate count. With
  // limit 50 it asks for 51: if 51 come back, "more" is true and the extra row is dropped; with 50
  // or fewer it is false.
  auto rows = persistence->query_page(filter, limit + 1, skip);
  if (!rows.ok()) return failed("debug.ds.list: ", store::StoreError(std::move(rows).error()));
  const bool more = rows->size() > limit;
  if (more) rows->resize(static_cast<size_t>(limit));

  CborValue::Array items;
  items.reserve(rows->size());
  for (auto& [hash, stored] : *rows) {
    // One extra query for each row, so at most 200 in a call. If one fails, the whole listing
    // fails and no partial page is returned.
    auto counts = persistence->count_by_type(hash);
    if (!counts.ok()) return failed("debug.ds.list: ", store::StoreError(std::move(counts).error()));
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
  return answer.build();
}

// ---- Document history ---------------------------------------------------------

// The hash argument the three history methods share, checked in order.
Wording history_wording() {
  Wording w = Wording::shaped("expected [hash: bytes]", "missing [hash: bytes]");
  // The text is fixed, so the position, name and lengths passed in are ignored.
  w.wrong_length = [](size_t, std::string_view, size_t, size_t) {
    return rpc::error(Code::Malformed, "hash must be 32 bytes");
  };
  return w;
}

// An optional unsigned argument; any other value counts as absent.
page::OptionalU64 page_arg(uint64_t fallback) { return page::OptionalU64{fallback, true}; }

CborValue signature_value(const store::Signature& sig) {
  cbor::MapBuilder m;
  m.bytes("uid", sig.uid).bytes("sign", sig.sign).text("algo", sig.algo);
  // Optional parts are left out when unset, so a reader must test for the key and not for null.
  if (sig.signer_id) m.bytes("signerId", *sig.signer_id);
  if (sig.claim) m.bytes("claim", *sig.claim);
  return m.build();
}

CborValue edit_value(const store::LogEntry& e) {
  // The stored record's own entries first; a record that cannot be read
  // still shows where and when it was logged.
  CborValue::Map m;
  // A decoding failure, or a record that is not a map, leaves m empty, and the log fields below
  // are still added.
  if (auto record = cbor::decode(base::ByteView(e.cbor)); record.ok()) {
    if (auto* entries = record->as_map()) m = std::move(*entries);
  }
  // Entries are appended, not replaced: if the record has its own "hash", that one stays ahead of
  // this one.
  m.emplace_back(CborValue::text("hash"), hash_value(e.hash));
  m.emplace_back(CborValue::text("receivedAt"), CborValue::integer(e.received_at));
  m.emplace_back(CborValue::text("updatedAt"), CborValue::integer(e.time));
  // The "signed" key is missing when the log entry has no signature list, but is an empty array
  // when the list is there and empty.
  if (e.signed_) {
    CborValue::Array sigs;
    sigs.reserve(e.signed_->size());
    for (const auto& sig : *e.signed_) sigs.push_back(signature_value(sig));
    m.emplace_back(CborValue::text("signed"), CborValue::array(std::move(sigs)));
  }
  return CborValue::map(std::move(m));
}

// Turns a replayed history into a map of the original document, the states, the edits and the edit
// count. A state the replay left empty becomes null, so positions in "states" are kept.
CborValue versions_to_value(const store::VersionHistory& v) {
  CborValue::Array states;
  states.reserve(v.states.size());
  for (const auto& state : v.states) states.push_back(state ? state->value() : CborValue::null());
  CborValue::Array edits;
  edits.reserve(v.edits.size());
  // refused[i] belongs to edits[i], but the list may be shorter than edits, hence the bounds check
  // before it is read.
  for (size_t i = 0; i < v.edits.size(); ++i) {
    CborValue edit = edit_value(v.edits[i]);
    // An edit the replay could not apply says why, beside the unchanged state.
    if (i < v.refused.size() && v.refused[i])
      if (auto* m = edit.as_map()) m->emplace_back(CborValue::text("refused"), CborValue::text(*v.refused[i]));
    edits.push_back(std::move(edit));
  }
  cbor::MapBuilder m;
  m.add("original", v.genesis.value())
      .add("states", CborValue::array(std::move(states)))
      .add("edits", CborValue::array(std::move(edits)))
      .i64("editCount", static_cast<int64_t>(v.edit_count));
  return m.build();
}

Answer document_edits(const services::Services& s, const Id32& hash, uint64_t limit, uint64_t offset) {
  auto versions = s.store->replay_versions(hash, limit, offset);
  if (!versions.ok()) return failed("debug.document.edits: ", versions.error());
  // An empty optional means there is no history for this hash, which is reported as NotFound and
  // kept apart from a failed replay.
  if (!*versions) return not_found();
  return versions_to_value(**versions);
}

// The stored document's first field of that name, when it has the kind.
CborValue field_or_null(const Document& doc, std::string_view name, CborValue::Kind kind) {
  const CborValue* v = doc.get(name);
  return v && v->kind() == kind ? *v : CborValue::null();
}

// This overload passes on a field of whatever kind; the other one hides a value of the wrong kind
// behind null.
CborValue field_or_null(const Document& doc, std::string_view name) {
  const CborValue* v = doc.get(name);
  return v ? *v : CborValue::null();
}

// Gathers all that is known of one document in three store calls: the stored form, the rendered
// form and a page of its history. Only a missing stored document is NotFound; a missing rendering
// or history shows as null under its key. Each failure names its step, as in
// "debug.document.inspect: render_for: ...".
Answer document_inspect(const services::Services& s, const Id32& hash, uint64_t limit, uint64_t offset) {
  const std::string prefix = "debug.document.inspect: ";

  auto doc = s.store->get(hash);
  if (!doc.ok()) return failed(prefix + "get: ", doc.error());
  if (!*doc) return not_found();
  auto rendered = s.store->render_for(hash);
  if (!rendered.ok()) return failed(prefix + "render_for: ", rendered.error());
  auto versions = s.store->replay_versions(hash, limit, offset);
  if (!versions.ok()) return failed(prefix + "inspect_versions: ", versions.error());

  const Document& d = **doc;
  const CborValue* time = d.get("time");
  // A missing time, or one that is not an unsigned integer, counts as 0.
  const uint64_t created = time ? time->as_u64().value_or(0) : 0;
  CborValue updated = CborValue::uinteger(created);
  // Taken from the first edit of the requested page, so it depends on limit and offset. When that
  // page has no edits, the creation time stands.
  if (*versions && !(*versions)->edits.empty()) updated = CborValue::integer((*versions)->edits.front().time);
  // Added below under both "signed" and "signatures", so it is copied there and not moved.
  CborValue signed_value = field_or_null(d, "signed");

  cbor::MapBuilder m;
  m.add("hash", hash_value(hash))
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
  return m.build();
}

// Reports each signature's result and one verdict for the document. The "signatures" key is
// present only when a check took place, which lets a caller tell "not checked" from "checked and
// failed".
Answer document_verify(const services::Services& s, const Id32& hash) {
  auto checked = s.store->verify_signatures(hash);
  if (!checked.ok()) return failed("debug.document.verify: ", checked.error());
  cbor::MapBuilder m;
  if (!*checked) {
    // Without a verifier nothing was checked, so nothing is vouched for.
    m.boolean("valid", false);
    return m.build();
  }
  const std::vector<bool>& each = **checked;
  // Starting from a non-empty test keeps a document without signatures from passing: an empty list
  // gives false, two good ones give true, and one good and one bad give false.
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
  return m.build();
}

// ---- Plain export ---------------------------------------------------------------

Answer export_plain(const services::Services& s, const std::string& target) {
  // Tests the services' own persistence pointer, not the one reached through the store. Without it
  // there is nothing to export and the call fails.
  if (!s.persistence) return rpc::error(Code::Failed, "debug.ds.export_plain: no on-disk DS");
  // The persistence runs the statements on the blocking pool; its message
  // already names the failing layer ("sqlite: …", "spawn_blocking: …").
  auto exported = s.persistence->export_plaintext(target);
  if (!exported.ok()) return rpc::error(Code::Failed, "debug.ds.export_plain: " + exported.error().message);
  // The path is echoed back as the sign of success.
  return CborValue::text(target);
}

}  // namespace

// Each handler captures s by value, which copies the shared handle and not the reference, so the
// services stay reachable after this function has returned.
void register_methods(sdk::RpcServer& server, services::SharedServices services) {
  using page::add;
  using page::shape;
  const services::SharedServices& s = services;
  Wording list = Wording::shaped("expected [type?: text, options?]");
  // Changes this method's wording only, both of whose arguments may be left out.
  list.not_array = nullptr;
  add(server, "debug.ds.export_plain", shape(Wording::shaped("expected [path: text]"), page::Text{}),
      [s](const std::string& path) { return export_plain(*s, path); });
  add(server, "debug.ds.get", shape(Wording::shaped("expected [hash: bytes]"), page::Hash{}),
      [s](const Id32& hash) { return ds_get(*s, hash); });
  add(server, "debug.ds.list", shape(list, list_type(), list_options()),
      [s](const std::optional<std::string>& type, const ListOptions& o) { return ds_list(*s, type, o); });
  add(server, "debug.document.inspect",
      shape(history_wording(), page::Hash{}, page_arg(kHistoryDefaultLimit), page_arg(0)),
      [s](const Id32& hash, uint64_t limit, uint64_t offset) { return document_inspect(*s, hash, limit, offset); });
  add(server, "debug.document.edits",
      shape(history_wording(), page::Hash{}, page_arg(kHistoryDefaultLimit), page_arg(0)),
      [s](const Id32& hash, uint64_t limit, uint64_t offset) { return document_edits(*s, hash, limit, offset); });
  add(server, "debug.document.verify", shape(history_wording(), page::Hash{}),
      [s](const Id32& hash) { return document_verify(*s, hash); });
}

}  // namespace debug_endpoints
