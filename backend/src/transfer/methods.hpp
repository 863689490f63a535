// The transfer family's page methods, registered at the end of the boot,
// after the transfer service started. All but files.heldBy answer inline
// from memory (`peer.self` asks the core link):
//   transfer.add [hash | hashes, priority?] → true: a hash is bytes (its
//     lower-case hex) or a text taken as it is; 400 "args must be array",
//     400 "expected [hash|hashes, priority?]", 400 "hash entries must be
//     bytes|hex" (nothing queued then); a priority that is no integer is 0;
//   files.heldBy [hashes, peers] → the peers' holdings, answered from a
//     thread of its own (held_by.hpp);
//   peer.self → {hid, sid};
//   peers.online → [{luid, ruid, rhid, rsid, protocol, online true}, ...];
//   transfer.list → {hash: {hash, status, progress, priority, retryCount,
//     bytesTransferred, totalBytes | null}, ...};
//   transfer.retry [hash] / transfer.cancel [hash] → true, the hash read as
//     by transfer.add; 404 "no such download" for a hash transfer.list does
//     not show.
//
// Thread safety: register once, from the boot's thread.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "sorv-core-services/services.hpp"
#include "sorv-sdk/rpc_server.hpp"
#include "transfer/service.hpp"

namespace transfer {

struct MethodDeps {
  services::SharedServices services;
  std::shared_ptr<TransferService> service;
};

// Registers the named methods of the family, in the order given.
void register_methods(sdk::RpcServer& server, const MethodDeps& deps, const std::vector<std::string_view>& names);

}  // namespace transfer
