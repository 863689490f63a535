// The store methods contacts call on this device's peer-facing server to
// keep files in the storage lent to them. Arguments are positional arrays
// (a missing one reads as empty, extra elements are ignored); a hash is a
// byte string of exactly 32 bytes, a size or id an integer 0..2^64-1.
//
//   store.info      []            {quota, used}
//   store.list      []            [{hash, size, time}, ...]
//   store.put.begin [hash, size]  {exists: true} when stored, else {id}
//   store.put.chunk [id, bytes]   true
//   store.put.end   [id]          true
//   store.get       [hash]        a stream: one sig per piece of at most
//                                 kPieceSize bytes, then fin
//   store.delete    [hash]        true, also when nothing was stored
//
// Every method but the chunk and the end first checks the borrower: 401
// "unknown peer" when the session is no known peer's, 403 "no storage is
// lent to you here" when this device lends it nothing (or its grants
// cannot be read). The chunk and the end only identify the caller, and
// reach only its own uploads (404 "no such upload" otherwise). Limits:
// 413 over the quota, 503 with a fifth open upload or a third concurrent
// download of one borrower. File-system errors reach the caller only as
// the text after "storage: ", "write: " or "store: ".
//
// An upload's bytes land at their offset in its partial file and feed a
// running SHA-256; the end cuts the file to the announced size, flushes
// it, and renames it to its hash only when size and digest match, so a
// stored file always holds exactly the content its name is the hash of. A
// chunk that failed to write leaves the upload where it was and may be
// sent again.
//
// Threads: info, list, begin, get and delete run as tasks on the runtime
// (their grant read waits on the store); chunk and end answer inline on
// the delivering thread. A download's pieces are read one at a time as the
// reply's stream runner asks for them, so a slow or gone requester never
// makes this side read ahead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "lending/lent_store.hpp"
#include "sorv-sdk/rpc_server.hpp"
#include "sorv-sdk/app.hpp"

namespace lending {

inline constexpr const char* kInfo = "store.info";
inline constexpr const char* kList = "store.list";
inline constexpr const char* kPutBegin = "store.put.begin";
inline constexpr const char* kPutChunk = "store.put.chunk";
inline constexpr const char* kPutEnd = "store.put.end";
inline constexpr const char* kGet = "store.get";
inline constexpr const char* kDelete = "store.delete";
inline constexpr size_t kPieceSize = 524288;

inline constexpr const char* kUnknownPeer = "unknown peer";
inline constexpr const char* kNoGrant = "no storage is lent to you here";
inline constexpr const char* kOverQuota = "over the storage lent to you";
inline constexpr const char* kNoUpload = "no such upload";
inline constexpr const char* kTooManyUploads = "too many open uploads";
inline constexpr const char* kTooManyStreams = "too many downloads at once";
inline constexpr const char* kMoreThanAnnounced = "more bytes than announced";
inline constexpr const char* kMismatch = "content does not match its hash or size";
inline constexpr const char* kNotStored = "not stored here";
inline constexpr const char* kReadFailed = "read failed";
inline constexpr const char* kExpectHashSize = "expected [hash, size]";
inline constexpr const char* kExpectIdBytes = "expected [id, bytes]";
inline constexpr const char* kExpectId = "expected [id]";
inline constexpr const char* kExpectHash = "expected [hash]";

// The peer of a session on the peer-facing server, or none.
using PeerLookup = std::function<std::optional<sdk::Peer>(uint64_t session)>;

// The element `index` of the argument array as 32 bytes; none when `args`
// is no array, has no such element, or it is not a 32-byte byte string.
std::optional<base::Sha256Digest> arg_bytes32(const cbor::CborValue& args, size_t index);

struct Borrower {
  base::Bytes uid;  // the peer's remote user
  uint64_t quota = 0;
  std::filesystem::path dir;
};

// Reads the grants of a local user; none: load_grants over the store's
// shared state.
using GrantReader = std::function<base::Result<GrantTable>(base::ByteView luid)>;

// 401 or 403 as above, with the code in the error.
base::Result<Borrower> check_borrower(LentStore& store, const PeerLookup& peers, uint64_t session,
                                      const GrantReader& grants = nullptr);
// The caller's remote user, or 401 "unknown peer".
base::Result<base::Bytes> caller_uid(const PeerLookup& peers, uint64_t session);

struct StoreDeps {
  std::shared_ptr<LentStore> store;
  PeerLookup peers;
  // Where the tasks run; none: the process's runtime.
  base::Runtime* runtime = nullptr;
  GrantReader grants;
};

// The handlers, each answering through its reply. The task-run ones are
// given here as the bodies of their tasks.
void store_info(const StoreDeps& deps, const sdk::MethodCall& call, sdk::Reply reply);
void store_list(const StoreDeps& deps, const sdk::MethodCall& call, sdk::Reply reply);
void store_put_begin(const StoreDeps& deps, const sdk::MethodCall& call, sdk::Reply reply);
void store_put_chunk(const StoreDeps& deps, const sdk::MethodCall& call, sdk::Reply reply);
void store_put_end(const StoreDeps& deps, const sdk::MethodCall& call, sdk::Reply reply);
void store_get(const StoreDeps& deps, const sdk::MethodCall& call, sdk::Reply reply);
void store_delete(const StoreDeps& deps, const sdk::MethodCall& call, sdk::Reply reply);

// Registers the seven methods in the order above.
void register_store_methods(sdk::RpcServer& server, StoreDeps deps);

}  // namespace lending
