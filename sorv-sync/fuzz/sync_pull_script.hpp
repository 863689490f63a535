// The input form of the sync pull fuzz target, shared with the seed program
// that writes its inputs: the peer's answers, in the order the engine asks,
// each a record of a flag byte, a two-byte big-endian length and the bytes.
// Flag bit 0 clear: the bytes are the CBOR of an answer page; set: the call
// failed (bit 1: as an answer too large, which costs one tree only). Bit 2:
// the peer announces a change as it answers; bit 5: the peer goes offline
// as it answers. The first record's flag also says how the input runs: bit
// 3, the run starts as the peer comes online again (else as the app asks);
// bit 6, into the engine that injects into a real store; bit 7, with the
// diagnostic lines.
#pragma once

#include <cstdint>

#include "base/bytes.hpp"
#include "sorv-sdk/peer_key.hpp"

namespace sync_fuzz {

enum : uint8_t {
  kPage = 0,
  kFailed = 1,
  kTooLarge = 3,
  kChanged = 0x04,
  kOnline = 0x08,
  kOffline = 0x20,
  kIntoStore = 0x40,
  kLogged = 0x80,
};
constexpr int kMaxAnswers = 64;

// The peer the engine pulls from and the roots it pulls.
inline sdk::PeerKey peer_key() {
  return sdk::PeerKey{base::Bytes(32, 0x01), base::Bytes(32, 0x02), base::Bytes(32, 0x03), base::Bytes(32, 0xaa), "quorin"};
}
inline base::Id32 root(uint8_t n) {
  base::Id32 r{};
  r.fill(n);
  return r;
}

inline void append_answer(base::Bytes& input, uint8_t flag, const base::Bytes& bytes) {
  input.push_back(flag);
  input.push_back(static_cast<uint8_t>(bytes.size() >> 8));
  input.push_back(static_cast<uint8_t>(bytes.size() & 0xff));
  input.insert(input.end(), bytes.begin(), bytes.end());
}

}  // namespace sync_fuzz
