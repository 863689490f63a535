// Forum sync between followers of one forum: the peer method `forum.sync`
// through which a peer pulls a forum's records from this host, and the
// background pull that asks every online peer for the forums this
// instance's identities follow.
//
// Serving ("forum.sync" [forumKey: 32 bytes, since?, {limit}?]): only the
// peer that owns the request's session is served (401 "unknown peer"
// otherwise, before the arguments are looked at), on behalf of the local
// identity (`luid`) the link belongs to, and only forums that identity
// follows itself ([] otherwise). What is served is the host's consistent
// selection of the forum under its own follow's licence (the one the page
// shows): its posts and comments, the statements about them and about
// people, each root's records that the caller may see and that were stored
// after `since`, once each, by receivedAt. The answer is a page under the
// page rule of the document sync: whole receivedAt groups, at most `limit`
// records, 2 MiB; 413 when one group fits no frame. A store failure while
// gathering answers 500 "forum.sync: <error>" instead of a page that looks
// whole, so the puller keeps its cursor. A page is read from the store's
// log by forum and receipt time starting at `since`, each item's place in
// the selection decided from the documents it links to, so it costs about
// its own rows whatever the forum's size.
//
// Pulling: a pull beside the document pull (sorv_sync::AlsoPull), so the
// sync engine's peers are its peers and the engine's rule its rule: one pass
// per peer at a time, started when the peer comes online, when it pushes
// ["document.changed"], and when "forum.trigger_sync" names the link's local
// identity; requests during a pass give exactly one more.
// Each forum is pulled as sync pulls a document tree (sorv_sync::pull_tree:
// the request, the pages, the cursor and the page's store unit are sync's);
// what is asked for and what happens to each record are the forum's.
// A pass asks, per followed forum (oldest follow first), page after page
// from the cursor kept in the progress store under (luid, forum,
// "forum:" + peer key), checks each record that arrives as the document
// pull does (sorv_sync::check_received: a record whose data is not what
// its stated hash says is refused before the store sees it), injects it
// and moves the cursor after each page, never past the group of a record
// that failed or was refused. A failed call ends the pass, except a 413,
// which skips that forum only. Lines on standard error:
//   "[forums] forum.sync <12 hex> failed: <error>"
//   "[forums] forum.sync decode: <message>"
//   "[forums] envelope hash mismatch for <12 hex of the stated hash> — dropped"
//   "[forums] inject failed: <error>" / "[forums] inject rejected: <reason>"
//   "[forums] skipped <12 hex>: unknown signer"
//
// Thread safety: every function may be called from any thread. Passes run
// as tasks on the sync engine's runtime, serving requests on this one's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/expected.hpp"
#include "base/runtime.hpp"
#include "document-store/envelope.hpp"
#include "document-store/inbound.hpp"
#include "document-store/session_principals.hpp"
#include "document-store/store.hpp"
#include "forums/keys.hpp"
#include "sorv-sdk/app.hpp"
#include "sorv-sdk/peer_key.hpp"
#include "sorv-sync/progress_store.hpp"
#include "sorv-sdk/rpc.hpp"
#include "sorv-sdk/rpc_server.hpp"
#include "sorv-sync/engine.hpp"
#include "sorv-sync/page.hpp"
#include "sorv-sync/tree_pull.hpp"
#include "sorv-app-base/rpc_codes.hpp"

