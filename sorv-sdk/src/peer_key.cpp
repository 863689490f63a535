/*
 * Combines a peer's four ids and its protocol into one value that can be compared, printed and
 * hashed.
 */
#include "sorv-sdk/peer_key.hpp"

#include <functional>
#include <string_view>

#include "base/hex.hpp"

namespace sdk {

namespace {

size_t hash_of(const base::Bytes& b) {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace

PeerKey PeerKey::of(const Peer& peer) { return PeerKey{peer.luid, peer.ruid, peer.rhid, peer.rsid, peer.protocol}; }

std::string PeerKey::text() const {
  return base::to_hex(luid) + ">" + base::to_hex(ruid) + "@" + base::to_hex(rhid) + "/" + base::to_hex(rsid) + "/" +
         protocol;
}

size_t PeerKeyHash::operator()(const PeerKey& key) const noexcept {
  size_t h = hash_of(key.rsid);
  // Mixing the running hash back in makes the order of the parts count, so swapping luid and ruid
  // does not cancel out as a plain XOR would.
  for (size_t part : {hash_of(key.ruid), hash_of(key.luid), hash_of(key.rhid), std::hash<std::string>{}(key.protocol)})
    h ^= part + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

}  // namespace sdk
