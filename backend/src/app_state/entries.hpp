// Status a device reports about itself, the roots the user wants kept in
// full on every device, and the list of the user's devices.
//
// A status entry lives at "status." + name + "." + id of this device's own
// `hostState` (the one status is `backups`: backup hash in lowercase hex →
// {lender, lenderHost, size, time}). A pull root is an entry of the setting
// `pullRoots` at User scope (root hash in lowercase hex → {addedAt}); sync
// pulls the keys of the user's and this device's `pullRoots`.
//
// Thread safety: any thread; each call blocks on the store.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app_state/settings.hpp"
#include "shared_state/shared_state.hpp"
#include "sorv-app-base/signal_bus.hpp"

namespace shared_state {
struct EnsuredStates;
}

namespace app_state {

// Writes (`value`) or removes (none) a status entry of this device's
// `hostState`. An id that breaks the key rule and a name that is no
// registered Map status are refused before any document is touched.
StateResult<void> set_status_entry(const shared_state::EnsuredStates& states, std::string_view name,
                                   std::string_view id, std::optional<CborValue> value);

inline constexpr const char* kRootLength = "root must be 32 bytes";

// Adds `root` to the user's `pullRoots` unless this device's effective
// `pullRoots` has it already, then emits "sync.trigger_pull" [uid] either
// way. 400 "root must be 32 bytes" for another length; 500 with the text
// of any other failure (nothing is signalled then).
base::Result<void> add_pull_root(backend::SharedState& shared, base::ByteView uid, base::ByteView root,
                                 app_base::SignalBus& bus);

// The `hostState` documents under the user's `appState` with their byte
// string `hid`, in the store's order; documents without one are left out.
store::StoreResult<std::vector<std::pair<store::Document, base::Bytes>>> list_host_states(
    const shared_state::EnsuredStates& states);

}  // namespace app_state
