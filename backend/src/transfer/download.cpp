/*
 * Downloads a single file from a peer into the blob store, one frame at a time. The first frame
 * supplies the name, type and size; each later one is split into index and content, and the
 * reorder buffer passes the content to the open ingest in index order. Waits on the stream are cut
 * into short slices so that a cancel is noticed while the peer is silent. Status changes are tied
 * to the attempt taken at the start, and an update that is refused ends the download as cancelled.
 * The commit comes last, after checks for gaps and for a late cancel.
 */
#include "transfer/download.hpp"

#include <algorithm>
#include <cctype>

#include "base/env.hpp"
#include "sorv-app-base/rpc_codes.hpp"
#include "sorv-sdk/client_error.hpp"
#include "sorv-sdk/rpc.hpp"
#include "transfer/serve.hpp"

namespace transfer {

namespace {

using Clock = std::chrono::steady_clock;


// CBOR keeps a negative integer as -1 - arg, so arg 4 is printed as "-5". The largest arg gives
// 18446744073709551616, which std::to_string has no overload for, hence the digits made by hand.
std::string integer_text(const CborValue::Integer& i) {
  if (!i.negative) return std::to_string(i.arg);
  // -1 - arg, which for the largest arg does not fit 64 bits.
  const unsigned __int128 magnitude = static_cast<unsigned __int128>(i.arg) + 1;
  std::string digits;
  unsigned __int128 rest = magnitude;
  // Digits come out lowest first, so each goes to the front: 120 grows as "0", "20", "120".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rest % 10)));
    rest /= 10;
  } while (rest > 0);
  return "-" + digits;
}

// Describes the frame by its kind for an error text. Text is cut to its first 64 bytes and an
// array is given only by its length, so a large frame does not make a large message.
std::string describe_first(const CborValue& v) {
  if (const auto* i = v.as_integer()) return "integer " + integer_text(*i);
  if (v.is_bytes()) return "bytes";
  if (const auto* t = v.as_text()) return "text " + t->substr(0, 64);
  if (const auto* a = v.as_array()) return "array[" + std::to_string(a->size()) + "]";
  return v.debug();
}

// The elements of an initializer list are const, so each value is copied into the map, not moved.
CborValue signal_map(std::initializer_list<std::pair<const char*, CborValue>> entries) {
  CborValue::Map m;
  for (const auto& [k, v] : entries) m.emplace_back(CborValue::text(k), v);
  return CborValue::map(std::move(m));
}

// Without an announced size the fraction stays 0.0 instead of dividing by zero; 256 bytes of 1024
// give 0.25.
double fraction(uint64_t written, uint64_t size) {
  return size == 0 ? 0.0 : static_cast<double>(written) / static_cast<double>(size);
}

// The next item of the stream within `limit`, looking every kCancelLook
// whether the attempt was cancelled.
struct Waited {
  // The item is filled only with Item; the other three come without one, so callers must switch on
  // the status before reading it.
  enum class Status : uint8_t { Item, TimedOut, Closed, Cancelled };
  Status status = Status::Closed;
  std::optional<sdk::ReplyItem> item;
};
// The deadline is fixed once, so the slices together never extend the limit. The cancel flag is
// looked at before the deadline, so a cancel wins when both have come.
Waited wait_item(TransferService& service, const Attempt& attempt, sdk::RpcStream& stream, Clock::duration limit) {
  const auto deadline = base::env().monotonic_now() + limit;
  for (;;) {
    if (attempt.cancelled.load()) return {Waited::Status::Cancelled, std::nullopt};
    const auto now = base::env().monotonic_now();
    if (now >= deadline) return {Waited::Status::TimedOut, std::nullopt};
    const Clock::duration slice = std::min<Clock::duration>(deadline - now, kCancelLook);
    // A wait supplied by the service takes the place of the stream's own.
    auto next = service.next_item() ? service.next_item()(stream, slice) : stream.next_timeout(slice);
    switch (next.status) {
      case sdk::RpcStream::Next::Status::Item: return {Waited::Status::Item, std::move(next.item)};
      case sdk::RpcStream::Next::Status::Closed: return {Waited::Status::Closed, std::nullopt};
      // Only this slice ran out. The loop looks at the cancel flag and the real deadline again
      // before it waits on.
      case sdk::RpcStream::Next::Status::TimedOut: break;
    }
  }
}

// Goes through ClientError so that the wording matches that of any other timed-out request.
std::string timed_out(Clock::duration waited) {
  return sdk::ClientError::timeout(std::chrono::duration_cast<std::chrono::nanoseconds>(waited)).display();
}

DownloadResult failed(std::string text) { return {DownloadResult::Kind::Failed, std::move(text)}; }
DownloadResult cancelled() { return {DownloadResult::Kind::Cancelled, {}}; }

}  // namespace

