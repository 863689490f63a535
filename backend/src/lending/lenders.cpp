/*
 * Finds which online peers lend storage and reads their answers. A peer counts as a lender once
 * its store.info call succeeds; its client then serves store_list and the other calls. The read
 * functions turn loose CBOR into plain structs. For a download, the caller passes each stream item
 * to DownloadReader::take until a step says ended, then calls finish once to compare the running
 * digest with the wanted hash.
 */
#include "lending/lenders.hpp"

#include <algorithm>

#include "lending/store_methods.hpp"
#include "sorv-app-base/rpc_codes.hpp"

namespace lending {

using cbor::CborValue;

namespace {

uint64_t count_of(const CborValue& map, const char* key) {
  const CborValue* v = map.get(key);
  // The sign is kept apart from the magnitude in arg, so it is tested first; without that a
  // negative number would read as a valid count.
  const auto* n = v ? v->as_integer() : nullptr;
  return n && !n->negative ? n->arg : 0;
}

}  // namespace

bool same(base::ByteView a, base::ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

StoreInfo read_store_info(const CborValue& answer) {
  if (!answer.as_map()) return {};
  return StoreInfo{count_of(answer, "quota"), count_of(answer, "used")};
}

base::Result<std::vector<StoredBackup>> read_store_list(const CborValue& answer) {
  const CborValue::Array* items = answer.as_array();
  if (!items) return base::err("not an array");
  std::vector<StoredBackup> out;
  for (const auto& item : *items) {
    if (!item.as_map()) continue;
    const CborValue* hash = item.get("hash");
    // An entry without a usable hash is dropped, since nothing could be fetched or checked by it.
    // A bad size or time only reads as 0, and a time of 0 sorts last.
    if (!hash || !hash->as_bytes()) continue;
    out.push_back(StoredBackup{*hash->as_bytes(), count_of(item, "size"), count_of(item, "time")});
  }
  std::stable_sort(out.begin(), out.end(), [](const StoredBackup& a, const StoredBackup& b) { return a.time > b.time; });
  return out;
}

PutStart read_put_begin(const CborValue& answer) {
  if (!answer.as_map()) return {};
  PutStart start;
  const CborValue* exists = answer.get("exists");
  start.exists = exists && exists->as_bool() && *exists->as_bool();
  start.id = count_of(answer, "id");
  return start;
}

base::Result<DownloadReader::Step> DownloadReader::take(const sdk::ReplyItem& item) {
  switch (item.kind) {
    case sdk::ReplyItem::Kind::Ack: return Step{true, {}};
    case sdk::ReplyItem::Kind::Failed:
      return rpc::error(rpc::Code::PeerFailed,
                        std::string(kGet) + ": " + (item.error ? item.error->display() : std::string("failed")));
    // Sig items carry the data and go on below the switch; an Ack ends the stream without any.
    case sdk::ReplyItem::Kind::Sig: break;
  }
  const base::Bytes* piece = item.data.as_bytes();
  if (!piece) return rpc::error(rpc::Code::PeerFailed, kUnexpectedFrame);
  // A lender that never stops would fill the disk before the hash could
  // tell; the listed size bounds what is taken.
  if (piece->size() > limit_ - received_) return rpc::error(rpc::Code::PeerFailed, kLargerThanListed);
  // The check above keeps received_ at or below limit_, so the subtraction in it cannot wrap. With
  // a limit of 100 and 90 received, a piece of 10 bytes passes, while one of 11 is refused before
  // it is hashed or counted.
  digest_.update(*piece);
  received_ += piece->size();
  return Step{false, *piece};
}

base::Result<void> DownloadReader::finish(base::ByteView hash) {
  // The received count is not compared with the limit here, so a stream that ended early shows up
  // as a hash mismatch.
  const base::Sha256Digest got = digest_.finish();
  if (!same(got, hash)) return rpc::error(rpc::Code::PeerFailed, kHashMismatch);
  return {};
}

std::vector<OnlineLender> online_lenders(const std::vector<transfer::OnlinePeer>& peers) {
  std::vector<OnlineLender> out;
  for (const auto& [peer, client] : peers) {
    // Only lenders that answered are in out. A second connection to the same user and host is
    // therefore skipped after a success, but asked again when the first one failed.
    const bool known = std::any_of(out.begin(), out.end(), [&peer = peer](const OnlineLender& l) {
      return l.uid == peer.ruid && l.hid == peer.rhid;
    });
    if (known) continue;
    auto answer = client.one_shot(kInfo, CborValue::array());
    if (!answer) continue;
    const StoreInfo info = read_store_info(*answer);
    out.push_back(OnlineLender{peer.ruid, peer.rhid, client, info.quota, info.used});
  }
  return out;
}

std::vector<OnlineLender> online_lenders(const transfer::TransferService& transfer) {
  return online_lenders(transfer.online_peers());
}

base::Result<OnlineLender> find_lender(const transfer::TransferService& transfer, base::ByteView uid,
                                       base::ByteView hid) {
  // The whole list is built before the search starts, so one lookup waits for store.info from the
  // online peers even when the first of them matches.
  for (auto& lender : online_lenders(transfer))
    if (same(lender.uid, uid) && same(lender.hid, hid)) return std::move(lender);
  return rpc::error(rpc::Code::NotFound, kNotLending);
}

base::Result<std::vector<StoredBackup>> store_list(const sdk::RpcClient& client) {
  auto answer = client.one_shot(kList, CborValue::array());
  if (!answer) return base::err(std::string("store.list: ") + answer.error().display());
  auto read = read_store_list(*answer);
  if (!read) return base::err("store.list: " + read.error().text);
  return read;
}

CborValue map_from_pairs(std::vector<std::pair<std::string, CborValue>> pairs) {
  CborValue::Map m;
  m.reserve(pairs.size());
  for (auto& [key, value] : pairs) m.emplace_back(CborValue::text(std::move(key)), std::move(value));
  return CborValue::map(std::move(m));
}

}  // namespace lending
