/*
 * Answers the page's question which of the named peers hold which files. The request is read and
 * checked on the calling thread, then handed to a detached thread that matches each description
 * against one snapshot of the online peers and asks those it finds in turn. An absent set of
 * hashes means that no usable answer came, while an empty set means the peer reported none, and
 * that difference is kept from the frame reader through to the page.
 */
#include "transfer/held_by.hpp"

#include <system_error>
#include <thread>

#include "base/hex.hpp"
#include "sorv-app-base/page_method.hpp"
#include "sorv-app-base/rpc_codes.hpp"
#include "sorv-sdk/client_error.hpp"
#include "sorv-sdk/rpc.hpp"
#include "transfer/serve.hpp"

namespace transfer {

namespace {

constexpr const char* kNotArray = "args must be array";
constexpr const char* kShape = "expected [hashes, peers]";
// The serving peer's answer when it could use none of the hashes.
constexpr int64_t kFileMetaNotFound = 13;

// The first entry of `key` that holds bytes.
const base::Bytes* first_bytes(const CborValue::Map& m, std::string_view key) {
  for (const auto& [k, v] : m) {
    const auto* name = k.as_text();
    if (!name || *name != key) continue;
    if (const auto* b = v.as_bytes()) return b;
  }
  return nullptr;
}

// The pointers lead into the request's value, but the description copies the bytes, so it can
// outlive the request on the detached thread.
std::optional<PeerDescription> read_description(const CborValue& v) {
  const auto* m = v.as_map();
  if (!m) return std::nullopt;
  const base::Bytes* uid = first_bytes(*m, "uid");
  const base::Bytes* hid = first_bytes(*m, "hid");
  const base::Bytes* sid = first_bytes(*m, "sid");
  if (!uid || !hid || !sid) return std::nullopt;
  return PeerDescription{*uid, *hid, *sid};
}

CborValue holder_entry(const PeerDescription& d, bool online, const std::optional<std::set<std::string>>& held) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("uid"), CborValue::bytes(d.uid));
  m.emplace_back(CborValue::text("hid"), CborValue::bytes(d.hid));
  m.emplace_back(CborValue::text("sid"), CborValue::bytes(d.sid));
  m.emplace_back(CborValue::text("online"), CborValue::boolean(online));
  // Without a set the key is left out; an empty set is written as an empty array, so the page can
  // tell silence from a peer that holds nothing.
  if (held) {
    CborValue::Array texts;
    for (const auto& h : *held) texts.push_back(CborValue::text(h));
    m.emplace_back(CborValue::text("held"), CborValue::array(std::move(texts)));
  }
  return CborValue::map(std::move(m));
}

// The first entry of `key`, whatever it holds.
const CborValue* first_entry(const CborValue::Map& m, std::string_view key) {
  for (const auto& [k, v] : m)
    if (const auto* name = k.as_text(); name && *name == key) return &v;
  return nullptr;
}

}  // namespace

base::Result<HeldByArgs> read_held_by_args(const CborValue& args) {
  const auto* list = args.as_array();
  if (!list) return rpc::error(rpc::Code::Malformed, kNotArray);
  // Elements past the second are ignored, so a longer argument list is still accepted.
  if (list->size() < 2 || !(*list)[0].as_array() || !(*list)[1].as_array())
    return rpc::error(rpc::Code::Malformed, kShape);
  HeldByArgs out;
  for (const auto& h : *(*list)[0].as_array()) {
    // Bytes AB 01 become "ab01"; a text keeps its case.
    if (const auto* b = h.as_bytes()) out.hashes.push_back(base::to_hex(*b));
    else if (const auto* t = h.as_text()) out.hashes.push_back(*t);
  }
  for (const auto& p : *(*list)[1].as_array())
    if (auto d = read_description(p)) out.peers.push_back(std::move(*d));
  return out;
}

