// Turns the app base into this application's backend, once per process,
// after the app base's own methods are registered: fills the shared state's
// services cell (a filled cell keeps its first value), registers the small
// methods that come first, declares the document types in their fixed order
// (a type the store refuses is skipped without a message), brings the read
// schema of `rendered.db` up to date and registers the backend's methods in
// their fixed order. Nothing in it stops the start: every read-schema failure
// is one line on standard error. `transfer_slot` is where methods that queue
// downloads find the transfer service once it runs.
//
// Blocks on the `rendered.db` lock: call it from a plain thread (the boot's),
// not from a task of the runtime.
#pragma once

#include <memory>

#include "blobstore/blob_store.hpp"
#include "shared_state/shared_state.hpp"
#include "sorv-app-base/signal_bus.hpp"
#include "sorv-core-services/services.hpp"
#include "sorv-sdk/rpc_server.hpp"
#include "sync/hooks.hpp"

namespace backend {

void setup(sdk::RpcServer& server, const services::SharedServices& services,
           const std::shared_ptr<app_base::SignalBus>& bus, const services::RenderedDb& rendered,
           const std::shared_ptr<BlobStore>& blob_store, const std::shared_ptr<SharedState>& shared_state,
           std::shared_ptr<TransferSlot> transfer_slot = nullptr);

}  // namespace backend
