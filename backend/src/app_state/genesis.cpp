/*
 * Builds the fixed first documents of a user's state and of a device's state beneath it, hashes
 * them, and stores one that is absent. The parent's hash is an input of the child, so
 * app_state_hash has to be computed first and passed on to host_state_genesis or host_state_hash.
 * The hash functions rebuild the document from their arguments, so changing a field or a CBOR type
 * here moves every state document to another hash. ensure_document takes a finished genesis from
 * its caller.
 */
#include "app_state/genesis.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "document-store/doc_cbor.hpp"

namespace app_state {

namespace {

using cbor::CborValue;

CborValue entry_text(const char* s) { return CborValue::text(s); }

Document from_entries(CborValue::Map entries) {
  auto doc = Document::from_value(CborValue::map(std::move(entries)));
  // A map always makes a document.
  return std::move(doc).value();
}

// The callers return a plain Id32 and have no way to report a failure, hence the abort.
// ensure_document does not use this helper, as its document comes from outside and it can return
// the error.
Id32 hash_of(const Document& genesis) {
  auto h = store::document_hash(genesis);
  if (!h.ok()) {
    base::log_line("genesis encodes");
    std::abort();
  }
  return h.value();
}

}  // namespace

Document app_state_genesis(std::string_view app_name, ByteView uid) {
  // The nested maps are built from the inside out, because each one is moved into the map that
  // encloses it.
  CborValue::Map host_rules;
  host_rules.emplace_back(entry_text("$create"), entry_text("uid"));
  host_rules.emplace_back(entry_text("*"), entry_text("uid"));
  CborValue::Map child;
  child.emplace_back(entry_text("hostState"), CborValue::map(std::move(host_rules)));
  CborValue::Map write;
  write.emplace_back(entry_text("*"), entry_text("uid"));
  write.emplace_back(entry_text("$child"), CborValue::map(std::move(child)));
  CborValue::Map share;
  share.emplace_back(entry_text("self"), CborValue::boolean(true));

  CborValue::Map m;
  m.emplace_back(entry_text("_type"), entry_text("appState"));
  m.emplace_back(entry_text("v"), CborValue::uinteger(1));
  m.emplace_back(entry_text("app"), CborValue::text(std::string(app_name)));
  m.emplace_back(entry_text("uid"), CborValue::bytes(uid));
  // A clock reading here would give two devices different hashes for the same user and app.
  m.emplace_back(entry_text("time"), CborValue::uinteger(0));
  m.emplace_back(entry_text("share"), CborValue::map(std::move(share)));
  m.emplace_back(entry_text("write"), CborValue::map(std::move(write)));
  return from_entries(std::move(m));
}

Document host_state_genesis(const Id32& app_state_hash, ByteView uid, ByteView hid) {
  CborValue::Map m;
  m.emplace_back(entry_text("_type"), entry_text("hostState"));
  m.emplace_back(entry_text("v"), CborValue::uinteger(1));
  m.emplace_back(entry_text("parent"), CborValue::bytes(ByteView(app_state_hash.data(), app_state_hash.size())));
  m.emplace_back(entry_text("hid"), CborValue::bytes(hid));
  m.emplace_back(entry_text("uid"), CborValue::bytes(uid));
  m.emplace_back(entry_text("time"), CborValue::uinteger(0));
  return from_entries(std::move(m));
}

Id32 app_state_hash(std::string_view app_name, ByteView uid) { return hash_of(app_state_genesis(app_name, uid)); }

Id32 host_state_hash(const Id32& app_state_hash, ByteView uid, ByteView hid) {
  return hash_of(host_state_genesis(app_state_hash, uid, hid));
}

store::StoreResult<Id32> ensure_document(store::Store& store, const Document& genesis, std::string_view type_name) {
  auto hash = store::document_hash(genesis);
  if (!hash.ok()) return store::StoreError(std::move(hash).error());
  // Looking first makes a repeated call cheap: a genesis that is already stored is not created
  // again.
  auto found = store.get(hash.value());
  if (!found.ok()) return std::move(found).error();
  if (found.value()) return hash.value();
  auto uid = genesis.uid();
  const ByteView luid = uid ? *uid : ByteView();
  auto created = store.create(type_name, genesis, luid);
  if (!created.ok()) return std::move(created).error();
  return hash.value();
}

}  // namespace app_state
