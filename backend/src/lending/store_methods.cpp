/*
 * Answers a borrower's calls to list, upload, download and delete files kept under a per-borrower
 * folder. A handler turns the session into a peer, decodes its positional arguments, then answers
 * once through the reply it was given, so a refusal is followed by a return. An upload passes
 * through three calls: begin reserves room and enters a record in the store's table, chunks
 * advance that record, and end takes it out and turns the partial file into a stored one. The
 * three share that table and touch it only while holding the object from uploads(). A download
 * instead lives in a Pieces object that the reply's stream pulls from.
 */
#include "lending/store_methods.hpp"

#include <fcntl.h>

#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/cbor_reader.hpp"
#include "base/hex.hpp"
#include "sorv-app-base/rpc_codes.hpp"

namespace lending {

namespace fs = std::filesystem;
using cbor::CborValue;
using rpc::Code;

namespace {

void refuse(sdk::Reply reply, Code code, std::string_view text) { std::move(reply).error(rpc::wire(code), text); }
// Passes the code on unconverted, since rpc::error has already built the error, while the overload
// above maps a Code through rpc::wire.
void refuse(sdk::Reply reply, const base::Error& e) { std::move(reply).error(e.code, e.text); }

// Gives null both when args is no array and when the index is past its end, so callers need one
// test for a missing argument. The pointer reaches into args and is valid only as long as args is.
const CborValue* element(const CborValue& args, size_t index) {
  const CborValue::Array* list = args.as_array();
  return list && index < list->size() ? &(*list)[index] : nullptr;
}

std::optional<uint64_t> arg_u64(const CborValue& args, size_t index) {
  const CborValue* v = element(args, index);
  return v ? v->as_u64() : std::nullopt;
}

// Copies a full digest without looking at the length, so b must hold at least 32 bytes;
// arg_bytes32 checks that before calling.
base::Sha256Digest digest_of(const base::Bytes& b) {
  base::Sha256Digest d;
  std::memcpy(d.data(), b.data(), d.size());
  return d;
}

// Reads a stored file one piece per pull. A read error answers 500 through
// its own copy of the reply and ends the stream. The file and the
// borrower's stream place are let go as soon as the stream's end is known,
// before its last frame leaves: a borrower who has the end may open its
// next stream at once and finds the place free.
class Pieces {
 public:
  Pieces(base::UniqueFd file, sdk::Reply reply, std::unique_ptr<StreamSlot> slot)
      : file_(std::move(file)), reply_(std::move(reply)), slot_(std::move(slot)) {}

  std::optional<CborValue> next() {
    // A pull after the end must stop here, because end() has already closed the file.
    if (ended_) return std::nullopt;
    // Allocated on the first pull, so a stream nobody has read from yet holds no piece buffer.
    if (buffer_.empty()) buffer_.resize(kPieceSize);
    size_t got = 0;
    if (std::error_code ec = base::env().read(file_.get(), buffer_, got)) {
      end();
      // error() consumes the reply it is called on, so a copy is spent and the member stays
      // intact.
      sdk::Reply failed = reply_;
      std::move(failed).error(rpc::wire(Code::Failed), kReadFailed);
      return std::nullopt;
    }
    // Zero bytes read is the end of the file. A shorter read is simply a shorter piece: with full
    // reads, a file of 524298 bytes gives pieces of 524288 and 10, and the third pull ends the
    // stream.
    if (got == 0) {
      end();
      return std::nullopt;
    }
    return CborValue::bytes(base::ByteView(buffer_.data(), got));
  }

 private:
  void end() {
    ended_ = true;
    file_.reset();
    slot_.reset();
    buffer_ = {};
  }

