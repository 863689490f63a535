// The owner's side of lent storage: finding the contacts that lend storage
// to this user among the online peers, and reading what a lender answers.
//
// Every call to a lender is one one-shot request through the peer's client
// (the client's 15-second deadline, nothing retried) and blocks the calling
// thread, so callers run these on the blocking pool. Peers are asked one
// after another; no lock is held across a call (the online table is copied
// first).
//
// The readers of the answers take whatever CBOR a peer sends and never fail
// on its shape: what they cannot use reads as 0, absent or skipped, as each
// says.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/crypto.hpp"
#include "base/result.hpp"
#include "sorv-sdk/rpc.hpp"
#include "transfer/service.hpp"

namespace lending {

inline constexpr const char* kNotLending = "that contact is not online, or does not lend storage to you";

// A peer that answered store.info.
struct OnlineLender {
  base::Bytes uid;  // the peer's remote user
  base::Bytes hid;  // the peer's remote host
  sdk::RpcClient client;
  uint64_t quota = 0;
  uint64_t used = 0;
};

// One backup a lender holds, as its store.list reads.
struct StoredBackup {
  base::Bytes hash;
  uint64_t size = 0;
  uint64_t time = 0;
  bool operator==(const StoredBackup&) const = default;
};

struct StoreInfo {
  uint64_t quota = 0;
  uint64_t used = 0;
  bool operator==(const StoreInfo&) const = default;
};

struct PutStart {
  bool exists = false;  // the lender holds the content already
  uint64_t id = 0;
  bool operator==(const PutStart&) const = default;
};

// store.info: `quota` and `used` when non-negative integers, else 0.
StoreInfo read_store_info(const cbor::CborValue& answer);
// store.list: the maps with a byte-string `hash` (`size`, `time` as above),
// newest first, equal times in the answer's order; "not an array".
base::Result<std::vector<StoredBackup>> read_store_list(const cbor::CborValue& answer);
// store.put.begin: `exists` only when the boolean true; `id` 0 unless a
// non-negative integer.
PutStart read_put_begin(const cbor::CborValue& answer);

// The pieces of a store.get stream as a download takes them: every data
// piece is counted and hashed, and more bytes than `limit` (the size the
// lender listed) end the download before they are kept.
class DownloadReader {
 public:
  explicit DownloadReader(uint64_t limit) : limit_(limit) {}

  struct Step {
    bool ended = false;            // the stream is over; nothing to keep
    base::ByteView piece;          // data to keep (into the item given)
  };
  // One item of the stream; a lender's err or a client error is
  // "store.get: <its text>", a non-bytes piece "store.get: unexpected
  // frame", going past the limit kLargerThanListed (all code 502).
  base::Result<Step> take(const sdk::ReplyItem& item);
  // After the end: whether what came hashes to `hash` (502 otherwise).
  base::Result<void> finish(base::ByteView hash);
  uint64_t received() const { return received_; }

 private:
  uint64_t limit_ = 0;
  uint64_t received_ = 0;
  base::Sha256 digest_;
};

inline constexpr const char* kLargerThanListed = "the downloaded backup is larger than the lender listed";
inline constexpr const char* kHashMismatch = "the downloaded backup does not match its hash";
inline constexpr const char* kUnexpectedFrame = "store.get: unexpected frame";

// Each peer of the snapshot, each (remote user, remote host) once, asked
// store.info in the snapshot's order; those that answer.
std::vector<OnlineLender> online_lenders(const std::vector<transfer::OnlinePeer>& peers);
std::vector<OnlineLender> online_lenders(const transfer::TransferService& transfer);

// The lender with exactly this user and host, or 404 kNotLending.
base::Result<OnlineLender> find_lender(const transfer::TransferService& transfer, base::ByteView uid,
                                       base::ByteView hid);

// The lender's backups, newest first; "store.list: <client error>" or
// "store.list: not an array".
base::Result<std::vector<StoredBackup>> store_list(const sdk::RpcClient& client);

// Byte equality of two ids.
bool same(base::ByteView a, base::ByteView b);

// A map with text keys in the pairs' order.
cbor::CborValue map_from_pairs(std::vector<std::pair<std::string, cbor::CborValue>> pairs);

}  // namespace lending
