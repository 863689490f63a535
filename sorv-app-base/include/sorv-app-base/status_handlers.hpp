// Inline handlers of the page's server that answer from state other parts
// keep: `core.status` from the signal bus, `schema.list` from the document
// store. Neither answers an error. (The notification methods are
// registered with the notifier, notifications.hpp.)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "sorv-sdk/rpc_server.hpp"
#include "sorv-app-base/signal_bus.hpp"
#include "document-store/store.hpp"

namespace app_base {

// {connected, login[, reason]}: the bus's connected flag and login state.
CborValue core_status(const SignalBus& bus);

// Registers `core.status`.
void register_core_status(sdk::RpcServer& server, std::shared_ptr<SignalBus> bus);
// [{type, meta: {label, description?, icon?}}] for every registered type
// with a compiled schema, in the registry's order.
CborValue schema_list(const store::Store& store);
// Registers `schema.list`.
void register_schema_list(sdk::RpcServer& server, std::shared_ptr<const store::Store> store);

}  // namespace app_base
