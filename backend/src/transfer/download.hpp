// Fetching one file from one peer: "document.file" [hash] on the peer's
// client, its first item the file's announced metadata, then numbered chunk
// frames (serve.hpp has the wire form) until the stream ends. The content
// goes into an ingest of the blob store that is committed under the asked
// hash, so a file that does not hash to its name is never stored; on any
// failure, and on a cancel, the ingest is abandoned and its temporary file
// removed, and dropping the stream ends the request towards the peer.
//
// While it runs, the hash's status is active and the page hears
// "download.start" {hash, status, progress, filename, size}, at most one
// "download.progress" per second {..., bytesTransferred, ...} and
// "download.complete". The first item must come within 5 s, every later one
// within 30 s of the one before.
//
// Chunks that come ahead of their turn wait in a reorder buffer of at most
// kMaxOutOfOrderChunks chunks and kMaxOutOfOrderBytes bytes: a serving peer
// keeps several chunks on their way at once, so one its core had to send
// again can arrive after a few later ones, and a peer sending far ahead must
// not make this device hold any amount of memory.
//
// Thread safety: one download at a time, on the worker's thread; the
// readers of peer frames are pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/result.hpp"
#include "transfer/service.hpp"

namespace transfer {

inline constexpr std::chrono::seconds kMetaWait{5};
inline constexpr std::chrono::seconds kChunkWait{30};
inline constexpr std::chrono::seconds kProgressEvery{1};
// How often a wait looks whether the download was cancelled.
inline constexpr std::chrono::milliseconds kCancelLook{100};
inline constexpr size_t kMaxOutOfOrderChunks = 256;
inline constexpr size_t kMaxOutOfOrderBytes = 16u << 20;

inline constexpr const char* kTooManyOutOfOrder = "stream: too many chunks out of order";

// The file's facts as the serving peer announced them.
struct AnnouncedMeta {
  std::string name;                                // "" without a text "name"
  std::string type = "application/octet-stream";  // without a non-empty text "type"
  uint64_t size = 0;                               // without an unsigned "size"
};

// The first item of a stream: a map gives its facts (of a key given twice
// the last of the right kind counts); anything else fails with
// "invalid meta (first frame was <integer N|bytes|text <first 64>|array[N]|
// debug form>)".
base::Result<AnnouncedMeta> read_announced_meta(const cbor::CborValue& first);

// One chunk frame: 4 bytes of big-endian index, then the content.
struct ChunkFrame {
  uint32_t index = 0;
  base::ByteView content;
};
// "chunk frame was not bytes", "chunk frame too short".
base::Result<ChunkFrame> read_chunk_frame(const cbor::CborValue& item);

// Puts chunks back in order: `add` buffers a chunk (replacing one of the
// same index) and hands every chunk that is now next, in order, to `write`.
class ChunkReorder {
 public:
  using Write = std::function<base::Status(base::ByteView content)>;
  // kTooManyOutOfOrder past the bounds; the write's own error.
  base::Status add(const ChunkFrame& chunk, const Write& write);
  // Chunks still waiting (those ahead, and those whose turn had passed).
  size_t waiting() const { return buffer_.size(); }

 private:
  std::map<uint32_t, base::Bytes> buffer_;
  size_t buffered_bytes_ = 0;
  uint32_t next_ = 0;
};

// Hash texts are 1 to 128 hexadecimal digits of either case.
bool is_hash_text(std::string_view text);

struct DownloadResult {
  enum class Kind : uint8_t { Fetched, NotHeld, Failed, Cancelled };
  Kind kind = Kind::Failed;
  std::string error;  // for Failed
};

// Fetches `hash` from `peer` into the service's blob store. Not held: the
// peer answered 404 before anything else. Failed, with the texts:
// "bad hash hex: invalid hex", "subscribe: ...", "meta: request timed out
// after 5s", "no meta frame", "meta: rpc error <code>: <msg>", "invalid
// meta (...)", "begin ingest: ...", "stream: request timed out after 30s",
// "stream: rpc error <code>: <msg>", the chunk frame's errors,
// kTooManyOutOfOrder, "write: write: ...", "stream ended with N chunks out
// of order", and the commit's ("hash mismatch: got <hash>", ...). A test
// that sets SORV_TEST_DEADLINE_SCALE stretches both waits (sdk::scaled_wait).
DownloadResult download_from_peer(TransferService& service, const OnlinePeer& peer, const std::string& hash);

}  // namespace transfer
