// The one way the backend reaches a user's state documents.
//
// ensure_states runs lazily, inside the task that needs the documents: it
// learns this host's id from the core's `host.get` once per run, makes sure
// the user's `appState` and this device's `hostState` exist (creating them
// from their genesis when absent) and, once per user and run, brings the
// device's facts in its `hostState` up to date. Calls for one user take
// turns, so two first calls never both create a state document; calls for
// different users run side by side.
//
// Errors are texts: "shared state used before the app started" before the
// backend set-up, "host.get: no hid" for an answer without a byte-string
// `hid`, "host.get: …" when the blocking call itself failed, the core
// call's own text when the core refused, and the store's message. Nothing
// is kept after a failure; the next call tries again.
//
// Thread safety: any thread (it blocks the caller on the store and, before
// the host id is known, on the core call run on the blocking pool).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_state/settings.hpp"
#include "shared_state/shared_state.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "document-store/store.hpp"
#include "frame/method_frame.hpp"
#include "sorv-sdk/rpc_server.hpp"

namespace shared_state {

using backend::SharedState;

// What the settings layer reads and writes one user's state through.
struct EnsuredStates {
  app_state::SettingsRegistry registry;
  base::Bytes uid;
  base::Bytes hid;  // this host
  std::shared_ptr<store::Store> store;
  base::Id32 app_state_hash{};
  base::Id32 host_state_hash{};  // this host's
};

inline constexpr const char* kNotStarted = "shared state used before the app started";
inline constexpr const char* kNoHid = "host.get: no hid";

base::Result<EnsuredStates> ensure_states(SharedState& shared, base::ByteView uid);

// This host's id, asking the core when it is not known yet.
base::Result<base::Bytes> host_id(SharedState& shared);

// The facts this build records: type, os, version, then name when known.
std::vector<std::pair<std::string, cbor::CborValue>> device_facts(const SharedState& shared);

// Sets the facts of this host's `hostState` that are missing or differ, in
// one edit; nothing when all are equal.
base::Result<void> write_facts(const SharedState& shared, const EnsuredStates& states);

// One backup a device recorded in its `hostState`.
struct HostBackupEntry {
  base::Bytes hid;
  base::Bytes hash;
  base::Bytes lender;
  base::Bytes lender_host;
  std::optional<uint64_t> size;
  std::optional<uint64_t> time;
  bool operator==(const HostBackupEntry&) const = default;
};

// The backups of every device of the user, device by device, each device's
// entries in id order. Never fails: a failing listing, malformed status maps
// and malformed records give fewer entries.
std::vector<HostBackupEntry> list_backups(const EnsuredStates& states);

inline constexpr const char* kExpectedUid = "expected [uid]";

// `appState.hosts` [uid]: one map per device of the user; every refusal of
// the arguments answers 400 kExpectedUid.
frame::Answer hosts_task(SharedState& shared, const base::Bytes& uid);

// [uid]: every refusal answers 400 kExpectedUid.
page::Shape<page::Bytes> hosts_shape();

}  // namespace shared_state
