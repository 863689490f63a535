/*
 * Edits and lists entries of the user's state documents. `set_status_entry` writes to this
 * device's `hostState`, `add_pull_root` writes to the user's `appState` and then asks for a pull,
 * and `list_host_states` finds the devices' documents by their parent. Both writers check against
 * the settings registry before they hand an edit to `apply_state_edit`.
 */
#include "app_state/entries.hpp"

#include <chrono>

#include "app_state/effective.hpp"
#include "base/env.hpp"
#include "base/hex.hpp"
#include "frame/method_frame.hpp"
#include "shared_state/ensure.hpp"
#include "sorv-app-base/rpc_codes.hpp"

namespace app_state {

StateResult<void> set_status_entry(const shared_state::EnsuredStates& states, std::string_view name,
                                   std::string_view id, std::optional<CborValue> value) {
  // The status name is not held to the key rule; only a registered one
  // passes.
  if (!valid_key(id)) return StateError(SettingError::invalid_key(std::string(id)));
  const StatusDef* def = states.registry.status(name);
  // A registered status that is not a map has no entries to set, so it is refused with the same
  // error as an unknown name.
  if (!def || def->type != SettingType::Map) return StateError(SettingError::unknown_setting(std::string(name)));
  auto edited =
      apply_state_edit(states, states.host_state_hash, entry_update(status_entry_path(name, id), std::move(value)));
  if (!edited.ok()) return StateError(std::move(edited).error());
  return {};
}

namespace {

uint64_t now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(base::env().wall_now().time_since_epoch()).count());
}

}  // namespace

base::Result<void> add_pull_root(backend::SharedState& shared, base::ByteView uid, base::ByteView root,
                                 app_base::SignalBus& bus) {
  // Checked before anything is loaded. The 32 bytes become a key of 64 hex digits below.
  if (root.size() != 32) return rpc::error(rpc::Code::Malformed, kRootLength);
  auto states = shared_state::ensure_states(shared, uid);
  if (!states.ok()) return rpc::error(rpc::Code::Failed, std::move(states).error().text);
  const std::string key = base::to_hex(root);
  auto effective = get_host_state(*states, states->hid, {});
  if (!effective.ok()) return rpc::error(rpc::Code::Failed, effective.error().text());
  // `[]` adds an empty value when the setting is absent, but only to this local result, not to a
  // document.
  const frame::TextKeyed roots = frame::cbor_map_to_btree((*effective)["pullRoots"]);
  // A root already in force at any level is not written again, so its first `addedAt` stays.
  if (!roots.contains(key)) {
    auto checked = check_setting_entry(states->registry, "pullRoots", key, SettingScope::User);
    if (!checked.ok()) return rpc::error(rpc::Code::Failed, checked.error().text());
    CborValue::Map entry;
    entry.emplace_back(CborValue::text("addedAt"), CborValue::uinteger(now_ms()));
    auto edited = apply_state_edit(*states, states->app_state_hash,
                                   entry_update(setting_entry_path("pullRoots", key), CborValue::map(std::move(entry))));
    if (!edited.ok()) return rpc::error(rpc::Code::Failed, edited.error().text());
  }
  // Sent for a known root too, so repeating the call asks for another pull. After a failed edit it
  // is not reached.
  bus.emit_signal("sync.trigger_pull", {CborValue::bytes(uid)});
  return {};
}

store::StoreResult<std::vector<std::pair<store::Document, base::Bytes>>> list_host_states(
    const shared_state::EnsuredStates& states) {
  // The second call extends the first filter: a row must be a `hostState` and have this user's
  // `appState` as its parent.
  store::Filter filter = store::Filter::eq({}, "_type", CborValue::text("hostState"));
  filter = store::Filter::eq(std::move(filter), "parent",
                             CborValue::bytes(base::ByteView(states.app_state_hash.data(), states.app_state_hash.size())));
  auto rows = states.store->query(filter);
  if (!rows.ok()) return std::move(rows).error();
  std::vector<std::pair<store::Document, base::Bytes>> out;
  for (auto& [hash, stored] : rows.value()) {
    (void)hash;
    const CborValue* hid = stored.doc.get("hid");
    // A document whose `hid` is missing or not bytes is left out, and the rest are still listed.
    if (hid && hid->is_bytes()) out.emplace_back(stored.doc, *hid->as_bytes());
  }
  return out;
}

}  // namespace app_state
