/*
 * Turns a user's uid into an EnsuredStates, the handle through which the other functions here read
 * and write that user's documents. The steps build on each other: the host id comes first, then
 * the `appState` hash, then the `hostState`, whose genesis takes both, and last the device's
 * facts. Host id and name are kept in the cells of SharedState, so after a first success the core
 * is not asked again. The two listings walk the user's `hostState` documents: list_backups skips
 * what it cannot read, while hosts_task turns a failure into an error answer.
 */
#include "shared_state/ensure.hpp"

#include <quorin-config/config.hpp>

#include "app_state/effective.hpp"
#include "app_state/entries.hpp"
#include "app_state/genesis.hpp"
#include "base/hex.hpp"
#include "base/runtime.hpp"
#include "frame/page_arguments.hpp"
#include "frame/text_keyed.hpp"
#include "frame/rendered_sql.hpp"
#include "sorv-app-base/rpc_codes.hpp"

namespace shared_state {

using cbor::CborValue;

namespace {

// What this build records about the device it runs on.
constexpr const char* kDeviceType = "desktop";
constexpr const char* kDeviceOs = "linux";

// Asks the core (or the test's answer) on the blocking pool.
base::Result<CborValue> ask_host_get(SharedState& shared, const services::SharedServices& services) {
  // The job owns copies of the seam and of the services handle, so it reads nothing of `shared`
  // while it runs on another thread.
  auto job = [seam = shared.host_get, services]() -> base::Result<CborValue> {
    if (seam) return seam();
    return services->call_core("host.get", CborValue::array());
  };
  auto joined = base::block_on(base::Runtime::global().spawn_blocking(std::move(job)));
  // Two results are nested here. The outer one fails when the job itself did not complete and gets
  // the "host.get: " prefix; the inner one is handed on as it is, with the core's own text.
  if (!joined.ok()) return base::err("host.get: " + joined.error().text);
  return std::move(joined).value();
}

}  // namespace

base::Result<base::Bytes> host_id(SharedState& shared) {
  // Two threads may both find the cell unset and both ask the core. That is harmless, because the
  // cell keeps the first value and each caller then returns the stored one.
  if (auto known = shared.host_id.get()) return std::move(*known);
  auto services = shared.services.get();
  if (!services || !*services) return base::err(kNotStarted);
  auto answer = ask_host_get(shared, *services);
  if (!answer.ok()) return std::move(answer).error();
  const CborValue* hid = answer.value().get("hid");
  if (!hid || !hid->is_bytes()) return base::err(kNoHid);
  const CborValue* name = answer.value().get("name");
  // The name is set before the id. A known id ends later calls early, so whoever sees the id must
  // already find the name cell filled. An answer without a text name is stored as a set cell
  // holding none.
  shared.host_name.set(name && name->is_text() ? std::optional(*name->as_text()) : std::nullopt);
  shared.host_id.set(*hid->as_bytes());
  return *shared.host_id.get();
}

std::vector<std::pair<std::string, CborValue>> device_facts(const SharedState& shared) {
  std::vector<std::pair<std::string, CborValue>> facts;
  facts.emplace_back("type", CborValue::text(kDeviceType));
  facts.emplace_back("os", CborValue::text(kDeviceOs));
  facts.emplace_back("version", CborValue::text(std::string(quorin::config::version)));
  // The outer test covers a cell not set yet, the inner one an answer that had no text name; in
  // both cases the fact is left out.
  if (auto name = shared.host_name.get(); name && *name) facts.emplace_back("name", CborValue::text(**name));
  return facts;
}

base::Result<void> write_facts(const SharedState& shared, const EnsuredStates& states) {
  auto stored = states.store->get(states.host_state_hash);
  if (!stored.ok()) return base::err(stored.error().text());
  // Without a stored document the map is empty, so every fact counts as missing and goes into the
  // update.
  const frame::TextKeyed current =
      stored.value() ? frame::cbor_map_to_btree(stored.value()->get("facts")) : frame::TextKeyed{};
  operators::Update update;
  for (auto& [name, value] : device_facts(shared)) {
    auto it = current.find(name);
    // Only differences are written: with "type" and "os" stored as they are now and another
    // "version", the update holds just "facts.version". Stored facts that device_facts does not
    // name are not part of the update.
    if (it != current.end() && it->second == value) continue;
    // The name becomes part of the path "facts.<name>", so a key that valid_key refuses ends the
    // call before anything is applied.
    if (!app_state::valid_key(name)) return base::err(app_state::SettingError::invalid_key(name).text());
    update.set.emplace("facts." + name, std::move(value));
  }
  if (update.set.empty()) return {};
  auto edited = app_state::apply_state_edit(states, states.host_state_hash, update);
  if (!edited.ok()) return base::err(edited.error().text());
  return {};
}

base::Result<EnsuredStates> ensure_states(SharedState& shared, base::ByteView uid) {
  QTRY(base::Bytes hid, host_id(shared));
  auto services = shared.services.get();
  // Checked again although host_id checks it too: with a cached id host_id returns without looking
  // at the services, and it never looks at the store.
  if (!services || !*services || !(*services)->store) return base::err(kNotStarted);

  EnsuredStates states;
  states.registry = app_state::setting_registry();
  states.uid.assign(uid.begin(), uid.end());
  states.hid = std::move(hid);
  states.store = (*services)->store;

  // One user's first calls take turns, so each state document is created
  // once; the turn is held while the documents are looked up or created.
  auto turn = shared.ensure_turns.lock(std::string(states.uid.begin(), states.uid.end()));
  // The turn's guard lives until the function returns, so the facts below are also written within
  // this user's turn.
  auto app = app_state::ensure_document(*states.store, app_state::app_state_genesis(quorin::config::product_name, uid),
                                        "appState");
  if (!app.ok()) return base::err(app.error().text());
  states.app_state_hash = app.value();
  // This must follow the `appState` step, because the host genesis is built from the hash found
  // there.
  auto host = app_state::ensure_document(
      *states.store, app_state::host_state_genesis(states.app_state_hash, uid, states.hid), "hostState");
  if (!host.ok()) return base::err(host.error().text());
  states.host_state_hash = host.value();

  bool first_in_run = false;
  {
    std::lock_guard lk(shared.prepared_lock);
    // insert reports true only for the first call that gets this far for the uid. A call that
    // failed above has not marked the user, so the next one still handles the facts.
    first_in_run = shared.prepared.insert(states.uid).second;
  }
  if (first_in_run) {
    auto written = write_facts(shared, states);
    // A failed write is only logged: both documents exist by now, so the states remain usable and
    // are returned.
    if (!written.ok()) rendered_sql::log_line("[shared-state] facts: ", written.error().text);
  }
  return states;
}

std::vector<HostBackupEntry> list_backups(const EnsuredStates& states) {
  std::vector<HostBackupEntry> out;
  auto hosts = app_state::list_host_states(states);
  if (!hosts.ok()) return out;
  for (const auto& [doc, hid] : hosts.value()) {
    const frame::TextKeyed status = frame::cbor_map_to_btree(doc.get("status"));
    auto backups = status.find("backups");
    if (backups == status.end()) continue;
    for (const auto& [id, value] : frame::cbor_map_to_btree(backups->second)) {
      // Each key under `status.backups` is the backup's hash in hexadecimal, so "0aff" gives the
      // two bytes 0a ff; a key that does not decode is skipped.
      auto hash = base::from_hex(id);
      if (!hash) continue;
      const frame::TextKeyed record = frame::cbor_map_to_btree(value);
      auto bytes_of = [&](const char* key) -> const base::Bytes* {
        auto it = record.find(key);
        return it == record.end() ? nullptr : it->second.as_bytes();
      };
      auto u64_of = [&](const char* key) -> std::optional<uint64_t> {
        auto it = record.find(key);
        return it == record.end() ? std::nullopt : it->second.as_u64();
      };
      const base::Bytes* lender = bytes_of("lender");
      const base::Bytes* lender_host = bytes_of("lenderHost");
      // Both lender fields are required as byte strings, while `size` and `time` may be none. The
      // pointers refer into `record`, so the entry copies the bytes before this round ends.
      if (!lender || !lender_host) continue;
      out.push_back(HostBackupEntry{hid, std::move(hash).value(), *lender, *lender_host, u64_of("size"), u64_of("time")});
    }
  }
  return out;
}

frame::Answer hosts_task(SharedState& shared, const base::Bytes& uid) {
  auto states = ensure_states(shared, uid);
  if (!states.ok()) return rpc::error(rpc::Code::Failed, std::move(states).error().text);
  auto hosts = app_state::list_host_states(*states);
  if (!hosts.ok()) return rpc::error(rpc::Code::Failed, hosts.error().text());

  // A missing field is answered as an empty map, so an entry has the same six keys whatever its
  // document holds.
  auto map_or_empty = [](const store::Document& doc, const char* key) {
    const CborValue* v = doc.get(key);
    return v ? *v : CborValue::map();
  };
  CborValue::Array entries;
  for (const auto& [doc, hid] : hosts.value()) {
    auto settings = app_state::get_host_state(*states, hid, {});
    // One device whose settings cannot be read fails the whole answer; no partial list is
    // returned.
    if (!settings.ok()) return rpc::error(rpc::Code::Failed, settings.error().text());
    CborValue::Map merged;
    for (auto& [name, value] : settings.value()) merged.emplace_back(CborValue::text(name), std::move(value));
    CborValue::Map entry;
    entry.emplace_back(CborValue::text("self"), CborValue::boolean(hid == states->hid));
    entry.emplace_back(CborValue::text("facts"), map_or_empty(doc, "facts"));
    entry.emplace_back(CborValue::text("groups"), map_or_empty(doc, "groups"));
    entry.emplace_back(CborValue::text("status"), map_or_empty(doc, "status"));
    entry.emplace_back(CborValue::text("settings"), CborValue::map(std::move(merged)));
    entry.emplace_back(CborValue::text("hid"), CborValue::bytes(hid));
    entries.push_back(CborValue::map(std::move(entry)));
  }
  return CborValue::array(std::move(entries));
}

page::Shape<page::Bytes> hosts_shape() { return page::shape(page::Wording::only(kExpectedUid), page::Bytes{}); }

}  // namespace shared_state