// Keys that are not text, and values of the wrong kind, are passed over without an error, so a map
// with no usable entry still succeeds with the defaults.
base::Result<AnnouncedMeta> read_announced_meta(const CborValue& first) {
  const auto* m = first.as_map();
  if (!m) return base::err("invalid meta (first frame was " + describe_first(first) + ")");
  AnnouncedMeta meta;
  std::optional<std::string> type;
  for (const auto& [key, value] : *m) {
    const std::string* k = key.as_text();
    if (!k) continue;
    if (*k == "name") {
      if (const auto* t = value.as_text()) meta.name = *t;
    } else if (*k == "type") {
      if (const auto* t = value.as_text()) type = *t;
    } else if (*k == "size") {
      if (auto n = value.as_u64()) meta.size = *n;
    }
  }
  // The type is judged after the whole map was read: "image/png" followed by a second, empty
  // "type" gives the default, not "image/png".
  if (type && !type->empty()) meta.type = *type;
  return meta;
}

// The content is a view into the item's bytes, not a copy, so the item must outlive the frame.
base::Result<ChunkFrame> read_chunk_frame(const CborValue& item) {
  const base::Bytes* b = item.as_bytes();
  if (!b) return base::err("chunk frame was not bytes");
  // Four bytes are enough: such a frame carries an index and empty content.
  if (b->size() < 4) return base::err("chunk frame too short");
  ChunkFrame chunk;
  // Bytes 00 00 01 02 give index 258. Widening to uint32_t before the shift keeps a high first
  // byte out of the sign bit of int.
  chunk.index = (uint32_t{(*b)[0]} << 24) | (uint32_t{(*b)[1]} << 16) | (uint32_t{(*b)[2]} << 8) | uint32_t{(*b)[3]};
  chunk.content = base::ByteView(b->data() + 4, b->size() - 4);
  return chunk;
}

// next_ is the index to be written next. If 1 and 2 arrive first they wait; when 0 comes, all
// three are written and next_ becomes 3. A chunk with an index below next_ is never drained and
// stays counted by waiting().
base::Status ChunkReorder::add(const ChunkFrame& chunk, const Write& write) {
  // The direct path needs an empty buffer, because waiting chunks may follow this one and only the
  // loop below drains them.
  if (chunk.index == next_ && buffer_.empty()) {
    // The usual case: in order, straight through.
    if (auto w = write(chunk.content); !w.ok()) return w;
    ++next_;
    return {};
  }
  auto [it, fresh] = buffer_.try_emplace(chunk.index);
  // The replaced content is taken off first, so buffered_bytes_ stays the sum of the sizes held.
  if (!fresh) buffered_bytes_ -= it->second.size();
  it->second.assign(chunk.content.begin(), chunk.content.end());
  buffered_bytes_ += chunk.content.size();
  for (auto n = buffer_.find(next_); n != buffer_.end(); n = buffer_.find(next_)) {
    // Moved out before the erase destroys the entry; the write gets a view, so this local must
    // live until it returns.
    base::Bytes content = std::move(n->second);
    buffered_bytes_ -= content.size();
    buffer_.erase(n);
    if (auto w = write(content); !w.ok()) return w;
    ++next_;
  }
  // Checked after draining, so a chunk that closes a gap is not refused for what it releases. 256
  // waiting chunks pass, 257 do not.
  if (buffer_.size() > kMaxOutOfOrderChunks || buffered_bytes_ > kMaxOutOfOrderBytes)
    return base::err(kTooManyOutOfOrder);
  return {};
}

