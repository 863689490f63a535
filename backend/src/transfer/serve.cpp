/*
 * Answers peers' requests for stored files and for their metadata. serve_file turns the argument
 * into a hash text, claims one of the session's stream places, announces the file and hands an
 * UploadChunks to the reply, which pulls frames from it until it gets none. The place moves into
 * that object, so the session's count falls when the stream is dropped, however it ended.
 * serve_file_meta answers in one go and takes no place. Upload progress goes to the page over a
 * weakly held bus and is dropped once the bus is gone.
 */
#include "transfer/serve.hpp"

#include <cctype>
#include <span>

#include "base/env.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "sorv-app-base/rpc_codes.hpp"

namespace transfer {

namespace {

using cbor::CborValue;

constexpr const char* kDefaultType = "application/octet-stream";

// The cast matters: isxdigit is undefined for a negative char, which a non-ASCII byte can be. An
// odd number of digits passes too.
bool is_hex_text(const std::string& t) {
  if (t.empty() || t.size() > 128) return false;
  for (char c : t)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A shorter hash comes back whole, since substr clamps the length.
std::string first8(const std::string& hash) { return hash.substr(0, 8); }

CborValue upload_progress(const std::string& hash, const sdk::Peer& peer, uint64_t sent, uint64_t total, bool done) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("hash"), CborValue::text(hash));
  m.emplace_back(CborValue::text("luid"), CborValue::bytes(peer.luid));
  m.emplace_back(CborValue::text("ruid"), CborValue::bytes(peer.ruid));
  m.emplace_back(CborValue::text("rhid"), CborValue::bytes(peer.rhid));
  m.emplace_back(CborValue::text("rsid"), CborValue::bytes(peer.rsid));
  m.emplace_back(CborValue::text("sent"), CborValue::uinteger(sent));
  m.emplace_back(CborValue::text("total"), CborValue::uinteger(total));
  m.emplace_back(CborValue::text("done"), CborValue::boolean(done));
  return CborValue::map(std::move(m));
}

// One running upload, owned by the stream it feeds.
class UploadChunks {
 public:
  // last_report_ starts at the time of construction, so next() reports nothing for the first 250
  // ms; serve_file sends the opening report itself.
  UploadChunks(std::string hash, std::optional<sdk::Peer> peer, filecrypt::Reader reader, uint64_t total,
               std::weak_ptr<app_base::SignalBus> bus, std::shared_ptr<OpenStreams::Place> place)
      : hash_(std::move(hash)),
        peer_(std::move(peer)),
        reader_(std::move(reader)),
        buffer_(kReadBufferSize),
        total_(total),
        last_report_(base::env().monotonic_now()),
        bus_(std::move(bus)),
        place_(std::move(place)) {}

  std::optional<CborValue> next() {
    // Once ended, further pulls get nothing and cannot send a second report with done true.
    if (ended_) return std::nullopt;
    auto n = reader_.read(std::span<uint8_t>(buffer_.data(), buffer_.size()));
    // A failed read and the end of the file both finish through end(), so done true says that the
    // stream is over, not that sent reached total.
    if (!n.ok()) {
      base::log_line("[transfer] serve " + first8(hash_) + ": read failed: " + n.error().text());
      return end();
    }
    if (*n == 0) return end();
    base::Bytes frame(4 + *n);
    // The index goes out most significant byte first: chunk 258 starts with 0, 0, 1, 2.
    frame[0] = static_cast<uint8_t>(index_ >> 24);
    frame[1] = static_cast<uint8_t>(index_ >> 16);
    frame[2] = static_cast<uint8_t>(index_ >> 8);
    frame[3] = static_cast<uint8_t>(index_);
    std::copy_n(buffer_.data(), *n, frame.begin() + 4);
    ++index_;
    // Counts plaintext without the 4 index bytes: reads of 524,288 and 100 bytes make 524,388.
    sent_ += *n;
    if (peer_) {
      const auto now = base::env().monotonic_now();
      // A clock that went backwards counts as no time passed.
      if (now >= last_report_ && now - last_report_ >= kUploadProgressEvery) {
        // The next interval runs from this report, so a stall is not followed by a burst. With the
        // last report at 0 ms and chunks at 100, 260, 400 and 520 ms, reports go out at 260 and
        // 520.
        last_report_ = now;
        report(false);
      }
    }
    return CborValue::bytes(std::move(frame));
  }

