// Inline handlers of the page's server that answer from state other parts
// keep: `core.status` from the signal bus, `schema.list` from the document
// store, `notify.viewing` and `notify.clicked` through the notifier. None of them answers an error;
// malformed arguments degrade to "nothing viewed" and id 0.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "sorv-sdk/rpc_server.hpp"
#include "sorv-app-base/signal_bus.hpp"
#include "document-store/store.hpp"

namespace app_base {

// What the notification methods need of the desktop notifier.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // None clears the viewed item.
  virtual void set_viewing(std::optional<base::Bytes> item) = 0;
  virtual void activate(int32_t id) = 0;
};

// {connected, login[, reason]}: the bus's connected flag and login state.
CborValue core_status(const SignalBus& bus);

// Registers `core.status`.
void register_core_status(sdk::RpcServer& server, std::shared_ptr<SignalBus> bus);
// [{type, meta: {label, description?, icon?}}] for every registered type
// with a compiled schema, in the registry's order.
CborValue schema_list(const store::Store& store);
// Registers `schema.list`.
void register_schema_list(sdk::RpcServer& server, std::shared_ptr<const store::Store> store);
// Registers `notify.viewing` and `notify.clicked`.
void register_notification_methods(sdk::RpcServer& server, std::shared_ptr<Notifier> notifier);

}  // namespace app_base
