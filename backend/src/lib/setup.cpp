/*
 * Stores the services in the shared state under its lock, only when none are set yet, so a later
 * call keeps them.
 */
#include "backend/boot.hpp"

namespace backend {

void setup(sdk::RpcServer&, const services::SharedServices& services, const std::shared_ptr<app_base::SignalBus>&,
           const services::RenderedDb&, const std::shared_ptr<BlobStore>&,
           const std::shared_ptr<SharedState>& shared_state) {
  std::lock_guard lk(shared_state->lock);
  if (!shared_state->services) shared_state->services = services;
}

}  // namespace backend