namespace forums {

inline constexpr const char* kForumSyncMethod = "forum.sync";
// Records asked for per page, and pages per forum and pass.
inline constexpr uint64_t kForumPageLimit = 500;
inline constexpr int kMaxForumPages = 1000;

// ---- The request ----

// An answer other than a page: {code, message}.
struct SyncRefusal {
  int64_t code = rpc::wire(rpc::Code::Malformed);
  std::string message;
  bool operator==(const SyncRefusal&) const = default;
};

// [forumKey: 32 bytes, since?, opts?]: a `since` that is no unsigned
// integer is 0; opts {limit} as for a document pull (the last integer
// decides, a negative one is no limit); anything else is ignored.
struct SyncArgs {
  ForumKey key{};
  uint64_t since = 0;
  std::optional<uint64_t> limit;
  bool operator==(const SyncArgs&) const = default;
};
base::Expected<SyncArgs, SyncRefusal> read_sync_args(const cbor::CborValue& args);

// What one request serves: for `luid` (the host's identity of the link) to
// `ruid` (the caller's identity).
struct ServeRequest {
  base::Bytes luid;
  base::Bytes ruid;
  SyncArgs args;
};

// The page one request answers, ascending by receivedAt, or the refusal
// (500 "forum.sync: …", 413 "answer too large for one frame (…)").
// `context`: the caller's, built beforehand (from its session's kept
// principals); none builds it for this request.
base::Expected<std::vector<store::Envelope>, SyncRefusal> serve_forum_sync(
    const store::Store& store, const ServeRequest& request, size_t page_budget = sorv_sync::protocol::kPageBudget,
    const share::VisibilityContext* context = nullptr);

// ---- The pulling side ----

// Test seams; each left empty does the real thing.
struct ForumSyncSeams {
  // One forum.sync request to a peer (default: a one-shot request on the
  // peer's client, run on the runtime's blocking pool and waited on).
  std::function<sorv_sync::PeerAnswer(const sdk::RpcClient& client, cbor::CborValue args)> call;
  // One received record, once it passed the check every pulled record
  // passes (default: Store::inject).
  std::function<base::Expected<store::InjectOutcome, std::string>(const store::CheckedEnvelope& envelope,
                                                                  base::ByteView luid)>
      inject;
  // After every pass, with the peer's key.
  std::function<void(const sdk::PeerKey& key)> pass_done;
};

// The shared forum sync state: the store and the progress store the cursors
// live in. Created once at start-up; the sync engine that runs its passes
// gets it through sorv_sync::SyncOptions::also_pull.
class ForumPeers : public sorv_sync::AlsoPull {
 public:
  // `runtime`: where serving runs, and the blocking pool of the passes'
  // requests (none: the process's).
  static std::shared_ptr<ForumPeers> create(std::shared_ptr<store::Store> store,
                                            sorv_sync::ProgressStoreHandle progress, base::Runtime* runtime = nullptr,
                                            ForumSyncSeams seams = {});

  const std::shared_ptr<store::Store>& store() const { return store_; }
  base::Runtime& runtime() const { return *runtime_; }
  // Each serving session's principals, kept from page to page while the
  // store makes no change that could alter them.
  store::SessionPrincipals& principals() { return principals_; }

  // Asks for a pass with every online peer whose local identity is `uid`.
  void on_trigger_sync(base::ByteView uid) const { trigger(uid); }

  // One pass with the peer, then the pass_done seam.
  void pass(const sorv_sync::PeerPass& pass) override;

 private:
  ForumPeers() = default;
  // One forum of a pass; false when the pass must end.
  bool sync_forum(const base::Bytes& luid, const sdk::RpcClient& client, const ForumKey& forum,
                  const std::string& cursor_peer);

  std::shared_ptr<store::Store> store_;
  sorv_sync::ProgressStoreHandle progress_;
  base::Runtime* runtime_ = nullptr;
  ForumSyncSeams seams_;
  store::SessionPrincipals principals_;
};

// The signal bus listener: "forum.trigger_sync" whose first argument is a
// byte string asks for a pass with that identity's peers; everything else
// is ignored.
std::function<void(const std::string&, const cbor::CborValue::Array&)> trigger_sync_listener(
    std::shared_ptr<ForumPeers> peers);

// Who owns a session of the peer-facing server; none for an unknown one.
using SessionPeerLookup = std::function<std::optional<sdk::Peer>(uint64_t session)>;

// Registers "forum.sync" on the peer-facing server; each admitted request
// is served by a task on the runtime of `peers`.
void register_sync_method(sdk::RpcServer& server, SessionPeerLookup lookup, std::shared_ptr<ForumPeers> peers);

}  // namespace forums