 private:
  std::optional<CborValue> end() {
    ended_ = true;
    if (peer_) report(true);
    return std::nullopt;
  }
  // Reads *peer_ unchecked, so callers must test peer_ first.
  void report(bool done) {
    if (auto bus = bus_.lock()) bus->emit_signal("upload.progress", {upload_progress(hash_, *peer_, sent_, total_, done)});
  }

  std::string hash_;
  std::optional<sdk::Peer> peer_;
  filecrypt::Reader reader_;
  // Decrypted content: wiped when the stream goes.
  base::SecretBuffer buffer_;
  uint32_t index_ = 0;
  uint64_t sent_ = 0;
  uint64_t total_ = 0;
  std::chrono::steady_clock::time_point last_report_;
  std::weak_ptr<app_base::SignalBus> bus_;
  // Held only for its lifetime: dropping it gives the session its place back.
  std::shared_ptr<OpenStreams::Place> place_;
  bool ended_ = false;
};

CborValue file_meta_map(const std::string& hash, const std::string& name, const std::string& type, uint64_t size) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("hash"), CborValue::text(hash));
  m.emplace_back(CborValue::text("name"), CborValue::text(name));
  m.emplace_back(CborValue::text("type"), CborValue::text(type));
  m.emplace_back(CborValue::text("size"), CborValue::uinteger(size));
  return CborValue::map(std::move(m));
}

}  // namespace

// Upper-case digits in a text are kept, so such a text differs from the one made from the same
// hash sent as bytes.
std::optional<std::string> hash_argument(const CborValue& v) {
  if (const auto* b = v.as_bytes()) return base::to_hex(*b);
  if (const auto* t = v.as_text(); t && is_hex_text(*t)) return *t;
  return std::nullopt;
}

// The entry goes at zero, so the table does not grow with sessions that came and went. The lock is
// released before the table member is dropped, so the last place may free the table.
OpenStreams::Place::~Place() {
  std::lock_guard lk(table->lock_);
  auto it = table->open_.find(session);
  if (it != table->open_.end() && --it->second == 0) table->open_.erase(it);
}

std::shared_ptr<OpenStreams::Place> OpenStreams::take(const std::shared_ptr<OpenStreams>& table, uint64_t session) {
  {
    std::lock_guard lk(table->lock_);
    // A new session starts at 0 here. The check and the count share one lock, so two requests
    // cannot both take the 16th place.
    size_t& n = table->open_[session];
    if (n >= kMaxOpenStreams) return nullptr;
    ++n;
  }
  auto place = std::make_shared<Place>();
  place->table = table;
  place->session = session;
  return place;
}

size_t OpenStreams::open(uint64_t session) const {
  std::lock_guard lk(lock_);
  auto it = open_.find(session);
  return it == open_.end() ? 0 : it->second;
}

