// The two methods peers call to fetch this device's files, on the app's
// peer-facing server. The content hash is the only key to a file; the
// requesting peer is looked up only to tell the page of the upload.
//
// "document.file" [hash] streams one stored file: first {hash, name, type,
// size} (size from the container, the hash as asked), then one byte string
// per container chunk, 4 bytes of big-endian index and that chunk's
// plaintext, then fin. A hash is raw bytes (named by their lower-case hex)
// or a text of 1 to 128 hex digits of either case, used as given. Refusals:
// 400 "args must be array", 400 "expected [hash: bytes|hex]", 400 "invalid
// hash" (bytes empty or over 64), 503 "too many open file streams", 404
// "file not found"; a file that is announced and then does not open ends
// with 500 "open failed". A read that fails midway is one line on standard
// error and ends the stream early. A known peer's page hears
// "upload.progress" {hash, luid, ruid, rhid, rsid, sent, total, done} at
// the start, at most every 250 ms, and once with done true at the end
// (not when the requester closed the stream).
//
// A session holds at most kMaxOpenStreams file streams at once: each holds
// an open file and a 524,288-byte buffer, and a peer that opens streams
// without reading them must not run this process out of descriptors.
//
// "document.fileMeta" [h1, h2, ...] or [[h1, h2, ...]] answers one sig with
// {hash, name, type, size, contentAvailable} per usable hash, in order,
// then fin; the size is the record's, else the container's, else 0. No
// usable hash: 13 "File meta not found".
//
// The chunk stream is numbered (sdk::StreamOrder::Numbered): the requester
// puts chunks back in order by their index, so the peer route may keep
// several on their way at once.
//
// Thread safety: both handlers run on the thread delivering the request;
// the stream is pulled by the reply's stream runner (or the calling thread
// without one). The open-stream count has its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "blobstore/blob_store.hpp"
#include "base/cbor.hpp"
#include "forums/sync.hpp"
#include "sorv-app-base/signal_bus.hpp"
#include "sorv-sdk/rpc_server.hpp"

namespace transfer {

inline constexpr const char* kFileMethod = "document.file";
inline constexpr const char* kFileMetaMethod = "document.fileMeta";
inline constexpr size_t kMaxOpenStreams = 16;
inline constexpr size_t kReadBufferSize = 524288;
inline constexpr std::chrono::milliseconds kUploadProgressEvery{250};

// A hash argument as a hash text: bytes as lower-case hex (any length), a
// text of 1 to 128 hex digits as it is; none for anything else.
std::optional<std::string> hash_argument(const cbor::CborValue& v);

// How many file streams each session holds open.
class OpenStreams {
 public:
  // Gives back its place when dropped.
  struct Place {
    std::shared_ptr<OpenStreams> table;
    uint64_t session = 0;
    ~Place();
  };
  // None when the session already holds kMaxOpenStreams.
  static std::shared_ptr<Place> take(const std::shared_ptr<OpenStreams>& table, uint64_t session);
  size_t open(uint64_t session) const;

 private:
  mutable std::mutex lock_;
  std::unordered_map<uint64_t, size_t> open_;
};

struct ServeDeps {
  std::shared_ptr<blobstore::BlobStore> blobs;
  std::weak_ptr<app_base::SignalBus> bus;
  forums::SessionPeerLookup peer_of_session;
  std::shared_ptr<OpenStreams> streams = std::make_shared<OpenStreams>();
};

void serve_file(const ServeDeps& deps, sdk::MethodCall call, sdk::Reply reply);
void serve_file_meta(const blobstore::BlobStore& blobs, const sdk::MethodCall& call, sdk::Reply reply);

// Registers "document.file" and then "document.fileMeta".
void register_peer_methods(sdk::RpcServer& server, std::shared_ptr<blobstore::BlobStore> blobs,
                           std::weak_ptr<app_base::SignalBus> bus, forums::SessionPeerLookup peer_of_session);

}  // namespace transfer
