#include "transfer/methods.hpp"

#include "identities/identities.hpp"

namespace transfer {

void register_methods(sdk::RpcServer& server, const services::SharedServices& services) {
  server.register_method("peer.self", [services](sdk::MethodCall, sdk::Reply reply) {
    identities::peer_self(services, std::move(reply));
  });
}

}  // namespace transfer
