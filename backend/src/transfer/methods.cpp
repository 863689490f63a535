/*
 * Connects the page's transfer and peer methods to the RPC server. Registration goes by name, and
 * each handler captures what it needs from the dependencies, so it does not refer back to the
 * struct. Argument kinds turn the CBOR values into hashes and priorities before a handler runs, so
 * handlers see only converted values. With no transfer service, the listing methods answer with an
 * empty collection, while those that change transfers are refused.
 */
#include "transfer/methods.hpp"

#include "base/hex.hpp"
#include "identities/identities.hpp"
#include "sorv-app-base/page_method.hpp"
#include "transfer/held_by.hpp"

namespace transfer {

namespace {

constexpr const char* kAddShape = "expected [hash|hashes, priority?]";
constexpr const char* kHashShape = "expected [hash: bytes|hex]";

// Handlers added with this run on the thread that delivers the request, so they must not wait for
// a peer; files.heldBy is registered differently for that reason.
const page::How kInline{page::Run::Inline, {}};

// Bytes as their lower-case hex, a text as it is.
std::optional<std::string> hash_text(const CborValue& v) {
  if (const auto* b = v.as_bytes()) return base::to_hex(*b);
  if (const auto* t = v.as_text()) return *t;
  return std::nullopt;
}

// Takes a single hash or an array of them, and both reach the handler as a list. An empty array is
// valid and gives an empty list.
page::Custom<std::vector<std::string>> hashes_kind() {
  return {[](const CborValue* v, size_t index, const page::Wording& w) -> base::Result<std::vector<std::string>> {
    if (!v) return w.missing(index);
    if (auto one = hash_text(*v)) return std::vector<std::string>{*one};
    const auto* list = v->as_array();
    if (!list) return w.wrong_kind(index, *v, "hash");
    std::vector<std::string> out;
    for (const auto& item : *list) {
      auto h = hash_text(item);
      // One unusable entry refuses the whole call, so no part of the list is queued.
      if (!h) return rpc::error(rpc::Code::Malformed, "hash entries must be bytes|hex");
      out.push_back(std::move(*h));
    }
    return out;
  }};
}

// The low 64 bits of an integer as a signed number; 0 for anything else.
page::Custom<int64_t> priority_kind() {
  return {[](const CborValue* v, size_t, const page::Wording&) -> base::Result<int64_t> {
    // A missing argument arrives as a null pointer and also means priority 0, which makes the
    // argument optional.
    const auto* i = v ? v->as_integer() : nullptr;
    if (!i) return int64_t{0};
    // The value of a negative integer is -1 - arg, which in two's complement is ~arg: -5 has arg
    // 4, and ~4 is -5. Integers outside the signed range wrap, so 2^64 - 1 becomes -1.
    return static_cast<int64_t>(i->negative ? ~i->arg : i->arg);
  }};
}

// The single-hash counterpart of hashes_kind: an array is refused here as the wrong kind.
page::Custom<std::string> hash_kind() {
  return {[](const CborValue* v, size_t index, const page::Wording& w) -> base::Result<std::string> {
    if (!v) return w.missing(index);
    if (auto h = hash_text(*v)) return *h;
    return w.wrong_kind(index, *v, "hash");
  }};
}

CborValue list_entry(const std::string& hash, const TransferStatus& s) {
  CborValue::Map m;
  m.emplace_back(CborValue::text("hash"), CborValue::text(hash));
  m.emplace_back(CborValue::text("status"), CborValue::text(std::string(state_text(s.status))));
  m.emplace_back(CborValue::text("progress"), CborValue::floating(s.progress));
  m.emplace_back(CborValue::text("priority"), CborValue::integer(s.priority));
  m.emplace_back(CborValue::text("retryCount"), CborValue::uinteger(s.retry_count));
  m.emplace_back(CborValue::text("bytesTransferred"), CborValue::uinteger(s.bytes_transferred));
  // Null means that no size was recorded. That differs from 0, which download_from_peer stores
  // when the peer announced no usable size.
  m.emplace_back(CborValue::text("totalBytes"), s.total_bytes ? CborValue::uinteger(*s.total_bytes) : CborValue::null());
  return CborValue::map(std::move(m));
}

page::Answer no_service() { return rpc::error(rpc::Code::Conflict, "transfer service not started"); }

void add_transfer_add(sdk::RpcServer& server, const MethodDeps& d) {
  page::add(
      server, "transfer.add", page::shape(page::Wording::shaped(kAddShape), hashes_kind(), priority_kind()),
      [service = d.service](const std::vector<std::string>& hashes, int64_t priority) -> page::Answer {
        if (!service) return no_service();
        // All hashes of one call share the priority. The answer is true once they were handed over
        // and says nothing about whether a download succeeds.
        for (const auto& h : hashes) service->enqueue(h, priority);
        return CborValue::boolean(true);
      },
      kInline);
}

// Registered as streaming so that the reply can be kept after the handler returns. A missing
// service is passed on as it is, since held_by_thread then reports every peer as offline.
void add_held_by(sdk::RpcServer& server, const MethodDeps& d) {
  // Answered from a thread of the request's own, once the peers answered.
  page::add_streaming(server, "files.heldBy", [service = d.service](sdk::MethodCall call, sdk::Reply reply) {
    held_by(service, call, std::move(reply));
  });
}

void add_peer_self(sdk::RpcServer& server, const MethodDeps& d) {
  // Answered on the delivering thread, as the core link allows.
  page::add(server, "peer.self", [services = d.services] { return identities::peer_self(services); }, kInline);
}

void add_peers_online(sdk::RpcServer& server, const MethodDeps& d) {
  page::add(
      server, "peers.online",
      [service = d.service]() -> page::Answer {
        CborValue::Array out;
        // No service means an empty list rather than an error, so the page can ask before
        // transfers are running.
        if (service)
          for (const auto& [peer, client] : service->online_peers()) out.push_back(peer_to_value(peer, true).front());
        return CborValue::array(std::move(out));
      },
      kInline);
}

// The answer is a map keyed by hash, and list_entry repeats the hash inside each value, so an
// entry can be used without its key.
void add_transfer_list(sdk::RpcServer& server, const MethodDeps& d) {
  page::add(
      server, "transfer.list",
      [service = d.service]() -> page::Answer {
        CborValue::Map out;
        if (service)
          for (const auto& [hash, s] : service->status_snapshot())
            out.emplace_back(CborValue::text(hash), list_entry(hash, s));
        return CborValue::map(std::move(out));
      },
      kInline);
}

// The member function is a template argument, so retry and cancel share one handler body and
// differ only in the call. Any function used here must return false when it has no download to act
// on, because that becomes the NotFound answer.
template <bool (TransferService::*Act)(const std::string&)>
void add_by_hash(sdk::RpcServer& server, const std::string& name, const MethodDeps& d) {
  page::add(
      server, name, page::shape(page::Wording::shaped(kHashShape), hash_kind()),
      [service = d.service](const std::string& hash) -> page::Answer {
        if (!service) return no_service();
        // A shared pointer has no ->* operator, so it is dereferenced before the member pointer is
        // applied.
        if (!((*service).*Act)(hash)) return rpc::error(rpc::Code::NotFound, "no such download");
        return CborValue::boolean(true);
      },
      kInline);
}

}  // namespace

// Only listed names get a handler, and an unknown name is passed over without an error. A new
// method needs its own line here besides its add function.
void register_methods(sdk::RpcServer& server, const MethodDeps& deps, const std::vector<std::string_view>& names) {
  for (auto name : names) {
    if (name == "transfer.add") add_transfer_add(server, deps);
    if (name == "files.heldBy") add_held_by(server, deps);
    if (name == "peer.self") add_peer_self(server, deps);
    if (name == "peers.online") add_peers_online(server, deps);
    if (name == "transfer.list") add_transfer_list(server, deps);
    if (name == "transfer.retry") add_by_hash<&TransferService::retry>(server, "transfer.retry", deps);
    if (name == "transfer.cancel") add_by_hash<&TransferService::cancel>(server, "transfer.cancel", deps);
  }
}

}  // namespace transfer
