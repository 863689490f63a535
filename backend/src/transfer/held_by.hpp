// Which of the user's devices and contacts hold which files: the page's
// "files.heldBy" [hashes, peers].
//
// hashes: bytes (named by their lower-case hex) or texts (taken as they
// are); other entries are dropped. peers: maps with "uid", "hid" and "sid"
// as bytes (for each key the first entry holding bytes counts); any other
// entry is dropped and gets no answer. Refusals, answered at once: 400
// "args must be array", 400 "expected [hashes, peers]".
//
// The answer is one map per usable description, in request order:
// {uid, hid, sid, online} as asked, online when the online table holds a
// peer of that identity, host and app service (the connection's own
// identity and its protocol play no part), and "held" only when that peer
// answered: the hash texts it reports holding, as it wrote them, each once.
// Peers are asked one after another, each with one "document.fileMeta"
// carrying every hash; the first answer frame must come within
// kFileMetaWait. Two descriptions of one peer ask it twice.
//
// Thread safety: the handler only reads and copies its arguments on the
// thread delivering the request; every wait happens on a detached thread of
// the request's own, so a silent peer never holds up other page requests.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/result.hpp"
#include "sorv-sdk/rpc.hpp"
#include "sorv-sdk/rpc_server.hpp"
#include "transfer/service.hpp"

namespace transfer {

inline constexpr std::chrono::seconds kFileMetaWait{2};

// A peer as the page names it.
struct PeerDescription {
  base::Bytes uid;
  base::Bytes hid;
  base::Bytes sid;
};

struct HeldByArgs {
  std::vector<std::string> hashes;
  std::vector<PeerDescription> peers;  // the usable ones, in order
};

base::Result<HeldByArgs> read_held_by_args(const CborValue& args);

// What the first frame of a peer's "document.fileMeta" answer says: the
// hashes of the entries with contentAvailable true (their "hash" as text),
// an empty set for error 13 ("File meta not found"), none for anything else.
std::optional<std::set<std::string>> read_file_meta_answer(const sdk::ReplyItem& first);

// Asks the peer behind `client` which of `hashes` it holds; none when it
// gave no usable answer within kFileMetaWait. `next` waits for the answer's
// first item (none: the stream's own wait).
std::optional<std::set<std::string>> fetch_file_meta(const sdk::RpcClient& client,
                                                     const std::vector<std::string>& hashes,
                                                     const TransferService::NextItem& next = {});

// The body of a request's thread: answers `reply` with the holder entries.
void held_by_thread(std::shared_ptr<TransferService> service, HeldByArgs args, sdk::Reply reply);

// The handler: reads the arguments and hands them to a thread of their own.
void held_by(const std::shared_ptr<TransferService>& service, const sdk::MethodCall& call, sdk::Reply reply);

}  // namespace transfer