  base::UniqueFd file_;
  sdk::Reply reply_;
  std::unique_ptr<StreamSlot> slot_;
  std::vector<uint8_t> buffer_;
  bool ended_ = false;
};

}  // namespace

std::optional<base::Sha256Digest> arg_bytes32(const CborValue& args, size_t index) {
  const CborValue* v = element(args, index);
  const base::Bytes* b = v ? v->as_bytes() : nullptr;
  if (!b || b->size() != 32) return std::nullopt;
  return digest_of(*b);
}

// Identifies the caller without reading grants, which keeps it cheap enough for the handlers that
// run inline. An unset lookup counts as an unknown peer.
base::Result<base::Bytes> caller_uid(const PeerLookup& peers, uint64_t session) {
  std::optional<sdk::Peer> peer = peers ? peers(session) : std::nullopt;
  if (!peer) return rpc::error(Code::Unauthorized, kUnknownPeer);
  return std::move(peer->ruid);
}

base::Result<Borrower> check_borrower(LentStore& store, const PeerLookup& peers, uint64_t session,
                                      const GrantReader& read_grants) {
  // Two identities are in play: luid selects whose grants are read, and ruid, as hex, is the key
  // looked up in them. A given reader wins over the store's shared state, and with neither the
  // result is an error that ends as a 403.
  std::optional<sdk::Peer> peer = peers ? peers(session) : std::nullopt;
  if (!peer) return rpc::error(Code::Unauthorized, kUnknownPeer);
  // The read's own failure is not the caller's business.
  auto grants = read_grants           ? read_grants(peer->luid)
                : store.shared()        ? load_grants(*store.shared(), peer->luid)
                                        : base::Result<GrantTable>(base::err("no shared state"));
  if (!grants) return rpc::error(Code::Forbidden, kNoGrant);
  auto grant = grants->find(base::to_hex(peer->ruid));
  auto dir = borrower_dir(store.root(), peer->ruid);
  if (grant == grants->end() || !dir) return rpc::error(Code::Forbidden, kNoGrant);
  return Borrower{std::move(peer->ruid), grant->second, std::move(*dir)};
}

void store_info(const StoreDeps& deps, const sdk::MethodCall& call, sdk::Reply reply) {
  auto borrower = check_borrower(*deps.store, deps.peers, call.session, deps.grants);
  if (!borrower) return refuse(std::move(reply), borrower.error());
  const uint64_t used = used_bytes(*deps.store, borrower->uid);
  std::move(reply).ack(cbor::MapBuilder().u64("quota", borrower->quota).u64("used", used).build());
}

void store_list(const StoreDeps& deps, const sdk::MethodCall& call, sdk::Reply reply) {
  auto borrower = check_borrower(*deps.store, deps.peers, call.session, deps.grants);
  if (!borrower) return refuse(std::move(reply), borrower.error());
  CborValue::Array items;
  for (const auto& f : list_stored(deps.store->root(), borrower->uid)) {
    auto hash = base::from_hex(f.name);
    // Names that do not decode as hex are left out of the answer, since they cannot be reported as
    // a hash.
    if (!hash) continue;
    items.push_back(cbor::MapBuilder().bytes("hash", *hash).u64("size", f.size).u64("time", f.time).build());
  }
  std::move(reply).ack(CborValue::array(std::move(items)));
}

void store_put_begin(const StoreDeps& deps, const sdk::MethodCall& call, sdk::Reply reply) {
  auto borrower = check_borrower(*deps.store, deps.peers, call.session, deps.grants);
  if (!borrower) return refuse(std::move(reply), borrower.error());
  const auto hash = arg_bytes32(call.args, 0);
  const auto size = arg_u64(call.args, 1);
  if (!hash || !size) return refuse(std::move(reply), Code::Malformed, kExpectHashSize);

  std::error_code ec;
  // Content already stored needs no upload, so this answer comes before the limits and applies
  // even to a borrower whose quota is full.
  if (fs::is_regular_file(stored_path(borrower->dir, *hash), ec))
    return std::move(reply).ack(cbor::MapBuilder().boolean("exists", true).build());

  // The limits and the registration in one turn of the lock: two starts at
  // once never both fit into the same room.
  auto held = deps.store->uploads();
  size_t open = 0;
  held.announced(borrower->uid, &open);
  if (open >= kMaxOpenUploads) return refuse(std::move(reply), Code::Busy, kTooManyUploads);
  const uint64_t used = used_bytes(deps.store->root(), held, borrower->uid);
  // The first test guards the subtraction: with used 120 and quota 100, the unsigned difference
  // would wrap to a huge number and let any size in. With used 70 and quota 100, a size of 30
  // passes and 31 is refused.
  if (used > borrower->quota || *size > borrower->quota - used)
    return refuse(std::move(reply), Code::TooLarge, kOverQuota);
  if (std::error_code made = base::create_private_folder(borrower->dir))
    return refuse(std::move(reply), Code::Failed, "storage: " + made.message());
  const uint64_t id = deps.store->next_id();
  auto upload = std::make_unique<LentUpload>();
  upload->borrower = borrower->uid;
  upload->partial = borrower->dir / (std::to_string(id) + std::string(kPartialSuffix));
  upload->hash = *hash;
  upload->size = *size;
  upload->last_chunk = base::env().monotonic_now();
  if (std::error_code opened = base::env().open(upload->partial, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600,
                                                upload->file))
    return refuse(std::move(reply), Code::Failed, "storage: " + opened.message());
  // Entered only once the partial file is open, so a failed open leaves no record counting against
  // the borrower.
  held.table().emplace(id, std::move(upload));
  std::move(reply).ack(cbor::MapBuilder().u64("id", id).build());
}

void store_put_chunk(const StoreDeps& deps, const sdk::MethodCall& call, sdk::Reply reply) {
  auto uid = caller_uid(deps.peers, call.session);
  if (!uid) return refuse(std::move(reply), uid.error());
  const auto id = arg_u64(call.args, 0);
  const CborValue* chunk_value = element(call.args, 1);
  const base::Bytes* chunk = chunk_value ? chunk_value->as_bytes() : nullptr;
  if (!id || !chunk) return refuse(std::move(reply), Code::Malformed, kExpectIdBytes);

  // Held through the answer, so the chunks of one upload land in order.
  auto held = deps.store->uploads();
  LentUpload* upload = held.find(*id, *uid);
  if (!upload) return refuse(std::move(reply), Code::NotFound, kNoUpload);
  // received never exceeds size, because it grows only after this test, so the subtraction cannot
  // wrap. With size 10 and received 8, a chunk of 2 fits, while one of 3 ends the whole upload and
  // later calls with its id get a 404.
  if (chunk->size() > upload->size - upload->received) {
    held.drop(*id);
    return refuse(std::move(reply), Code::Malformed, kMoreThanAnnounced);
  }
  upload->last_chunk = base::env().monotonic_now();
  // At its offset: a chunk sent again after a failed write overwrites what
  // part of it reached the file.
  if (std::error_code ec = base::env().write_all_at(upload->file.get(), upload->received, *chunk))
    return refuse(std::move(reply), Code::Failed, "write: " + ec.message());
  // Digest and count move only after the write succeeded. Were they updated earlier, a chunk sent
  // again would be hashed twice and land at the wrong offset.
  upload->digest.update(*chunk);
  upload->received += chunk->size();
  std::move(reply).ack(CborValue::boolean(true));
}

void store_put_end(const StoreDeps& deps, const sdk::MethodCall& call, sdk::Reply reply) {
  auto uid = caller_uid(deps.peers, call.session);
  if (!uid) return refuse(std::move(reply), uid.error());
  const auto id = arg_u64(call.args, 0);
  if (!id) return refuse(std::move(reply), Code::Malformed, kExpectId);

  std::unique_ptr<LentUpload> upload;
  {
    auto held = deps.store->uploads();
    if (!held.find(*id, *uid)) return refuse(std::move(reply), Code::NotFound, kNoUpload);
    // Ownership moves out of the table under the lock, and the flush and rename below run without
    // it, so other uploads need not wait for the disk. A second end for the same id finds nothing.
    auto it = held.table().find(*id);
    upload = std::move(it->second);
    held.table().erase(it);
  }
  // The file is cut to the announced size: bytes of a chunk whose write
  // failed may lie past what was received.
  const bool passed = upload->received == upload->size && upload->digest.finish() == upload->hash &&
                      !base::env().truncate(upload->file.get(), upload->size) &&
                      !base::env().sync(upload->file.get());
  // Closed before the partial file is removed or renamed.
  upload->file.reset();
  if (!passed) {
    (void)base::env().remove(upload->partial);
    return refuse(std::move(reply), Code::Malformed, kMismatch);
  }
  // The borrower is told the file is stored only once the name survives a
  // power cut too.
  if (std::error_code ec = base::rename_durably(upload->partial, stored_path(upload->partial.parent_path(), upload->hash)))
    return refuse(std::move(reply), Code::Failed, "store: " + ec.message());
  std::move(reply).ack(CborValue::boolean(true));
}

void store_get(const StoreDeps& deps, const sdk::MethodCall& call, sdk::Reply reply) {
  auto borrower = check_borrower(*deps.store, deps.peers, call.session, deps.grants);
  if (!borrower) return refuse(std::move(reply), borrower.error());
  const auto hash = arg_bytes32(call.args, 0);
  if (!hash) return refuse(std::move(reply), Code::Malformed, kExpectHash);
  // A folder would open too; only a regular file is stored content.
  const fs::path path = stored_path(borrower->dir, *hash);
  std::error_code ec;
  base::UniqueFd file;
  // The type check follows links but O_NOFOLLOW makes the open fail on one, so a link in place of
  // the file is answered as not stored.
  if (!fs::is_regular_file(path, ec) || base::env().open(path, O_RDONLY | O_NOFOLLOW, 0, file))
    return refuse(std::move(reply), Code::NotFound, kNotStored);
  // Taken last, so a request refused earlier never occupies a stream place.
  auto slot = deps.store->take_stream(borrower->uid);
  if (!slot) return refuse(std::move(reply), Code::Busy, kTooManyStreams);
  // The reply is copied here before the next line moves it away. Pieces has move-only members, and
  // sharing it keeps the lambda copyable.
  auto pieces = std::make_shared<Pieces>(std::move(file), reply, std::move(slot));
  std::move(reply).stream([pieces] { return pieces->next(); });
}

void store_delete(const StoreDeps& deps, const sdk::MethodCall& call, sdk::Reply reply) {
  auto borrower = check_borrower(*deps.store, deps.peers, call.session, deps.grants);
  if (!borrower) return refuse(std::move(reply), borrower.error());
  // The path is built from 32 decoded bytes, never from text the caller sent.
  const auto hash = arg_bytes32(call.args, 0);
  if (!hash) return refuse(std::move(reply), Code::Malformed, kExpectHash);
  (void)base::env().remove(stored_path(borrower->dir, *hash));
  std::move(reply).ack(CborValue::boolean(true));
}

void register_store_methods(sdk::RpcServer& server, StoreDeps deps) {
  using Handler = void (*)(const StoreDeps&, const sdk::MethodCall&, sdk::Reply);
  auto as_task = [&server, &deps](const char* name, Handler handler) {
    // The helper sees deps by reference, but the registered lambda keeps its own copy, as it
    // outlives this function. The task takes another copy for the same reason.
    server.register_method(name, [deps, handler](sdk::MethodCall call, sdk::Reply reply) {
      base::Runtime& runtime = deps.runtime ? *deps.runtime : base::Runtime::global();
      (void)runtime.spawn([deps, handler, call = std::move(call), reply = std::move(reply)]() mutable {
        handler(deps, call, std::move(reply));
      });
    });
  };
  auto inline_ = [&server, &deps](const char* name, Handler handler) {
    server.register_method(name, [deps, handler](sdk::MethodCall call, sdk::Reply reply) {
      handler(deps, call, std::move(reply));
    });
  };
  as_task(kInfo, &store_info);
  as_task(kList, &store_list);
  as_task(kPutBegin, &store_put_begin);
  // Chunk and end must both stay inline: as tasks, an end could overtake the last chunk and fail
  // the size test. Begin may be a task, because the caller learns the id only from its answer.
  inline_(kPutChunk, &store_put_chunk);
  inline_(kPutEnd, &store_put_end);
  as_task(kGet, &store_get);
  as_task(kDelete, &store_delete);
}

}  // namespace lending
