// PeerKey: which peer session a frame, a queue or a pull belongs to.
//
// A peer session is told apart by the local identity, the remote identity,
// the remote host, the remote session and the protocol. The key holds them
// as bytes, so routing an event compares and hashes them directly instead
// of spelling the key out in hex for every frame; text() is that spelling,
// the form cursors and stopped trees are stored under.
//
// Thread safety: a value type; const methods may be called from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "base/bytes.hpp"
#include "sorv-sdk/app.hpp"

namespace sdk {

struct PeerKey {
  base::Bytes luid, ruid, rhid, rsid;
  std::string protocol;

  static PeerKey of(const Peer& peer);
  // "{luid}>{ruid}@{rhid}/{rsid}/{protocol}", ids in lowercase hex: what
  // peer_key(peer) gives.
  std::string text() const;
  bool operator==(const PeerKey&) const = default;
};

struct PeerKeyHash {
  size_t operator()(const PeerKey& key) const noexcept;
};

}  // namespace sdk
