#include "transfer/methods.hpp"

#include "identities/identities.hpp"

namespace transfer {

void register_methods(sdk::RpcServer& server, const services::SharedServices& services) {
  // Answered on the delivering thread, as the core link allows.
  page::add(
      server, "peer.self", [services] { return identities::peer_self(services); }, page::How{page::Run::Inline, {}});
}

}  // namespace transfer