void serve_file(const ServeDeps& deps, sdk::MethodCall call, sdk::Reply reply) {
  const auto peer = deps.peer_of_session ? deps.peer_of_session(call.session) : std::nullopt;
  const auto* args = call.args.as_array();
  if (!args) return std::move(reply).error(rpc::wire(rpc::Code::Malformed), "args must be array");
  if (args->empty() || !hash_argument(args->front()))
    return std::move(reply).error(rpc::wire(rpc::Code::Malformed), "expected [hash: bytes|hex]");
  const std::string hash = *hash_argument(args->front());
  // Needed for byte arguments, which hash_argument takes at any length: 65 bytes become 130 digits
  // and are refused here.
  if (hash.empty() || hash.size() > 128) return std::move(reply).error(rpc::wire(rpc::Code::Malformed), "invalid hash");

  // Taken before the store is touched; the refusals below give it back by dropping it.
  auto place = OpenStreams::take(deps.streams, call.session);
  if (!place) return std::move(reply).error(rpc::wire(rpc::Code::Busy), "too many open file streams");
  const blobstore::BlobStore& blobs = *deps.blobs;
  const auto stat = blobs.stat(hash);
  if (!stat) return std::move(reply).error(rpc::wire(rpc::Code::NotFound), "file not found");
  const uint64_t total = stat->size;
  std::string name = first8(hash);
  std::string type = kDefaultType;
  // The record only replaces the fallback name and type; the announced size stays the one from
  // stat.
  if (auto record = blobs.meta(hash)) {
    name = record->name;
    type = record->type;
  }
  reply.sig(file_meta_map(hash, name, type, total));

  auto opened = blobs.open(hash);
  if (!opened.ok()) return std::move(reply).error(rpc::wire(rpc::Code::Failed), "open failed");
  if (peer)
    if (auto bus = deps.bus.lock()) bus->emit_signal("upload.progress", {upload_progress(hash, *peer, 0, total, false)});
  // Shared, so that copies of the callback below pull from one reader and one index.
  auto chunks =
      std::make_shared<UploadChunks>(hash, peer, std::move(opened).value(), total, deps.bus, std::move(place));
  // Each chunk frame carries its index and the requester puts chunks back in
  // order, so several may be on their way at once.
  std::move(reply).stream([chunks] { return chunks->next(); }, sdk::StreamOrder::Numbered);
}

void serve_file_meta(const blobstore::BlobStore& blobs, const sdk::MethodCall& call, sdk::Reply reply) {
  const auto* args = call.args.as_array();
  if (!args) return std::move(reply).error(rpc::wire(rpc::Code::Malformed), "args must be array");
  const CborValue::Array* list = args;
  // Unwraps the nested form. Only the first element decides, and anything after a nested list is
  // ignored.
  if (!args->empty() && args->front().is_array()) list = args->front().as_array();

  CborValue::Array entries;
  for (const auto& item : *list) {
    auto hash = hash_argument(item);
    // An unusable item is skipped without a placeholder, so the requester must match entries by
    // hash, not by position.
    if (!hash || hash->empty() || hash->size() > 128) continue;
    const bool available = blobs.has(*hash);
    CborValue entry;
    if (auto record = blobs.meta(*hash)) {
      entry = file_meta_map(*hash, record->name, record->type, record->size);
    } else {
      // A usable hash that the store does not know still gets an entry, with size 0 unless stat
      // finds one. The error below therefore means that no item was usable.
      const auto stat = blobs.stat(*hash);
      entry = file_meta_map(*hash, first8(*hash), kDefaultType, stat ? stat->size : 0);
    }
    entry.as_map()->emplace_back(CborValue::text("contentAvailable"), CborValue::boolean(available));
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) return std::move(reply).error(rpc::wire(rpc::Code::NoFileMeta), "File meta not found");
  reply.sig(CborValue::array(std::move(entries)));
  std::move(reply).fin();
}

void register_peer_methods(sdk::RpcServer& server, std::shared_ptr<blobstore::BlobStore> blobs,
                           std::weak_ptr<app_base::SignalBus> bus, forums::SessionPeerLookup peer_of_session) {
  // Both handlers dereference the store, so a null one is replaced by a default-constructed one.
  if (!blobs) blobs = std::make_shared<blobstore::BlobStore>();
  // Copies of deps share this one table, which makes the limit hold across a session's requests.
  ServeDeps deps{blobs, std::move(bus), std::move(peer_of_session), std::make_shared<OpenStreams>()};
  server.register_method(kFileMethod, [deps](sdk::MethodCall call, sdk::Reply reply) {
    serve_file(deps, std::move(call), std::move(reply));
  });
  server.register_method(kFileMetaMethod, [blobs](sdk::MethodCall call, sdk::Reply reply) {
    serve_file_meta(*blobs, call, std::move(reply));
  });
}

}  // namespace transfer
