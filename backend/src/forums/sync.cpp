#include "forums/sync.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "forums/reads.hpp"
#include "forums/statements/fields.hpp"
#include "forums/statements/loading.hpp"
#include "sorv-sdk/core_link.hpp"
#include "sorv-sync/protocol_decode.hpp"

namespace forums {

namespace {

using cbor::CborValue;

constexpr const char* kUnknownPeer = "unknown peer";
constexpr const char* kExpectedArray = "expected [forumKey, since]";
constexpr const char* kExpectedKey = "expected [forumKey: 32 bytes, since]";
constexpr const char* kCursorPrefix = "forum:";
constexpr size_t kDigitsShown = 12;

std::string shown(base::ByteView id) { return base::to_hex(id).substr(0, kDigitsShown); }

const CborValue* element(const CborValue::Array& items, size_t i) { return i < items.size() ? &items[i] : nullptr; }

struct Gathered {
  std::vector<store::Envelope> records;
  // The first store failure met; the records are then not the whole answer.
  std::optional<std::string> failure;
};

// The roots a request serves, in order: the kept posts and comments, then
// the statements about them or about people.
std::vector<base::Id32> roots_to_serve(const store::Store& store, const ForumKey& key, const base::Id32& license,
                                       Gathered& out) {
  auto failed = [&out](const std::string& line, const std::string& error) {
    base::log_line(line + error);
    if (!out.failure) out.failure = error;
  };
  std::vector<ItemLinks> links;
  struct Kind {
    const char* type;
    ItemKind kind;
  };
  for (const Kind k : {Kind{"forumPost", ItemKind::Post}, Kind{"forumComment", ItemKind::Comment}}) {
    store::Filter filter = store::Filter::eq({}, "_type", CborValue::text(k.type));
    filter = store::Filter::eq(std::move(filter), "forum", CborValue::bytes(base::ByteView(key)));
    auto rows = store.query(filter);
    if (!rows.ok()) {
      failed(std::string("[forums] serve ") + k.type + ": ", rows.error().text());
      continue;
    }
    for (const auto& [hash, stored] : *rows) links.push_back(item_links(hash, k.kind, stored.doc.value()));
  }
  const HashSet keep = select_consistent_items(key, license, links, invalid_cross_targets(links, store));

  std::vector<base::Id32> roots;
  for (const auto& l : links)
    if (keep.count(l.hash)) roots.push_back(l.hash);

  const statements::SubjectIndex index = statements::subject_index(links, keep);
  store::Filter filter = store::Filter::eq({}, "_type", CborValue::text("forumStatement"));
  filter = store::Filter::eq(std::move(filter), "forum", CborValue::bytes(base::ByteView(key)));
  auto rows = store.query(filter);
  if (!rows.ok()) {
    failed("[forums] serve statements: ", rows.error().text());
  } else {
    for (const auto& [hash, stored] : *rows)
      if (statements::subject_in_forum(statements::statement_fields(hash, stored.doc.value()), key, index))
        roots.push_back(hash);
  }
  return roots;
}

}  // namespace

// ---- The request ----

base::Expected<SyncArgs, SyncRefusal> read_sync_args(const CborValue& args) {
  const auto* items = args.as_array();
  if (!items) return SyncRefusal{rpc::wire(rpc::Code::Malformed), kExpectedArray};
  const CborValue* key = element(*items, 0);
  if (!key || !key->is_bytes() || key->as_bytes()->size() != 32) return SyncRefusal{rpc::wire(rpc::Code::Malformed), kExpectedKey};
  SyncArgs out;
  std::copy(key->as_bytes()->begin(), key->as_bytes()->end(), out.key.begin());
  if (const CborValue* since = element(*items, 1); since && since->is_integer() && !since->as_integer()->negative)
    out.since = since->as_integer()->arg;
  if (const CborValue* opts = element(*items, 2); opts && opts->is_map()) {
    for (const auto& [k, v] : *opts->as_map())
      if (k.is_text() && *k.as_text() == "limit") sdk::sync_protocol::read_limit(v, out.limit);
  }
  return out;
}

base::Expected<std::vector<store::Envelope>, SyncRefusal> serve_forum_sync(const store::Store& store,
                                                                           const ServeRequest& request,
                                                                           size_t page_budget,
                                                                           const share::VisibilityContext* given) {
  const SyncArgs& args = request.args;
  auto follow = find_follow(store, request.luid, args.key);
  if (!follow) return std::vector<store::Envelope>{};

  Gathered gathered;
  const std::vector<base::Id32> roots = roots_to_serve(store, args.key, follow->license, gathered);

  // Only an identity sees anything; its context serves every root.
  if (request.ruid.size() != 32) return std::vector<store::Envelope>{};
  auto context = given ? store::StoreResult<share::VisibilityContext>(*given) : store.visibility_context(request.ruid);
  if (!context.ok()) {
    base::log_line("[forums] serve visibility: " + context.error().text());
    return SyncRefusal{rpc::wire(rpc::Code::Failed), "forum.sync: " + context.error().text()};
  }
  std::unordered_set<base::Id32, KeyedIdHash> seen;
  for (const auto& root : roots) {
    auto entries = store.query_visible(root, request.ruid, *context, args.since, std::nullopt,
                                       base::ByteView(request.luid), std::nullopt);
    if (!entries.ok()) {
      base::log_line("[forums] changes for " + shown(root) + ": " + entries.error().text());
      if (!gathered.failure) gathered.failure = entries.error().text();
      continue;
    }
    for (const auto& e : *entries)
      if (seen.insert(e.hash).second) gathered.records.push_back(store::Envelope::from_log_entry(e));
  }
  // A partial answer would let the caller's cursor pass what it never got.
  if (gathered.failure) return SyncRefusal{rpc::wire(rpc::Code::Failed), "forum.sync: " + *gathered.failure};

  auto& records = gathered.records;
  std::stable_sort(records.begin(), records.end(),
                   [](const store::Envelope& a, const store::Envelope& b) { return a.received_at < b.received_at; });
  auto n = sdk::sync_protocol::page_length(records, args.limit, page_budget);
  if (!n.ok()) {
    const std::string text = n.error().message();
    base::log_line("[forums] forum.sync from " + shown(request.ruid) + ": " + text);
    return SyncRefusal{sdk::sync_protocol::kPageTooLargeCode, text};
  }
  records.resize(*n);
  return std::move(records);
}

void register_sync_method(sdk::RpcServer& server, SessionPeerLookup lookup, std::shared_ptr<ForumPeers> peers) {
  server.register_method(kForumSyncMethod, [lookup = std::move(lookup), peers = std::move(peers)](
                                               sdk::MethodCall call, sdk::Reply reply) {
    auto peer = lookup ? lookup(call.session) : std::nullopt;
    if (!peer) return std::move(reply).error(rpc::wire(rpc::Code::Unauthorized), kUnknownPeer);
    auto args = read_sync_args(call.args);
    if (!args.ok()) return std::move(reply).error(args.error().code, args.error().message);
    ServeRequest request{peer->luid, peer->ruid, *args};
    (void)peers->runtime().spawn([peers, session = call.session, request = std::move(request),
                                  reply = std::move(reply)]() mutable {
      std::optional<share::VisibilityContext> context;
      if (request.ruid.size() == 32) {
        auto kept = peers->principals().context(*peers->store(), session, request.ruid);
        if (!kept.ok()) {
          base::log_line("[forums] serve visibility: " + kept.error().text());
          return std::move(reply).error(rpc::wire(rpc::Code::Failed), "forum.sync: " + kept.error().text());
        }
        context = std::move(kept).value();
      }
      auto page = serve_forum_sync(*peers->store(), request, sdk::sync_protocol::kPageBudget,
                                   context ? &*context : nullptr);
      if (!page.ok()) return std::move(reply).error(page.error().code, page.error().message);
      std::move(reply).ack(sdk::sync_protocol::envelopes_to_value(*page));
    });
  });
}

// ---- The pulling side ----

std::shared_ptr<ForumPeers> ForumPeers::create(std::shared_ptr<store::Store> store,
                                               sdk::sync::ProgressStoreHandle progress, base::Runtime* runtime,
                                               ForumSyncSeams seams) {
  auto p = std::shared_ptr<ForumPeers>(new ForumPeers());
  p->store_ = std::move(store);
  p->progress_ = progress ? std::move(progress) : std::make_shared<sdk::sync::MemoryProgress>();
  p->runtime_ = runtime ? runtime : &base::Runtime::global();
  p->seams_ = std::move(seams);
  return p;
}

void ForumPeers::watch_peer_signals(const sdk::Peer& peer, const sdk::RpcClient& client) {
  const std::string key = sdk::peer_key(peer);
  {
    std::lock_guard lk(lock_);
    table_.insert_or_assign(key, WatchedPeer{peer, client, false, false});
  }
  try {
    std::thread([self = shared_from_this(), key, client] {
      pthread_setname_np(pthread_self(), "forum-peer-sign");  // the kernel keeps 15 characters
      sdk::peer_signals_loop(key, client, [&self](const std::string& k) { self->spawn_sync(k); });
    }).detach();
  } catch (const std::system_error&) {
    // Without the watcher the peer is still synced on the other triggers.
  }
  spawn_sync(key);
}

void ForumPeers::unwatch_peer_signals(const sdk::Peer& peer) {
  std::lock_guard lk(lock_);
  table_.erase(sdk::peer_key(peer));
}

void ForumPeers::spawn_sync(const std::string& peer_key) {
  {
    std::lock_guard lk(lock_);
    auto it = table_.find(peer_key);
    if (it == table_.end()) return;
    if (it->second.running) {
      it->second.pending = true;
      return;
    }
    it->second.running = true;
    it->second.pending = false;
  }
  (void)runtime_->spawn([self = shared_from_this(), key = peer_key] { self->sync_task(key); });
}

void ForumPeers::on_trigger_sync(base::ByteView uid) {
  std::vector<std::string> keys;
  {
    std::lock_guard lk(lock_);
    for (const auto& [key, entry] : table_)
      if (std::equal(uid.begin(), uid.end(), entry.peer.luid.begin(), entry.peer.luid.end())) keys.push_back(key);
  }
  for (const auto& key : keys) spawn_sync(key);
}

std::optional<std::pair<bool, bool>> ForumPeers::flags(const std::string& peer_key) const {
  std::lock_guard lk(lock_);
  auto it = table_.find(peer_key);
  if (it == table_.end()) return std::nullopt;
  return std::make_pair(it->second.running, it->second.pending);
}

void ForumPeers::sync_task(const std::string& peer_key) {
  for (;;) {
    sync_with_peer(peer_key);
    if (seams_.pass_done) seams_.pass_done(peer_key);
    std::lock_guard lk(lock_);
    auto it = table_.find(peer_key);
    if (it == table_.end()) return;
    if (it->second.pending) {
      it->second.pending = false;
      continue;
    }
    it->second.running = false;
    return;
  }
}

void ForumPeers::sync_with_peer(const std::string& peer_key) {
  base::Bytes luid;
  std::optional<sdk::RpcClient> client;
  {
    std::lock_guard lk(lock_);
    auto it = table_.find(peer_key);
    if (it == table_.end()) return;
    luid = it->second.peer.luid;
    client = it->second.client;
  }
  const std::string cursor_peer = kCursorPrefix + peer_key;
  std::vector<ForumKey> forums;
  for (const auto& f : find_follows(*store_, luid, std::nullopt))
    if (std::find(forums.begin(), forums.end(), f.forum) == forums.end()) forums.push_back(f.forum);
  for (const auto& forum : forums)
    if (!sync_forum(luid, *client, forum, cursor_peer)) break;
  progress_->flush();
}

bool ForumPeers::sync_forum(const base::Bytes& luid, const sdk::RpcClient& client, const ForumKey& forum,
                            const std::string& cursor_peer) {
  bool join_failed = false;
  sdk::sync::PageWalk walk;
  walk.max_pages = kMaxForumPages;
  walk.ask = [&](uint64_t from) -> sdk::sync::PeerAnswer {
    CborValue::Map opts;
    opts.emplace_back(CborValue::text("limit"), CborValue::uinteger(kForumPageLimit));
    CborValue args = CborValue::array(
        {CborValue::bytes(base::ByteView(forum)), CborValue::uinteger(from), CborValue::map(std::move(opts))});
    if (seams_.call) return seams_.call(client, std::move(args));
    auto joined = base::block_on(sdk::rpc_call_blocking(*runtime_, client, kForumSyncMethod, std::move(args)));
    if (!joined.ok()) {
      join_failed = true;
      return sdk::sync::CallFailure{joined.error().text, 0};
    }
    auto result = std::move(joined).value();
    if (result.ok()) return std::move(result).value();
    const sdk::ClientError& e = result.error();
    return sdk::sync::CallFailure{e.display(), e.kind == sdk::ClientError::Kind::Rpc ? e.code : 0};
  };
  walk.take = [&](sdk::sync_protocol::ReceivedEnvelope& received, sdk::sync::CursorTracker& tracker) {
    const base::Id32 hash = received.envelope.hash;
    auto outcome = seams_.inject ? seams_.inject(std::move(received.envelope), base::ByteView(luid))
                                 : [&]() -> base::Expected<store::InjectOutcome, std::string> {
                                     auto r = store_->inject(std::move(received.envelope), luid);
                                     if (!r.ok()) return r.error().text();
                                     return std::move(r).value();
                                   }();
    if (!outcome.ok()) {
      base::log_line("[forums] inject failed: " + outcome.error());
      tracker.fail();
    } else if (outcome->kind == store::InjectOutcome::Kind::Rejected) {
      base::log_line("[forums] inject rejected: " + outcome->reason);
      tracker.fail();
    } else if (outcome->kind == store::InjectOutcome::Kind::UnknownSigner) {
      // Passed over: the record comes again once its signer is known.
      base::log_line("[forums] skipped " + shown(base::ByteView(hash)) + ": unknown signer");
    }
    return sdk::sync::Taken::Next;
  };
  walk.keep = [&](uint64_t cursor) { progress_->set(luid, forum, cursor_peer, cursor); };

  const sdk::sync::WalkEnd end = sdk::sync::walk_pages(progress_->get(luid, forum, cursor_peer), walk);
  if (end.failed_call && join_failed) {
    base::log_line(std::string("[forums] ") + kForumSyncMethod + " join: " + end.failed_call->text);
    return false;
  }
  if (end.failed_call) {
    base::log_line(std::string("[forums] ") + kForumSyncMethod + " " + shown(base::ByteView(forum)) +
                   " failed: " + end.failed_call->text);
    // A group too large for one answer costs this forum only.
    return end.failed_call->code == sdk::sync_protocol::kPageTooLargeCode;
  }
  if (end.unreadable) base::log_line(std::string("[forums] ") + kForumSyncMethod + " decode: " + *end.unreadable);
  return true;
}

std::function<void(const std::string&, const CborValue::Array&)> trigger_sync_listener(
    std::shared_ptr<ForumPeers> peers) {
  return [peers = std::move(peers)](const std::string& name, const CborValue::Array& args) {
    if (name != "forum.trigger_sync" || args.empty() || !args[0].is_bytes()) return;
    peers->on_trigger_sync(base::ByteView(*args[0].as_bytes()));
  };
}

}  // namespace forums