std::optional<std::set<std::string>> read_file_meta_answer(const sdk::ReplyItem& first) {
  switch (first.kind) {
    case sdk::ReplyItem::Kind::Ack: return std::nullopt;
    case sdk::ReplyItem::Kind::Failed:
      // This error is a real answer, so it gives an empty set instead of none.
      if (first.error && first.error->kind == sdk::ClientError::Kind::Rpc && first.error->code == kFileMetaNotFound)
        return std::set<std::string>{};
      return std::nullopt;
    case sdk::ReplyItem::Kind::Sig: break;
  }
  const auto* entries = first.data.as_array();
  if (!entries) return std::nullopt;
  std::set<std::string> held;
  for (const auto& e : *entries) {
    const auto* m = e.as_map();
    if (!m || m->empty()) continue;
    // Unlike first_bytes, the first entry decides whatever its kind: if it is not a boolean, a
    // later "contentAvailable" that is true does not count.
    const CborValue* available = first_entry(*m, "contentAvailable");
    const bool* yes = available ? available->as_bool() : nullptr;
    if (!yes || !*yes) continue;
    const CborValue* hash = first_entry(*m, "hash");
    if (const auto* text = hash ? hash->as_text() : nullptr) held.insert(*text);
  }
  return held;
}

std::optional<std::set<std::string>> fetch_file_meta(const sdk::RpcClient& client,
                                                     const std::vector<std::string>& hashes,
                                                     const TransferService::NextItem& next) {
  CborValue::Array texts;
  for (const auto& h : hashes) texts.push_back(CborValue::text(h));
  // The outer array is the argument list and the inner one its single argument, the list of
  // hashes.
  auto opened = sdk::rpc_stream_request(client, kFileMetaMethod, CborValue::array({CborValue::array(std::move(texts))}));
  if (!opened.ok()) return std::nullopt;
  sdk::RpcStream stream = std::move(opened).value();
  // A test running whole systems on a busy machine stretches every request
  // deadline (sdk::request_timeout); the peer's first answer gets the same.
  const auto wait = kFileMetaWait * (sdk::request_timeout() / std::chrono::nanoseconds(sdk::kRequestTimeout));
  auto first = next ? next(stream, wait) : stream.next_timeout(wait);
  if (first.status != sdk::RpcStream::Next::Status::Item || !first.item) return std::nullopt;
  // The rest of the stream is not waited for: dropping it ends the request.
  return read_file_meta_answer(*first.item);
}

// Runs through the peers in sequence and replies once at the end, so the waits add up: three
// silent peers take about 6 s with the unscaled wait. Without a service every peer counts as
// offline.
void held_by_thread(std::shared_ptr<TransferService> service, HeldByArgs args, sdk::Reply reply) {
  // Taken once, so a peer that connects while others are being asked is still reported offline.
  // The list does not change afterwards, which keeps the `found` pointers into it valid.
  const std::vector<OnlinePeer> online = service ? service->online_peers() : std::vector<OnlinePeer>{};
  const TransferService::NextItem next = service ? service->next_item() : TransferService::NextItem{};
  CborValue::Array entries;
  for (const auto& d : args.peers) {
    const OnlinePeer* found = nullptr;
    for (const auto& p : online)
      if (p.first.ruid == d.uid && p.first.rhid == d.hid && p.first.rsid == d.sid) {
        found = &p;
        break;
      }
    std::optional<std::set<std::string>> held;
    // An offline peer is not asked, and its entry therefore carries no "held".
    if (found) held = fetch_file_meta(found->second, args.hashes, next);
    entries.push_back(holder_entry(d, found != nullptr, held));
  }
  std::move(reply).ack(CborValue::array(std::move(entries)));
}

// Bad arguments are answered right here, before a thread is started.
void held_by(const std::shared_ptr<TransferService>& service, const sdk::MethodCall& call, sdk::Reply reply) {
  auto args = read_held_by_args(call.args);
  if (!args.ok()) {
    page::answer(std::move(reply), std::move(args).error());
    return;
  }
  try {
    // The reply is captured by copy because the handler below needs its own if the thread cannot
    // start. The service is held by shared pointer, as the detached thread may outlast the
    // caller's reference. The lambda is mutable so that its captures can be moved on.
    std::thread([service, args = std::move(args).value(), reply]() mutable {
      held_by_thread(std::move(service), std::move(args), std::move(reply));
    }).detach();
  } catch (const std::system_error& e) {
    // The request still gets its answer when no thread can be had.
    page::answer(std::move(reply), base::err(std::string("files.heldBy: ") + e.what()));
  }
}

}  // namespace transfer