bool is_hash_text(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  // isxdigit is undefined for negative values other than EOF, so each char is made unsigned first.
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

DownloadResult download_from_peer(TransferService& service, const OnlinePeer& peer, const std::string& hash) {
  // Checked before the status changes or a request is opened, so a malformed hash never reaches
  // the peer.
  if (!is_hash_text(hash)) return failed("bad hash hex: invalid hex");
  const auto attempt = service.attempt_for(hash);
  if (!service.update_for(*attempt, [](TransferStatus& s) { s.status = DownloadState::Active; })) return cancelled();

  auto opened = sdk::rpc_stream_request(peer.second, kFileMethod, CborValue::array({CborValue::text(hash)}));
  if (!opened.ok()) return failed("subscribe: " + opened.error().display());
  sdk::RpcStream stream = std::move(opened).value();

  // The announced facts.
  // A test on a busy machine stretches both waits, as it does the requests';
  // the texts keep naming the waits a user's program has.
  const Clock::duration meta_wait = sdk::scaled_wait(kMetaWait);
  const Clock::duration chunk_wait = sdk::scaled_wait(kChunkWait);
  auto first = wait_item(service, *attempt, stream, meta_wait);
  switch (first.status) {
    case Waited::Status::Cancelled: return cancelled();
    case Waited::Status::TimedOut: return failed("meta: " + timed_out(kMetaWait));
    case Waited::Status::Closed: return failed("no meta frame");
    case Waited::Status::Item: break;
  }
  switch (first.item->kind) {
    case sdk::ReplyItem::Kind::Ack: return failed("no meta frame");
    case sdk::ReplyItem::Kind::Failed:
      // Only this RPC error counts as not held; any other failure keeps its text for the caller.
      if (first.item->error->kind == sdk::ClientError::Kind::Rpc && first.item->error->code == rpc::wire(rpc::Code::NotFound))
        return {DownloadResult::Kind::NotHeld, {}};
      return failed("meta: " + first.item->error->display());
    case sdk::ReplyItem::Kind::Sig: break;
  }
  auto meta = read_announced_meta(first.item->data);
  if (!meta.ok()) return failed(meta.error().text);
  if (!service.update_for(*attempt, [&](TransferStatus& s) { s.total_bytes = meta->size; })) return cancelled();
  service.emit("download.start", {signal_map({{"hash", CborValue::text(hash)},
                                              {"status", CborValue::text("active")},
                                              {"progress", CborValue::floating(0.0)},
                                              {"filename", CborValue::text(meta->name)},
                                              {"size", CborValue::uinteger(meta->size)}})});

  if (!service.blobs()) return failed("begin ingest: blob store not open");
  auto ingest = service.blobs()->begin_ingest();
  if (!ingest.ok()) return failed("begin ingest: " + ingest.error().text);

  // The chunks, put back in order into the ingest.
  ChunkReorder reorder;
  uint64_t written = 0;
  // Counts only what the ingest accepted, so chunks still in the reorder buffer do not show up in
  // the progress.
  const auto write = [&](base::ByteView content) -> base::Status {
    if (auto w = ingest->write(content); !w.ok()) return base::err("write: " + w.error().text);
    written += content.size();
    return {};
  };
  auto last_report = base::env().monotonic_now();
  // A closed stream ends the loop through the flag, since a break there would leave only the
  // switch. An Ack, tested outside the switch, can break directly.
  for (bool ended = false; !ended;) {
    auto next = wait_item(service, *attempt, stream, chunk_wait);
    switch (next.status) {
      case Waited::Status::Cancelled: return cancelled();
      case Waited::Status::TimedOut: return failed("stream: " + timed_out(kChunkWait));
      case Waited::Status::Closed: ended = true; continue;
      case Waited::Status::Item: break;
    }
    if (next.item->kind == sdk::ReplyItem::Kind::Ack) break;
    if (next.item->kind == sdk::ReplyItem::Kind::Failed) return failed("stream: " + next.item->error->display());
    auto chunk = read_chunk_frame(next.item->data);
    if (!chunk.ok()) return failed(chunk.error().text);
    // The frame's content points into next.item. The reorder either writes or copies it before
    // returning, so nothing refers to the item once the next round replaces it.
    if (auto added = reorder.add(*chunk, write); !added.ok()) return failed(added.error().text);

    const auto now = base::env().monotonic_now();
    // The clock starts after the metadata, so a transfer shorter than a second sends no progress
    // signal.
    if (now >= last_report && now - last_report >= kProgressEvery) {
      const double progress = fraction(written, meta->size);
      if (!service.update_for(*attempt, [&](TransferStatus& s) {
            s.bytes_transferred = written;
            s.progress = progress;
          }))
        return cancelled();
      service.emit("download.progress", {signal_map({{"hash", CborValue::text(hash)},
                                                     {"status", CborValue::text("active")},
                                                     {"progress", CborValue::floating(progress)},
                                                     {"bytesTransferred", CborValue::uinteger(written)},
                                                     {"filename", CborValue::text(meta->name)},
                                                     {"size", CborValue::uinteger(meta->size)}})});
      last_report = now;
    }
  }
  // A missing index leaves later chunks stuck: 0, 1 and 3 end with one waiting. This must come
  // before the commit, as the ingest then holds only the part before the gap.
  if (reorder.waiting() > 0)
    return failed("stream ended with " + std::to_string(reorder.waiting()) + " chunks out of order");
  // The loop can end without another look at the flag, so this is the last chance to stop before
  // the file is stored.
  if (attempt->cancelled.load()) return cancelled();

  auto committed = service.blobs()->commit_ingest(std::move(ingest).value(), meta->name, meta->type, hash);
  if (!committed.ok()) return failed(committed.error().text);
  // The file is already committed here, so a refused update only holds back the completed status
  // and its signal.
  if (!service.update_for(*attempt, [&](TransferStatus& s) {
        s.status = DownloadState::Completed;
        s.progress = 1.0;
        s.bytes_transferred = written;
      }))
    return cancelled();
  service.emit("download.complete", {signal_map({{"hash", CborValue::text(hash)},
                                                 {"status", CborValue::text("completed")},
                                                 {"progress", CborValue::floating(1.0)},
                                                 {"filename", CborValue::text(meta->name)},
                                                 {"size", CborValue::uinteger(meta->size)}})});
  return {DownloadResult::Kind::Fetched, {}};
}

}  // namespace transfer
