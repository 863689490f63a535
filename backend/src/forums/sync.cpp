#include "forums/sync.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "document-store/visible.hpp"
#include "forums/reads.hpp"
#include "forums/statements/fields.hpp"
#include "forums/statements/loading.hpp"
#include "sorv-sync/inject.hpp"
#include "sorv-sync/protocol_decode.hpp"
#include "sorv-sync/tree_pull.hpp"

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

// The types whose records a forum serves, in the order equal receipt
// times keep.
const std::vector<std::string>& served_types() {
  static const std::vector<std::string> types{"forumPost", "forumComment", "forumStatement"};
  return types;
}
constexpr size_t kPostType = 0, kCommentType = 1;

// Log rows a page reads at least at a time, however few it needs; and the
// most a first read asks for when the limit does not say.
constexpr size_t kFirstForumRead = 64;
constexpr uint64_t kMostFirstWanted = 512;
// Longer reply chains are not followed; nothing written here makes one.
constexpr size_t kMostReplySteps = 10000;

// Which documents of the forum the host shows, decided one document at a
// time from the stored documents it links to: a post of the forum under
// the follow's licence whose cross-post target is no stored document of
// another type; a comment of the same forum and licence on such a post
// whose replies lead, on the same post, to a comment without a parent (or
// round to one already met); a statement of the forum about a person or
// about such a post or comment.
class Selection {
 public:
  Selection(const store::Store& store, const ForumKey& key, const base::Id32& license)
      : store_(store), key_(key), license_(license) {}

  store::StoreResult<bool> shown(const base::Id32& hash, const store::Document& doc, size_t type_index) {
    if (type_index == kPostType) return post_shown(hash, &doc);
    if (type_index == kCommentType) return comment_shown(hash, &doc);
    const statements::StatementFields fields = statements::statement_fields(hash, doc.value());
    if (!fields.forum || *fields.forum != key_ || !fields.subject) return false;
    if (fields.subject_type == "identity") return true;
    if (fields.subject_type == "forumPost") return post_shown(*fields.subject, nullptr);
    if (fields.subject_type == "forumComment") return comment_shown(*fields.subject, nullptr);
    return false;
  }

 private:
  using Memo = std::unordered_map<base::Id32, bool, KeyedIdHash>;

  // The stored document `hash` when it is of `type`; none otherwise.
  store::StoreResult<std::optional<store::Document>> stored_of(const base::Id32& hash, std::string_view type) {
    auto got = store_.get(hash);
    if (!got.ok()) return std::move(got).error();
    if (!*got || (*got)->doc_type() != type) return std::optional<store::Document>();
    return got;
  }
  bool in_forum(const ItemLinks& l) const { return l.forum == key_ && l.license == license_; }

  store::StoreResult<bool> post_shown(const base::Id32& hash, const store::Document* known) {
    if (auto it = posts_.find(hash); it != posts_.end()) return it->second;
    std::optional<store::Document> read;
    if (!known) {
      auto got = stored_of(hash, "forumPost");
      if (!got.ok()) return std::move(got).error();
      read = std::move(got).value();
      known = read ? &*read : nullptr;
    }
    bool shown = false;
    if (known) {
      const ItemLinks l = item_links(hash, ItemKind::Post, known->value());
      shown = in_forum(l) && !(l.cross_of && cross_target_invalid(*l.cross_of));
    }
    posts_.emplace(hash, shown);
    return shown;
  }

  // A target that cannot be read counts as valid, as one not stored does.
  bool cross_target_invalid(const base::Id32& target) {
    auto doc = store_.get(target);
    if (!doc.ok() || !*doc) return false;
    return (*doc)->doc_type() != "forumPost";
  }

  // A comment of the forum and licence on a shown post, its own replies
  // aside.
  store::StoreResult<std::optional<ItemLinks>> comment_links(const base::Id32& hash, const store::Document* known) {
    std::optional<store::Document> read;
    if (!known) {
      auto got = stored_of(hash, "forumComment");
      if (!got.ok()) return std::move(got).error();
      read = std::move(got).value();
      if (!read) return std::optional<ItemLinks>();
      known = &*read;
    }
    ItemLinks l = item_links(hash, ItemKind::Comment, known->value());
    if (!in_forum(l) || !l.post) return std::optional<ItemLinks>();
    auto post = post_shown(*l.post, nullptr);
    if (!post.ok()) return std::move(post).error();
    if (!*post) return std::optional<ItemLinks>();
    return std::optional<ItemLinks>(std::move(l));
  }

  store::StoreResult<bool> comment_shown(const base::Id32& hash, const store::Document* known) {
    if (auto it = comments_.find(hash); it != comments_.end()) return it->second.has_value();
    // Up the replies until a comment decided before, one without a parent,
    // a broken link, or one met on this walk (a ring stands as a whole).
    std::vector<std::pair<base::Id32, base::Id32>> walked;  // comment, post
    HashSet on_walk;
    bool shown = false;
    base::Id32 at = hash;
    for (size_t step = 0; step <= kMostReplySteps; ++step) {
      const std::optional<base::Id32> on_post =
          walked.empty() ? std::nullopt : std::optional<base::Id32>(walked.back().second);
      if (auto it = comments_.find(at); it != comments_.end()) {
        shown = it->second && it->second == on_post;
        break;
      }
      if (on_walk.count(at)) {
        shown = true;
        break;
      }
      auto links = comment_links(at, step == 0 ? known : nullptr);
      if (!links.ok()) return std::move(links).error();
      if (!*links || (on_post && (*links)->post != on_post)) break;
      walked.emplace_back(at, *(*links)->post);
      on_walk.insert(at);
      if (!(*links)->reply_to) {
        shown = true;
        break;
      }
      at = *(*links)->reply_to;
    }
    // The walk stands or falls with where it ended; a comment that fell on
    // its own links is remembered too.
    for (const auto& [h, post] : walked) comments_.emplace(h, shown ? std::optional<base::Id32>(post) : std::nullopt);
    if (walked.empty()) comments_.emplace(hash, std::nullopt);
    return comments_.at(hash).has_value();
  }

  const store::Store& store_;
  const ForumKey& key_;
  const base::Id32& license_;
  Memo posts_;
  // A shown comment's post; none for one not shown.
  std::unordered_map<base::Id32, std::optional<base::Id32>, KeyedIdHash> comments_;
};

struct ForumPage {
  std::vector<store::Envelope> records;
  bool complete = false;  // nothing follows the last record
};

// At least `at_least` of the records the caller is served after `since`,
// in whole receivedAt groups, unless the forum ends first: read from the
// log by forum, each document tested once for the selection and the
// caller.
// A failure is the text the caller and the log are given.
base::Expected<ForumPage, std::string> read_forum_page(const store::Store& store, const ServeRequest& request,
                                                       const base::Id32& license,
                                                       const share::VisibilityContext& given, uint64_t since,
                                                       size_t at_least) {
  ForumPage page;
  // The parents the shares refer to are read once per page.
  share::VisibilityContext ctx = given;
  if (given.fetch_parent) {
    auto fetched = std::make_shared<std::unordered_map<base::Id32, std::optional<store::Document>, KeyedIdHash>>();
    ctx.fetch_parent = [fetch = given.fetch_parent, fetched](const base::Id32& hash) -> std::optional<store::Document> {
      auto it = fetched->find(hash);
      if (it == fetched->end()) it = fetched->emplace(hash, fetch(hash)).first;
      return it->second;
    };
  }
  Selection selection(store, request.args.key, license);
  std::unordered_map<base::Id32, bool, KeyedIdHash> decided;
  auto served = [&](const store::ForumLogRow& row) -> store::StoreResult<bool> {
    const base::Id32& root = row.entry.root;
    if (auto it = decided.find(root); it != decided.end()) return it->second;
    const base::Bytes& luid = row.doc.luid;
    bool yes = luid == request.luid && share::is_visible_to(request.ruid, root, row.doc.doc, ctx);
    if (yes) {
      auto shown = selection.shown(root, row.doc.doc, row.type_index);
      if (!shown.ok()) return std::move(shown).error();
      yes = *shown;
    }
    decided.emplace(root, yes);
    return yes;
  };

  auto from = static_cast<int64_t>(since);
  // One more than needed: the read's last group may be cut, and goes.
  size_t read = std::max<size_t>(at_least + 1, kFirstForumRead);
  for (;;) {
    auto rows = store.persistence()->forum_log_after(request.args.key, served_types(), from, read);
    if (!rows.ok()) {
      // A storage failure's own words (which read failed, and why).
      const store::PersistenceError& e = rows.error();
      return e.kind == store::PersistenceError::Kind::Backend ? e.message : e.text();
    }
    const bool last_read = rows->size() < read;
    size_t usable = rows->size();
    if (!last_read) {
      const int64_t cut = rows->back().entry.received_at;
      while (usable > 0 && (*rows)[usable - 1].entry.received_at == cut) --usable;
      if (usable == 0) {
        read *= 2;  // one group larger than the read
        continue;
      }
    }
    for (size_t i = 0; i < usable; ++i) {
      const store::ForumLogRow& row = (*rows)[i];
      // Enough, and a group ends here: what follows is not looked at.
      if (i > 0 && page.records.size() >= at_least && row.entry.received_at != (*rows)[i - 1].entry.received_at)
        return page;
      auto yes = served(row);
      if (!yes.ok()) return yes.error().text();
      if (*yes) page.records.push_back(store::Envelope::from_log_entry(row.entry));
    }
    if (last_read) {
      page.complete = true;
      return page;
    }
    from = (*rows)[usable - 1].entry.received_at;
    if (page.records.size() >= at_least) return page;
  }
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
      if (k.is_text() && *k.as_text() == "limit") sorv_sync::protocol::read_limit(v, out.limit);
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

  // Only an identity sees anything; receipt times are stored signed.
  if (request.ruid.size() != 32 || args.since > static_cast<uint64_t>(INT64_MAX))
    return std::vector<store::Envelope>{};
  auto context = given ? store::StoreResult<share::VisibilityContext>(*given) : store.visibility_context(request.ruid);
  if (!context.ok()) {
    base::log_line("[forums] serve visibility: " + context.error().text());
    return SyncRefusal{rpc::wire(rpc::Code::Failed), "forum.sync: " + context.error().text()};
  }
  // One more than the limit shows where the page rule cuts; without a
  // limit the budget cuts, somewhere in the first reads.
  size_t want = args.limit ? static_cast<size_t>(std::min<uint64_t>(*args.limit, kMostFirstWanted - 1) + 1)
                           : kMostFirstWanted;
  for (;;) {
    auto page = read_forum_page(store, request, follow->license, *context, args.since, want);
    // A partial answer would let the caller's cursor pass what it never got.
    if (!page.ok()) {
      base::log_line("[forums] serve " + page.error());
      return SyncRefusal{rpc::wire(rpc::Code::Failed), "forum.sync: " + page.error()};
    }
    auto& records = page->records;
    auto n = sorv_sync::protocol::page_length(records, args.limit, page_budget);
    if (!n.ok()) {
      const std::string text = n.error().message();
      base::log_line("[forums] forum.sync from " + shown(request.ruid) + ": " + text);
      return SyncRefusal{sorv_sync::protocol::kPageTooLargeCode, text};
    }
    if (*n < records.size() || page->complete) {
      records.resize(*n);
      return std::move(records);
    }
    want = std::max(want, records.size()) * 2;
  }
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
      auto page = serve_forum_sync(*peers->store(), request, sorv_sync::protocol::kPageBudget,
                                   context ? &*context : nullptr);
      if (!page.ok()) return std::move(reply).error(page.error().code, page.error().message);
      std::move(reply).ack(sorv_sync::protocol::envelopes_to_value(*page));
    });
  });
}

// ---- The pulling side ----

std::shared_ptr<ForumPeers> ForumPeers::create(std::shared_ptr<store::Store> store,
                                               sorv_sync::ProgressStoreHandle progress, base::Runtime* runtime,
                                               ForumSyncSeams seams) {
  auto p = std::shared_ptr<ForumPeers>(new ForumPeers());
  p->store_ = std::move(store);
  p->progress_ = progress ? std::move(progress) : std::make_shared<sorv_sync::MemoryProgress>();
  p->runtime_ = runtime ? runtime : &base::Runtime::global();
  p->seams_ = std::move(seams);
  return p;
}

void ForumPeers::pass(const sorv_sync::PeerPass& pass) {
  const std::string cursor_peer = kCursorPrefix + pass.key.text();
  std::vector<ForumKey> forums;
  for (const auto& f : find_follows(*store_, pass.luid, std::nullopt))
    if (std::find(forums.begin(), forums.end(), f.forum) == forums.end()) forums.push_back(f.forum);
  for (const auto& forum : forums)
    if (!sync_forum(pass.luid, pass.caller.client(), forum, cursor_peer)) break;
  progress_->flush();
  if (seams_.pass_done) seams_.pass_done(pass.key);
}

bool ForumPeers::sync_forum(const base::Bytes& luid, const sdk::RpcClient& client, const ForumKey& forum,
                            const std::string& cursor_peer) {
  bool join_failed = false;
  sorv_sync::TreePull pull;
  pull.luid = luid;
  pull.root = forum;
  pull.peer = cursor_peer;
  pull.max_pages = kMaxForumPages;
  pull.ask = [&](uint64_t from) -> sorv_sync::PeerAnswer {
    CborValue::Map opts;
    opts.emplace_back(CborValue::text("limit"), CborValue::uinteger(kForumPageLimit));
    CborValue args = CborValue::array(
        {CborValue::bytes(base::ByteView(forum)), CborValue::uinteger(from), CborValue::map(std::move(opts))});
    if (seams_.call) return seams_.call(client, std::move(args));
    return sorv_sync::call_peer(*runtime_, client, kForumSyncMethod, std::move(args), &join_failed);
  };
  pull.take = [&](sorv_sync::protocol::ReceivedEnvelope& received, sorv_sync::CursorTracker& tracker) {
    const base::Id32 hash = received.envelope.hash;
    // The check the document pull makes too: a record whose data is not
    // what its stated hash says never reaches the store.
    auto checked = sorv_sync::check_received(std::move(received.envelope));
    if (!checked.ok()) {
      base::log_line("[forums] " + checked.error());
      tracker.fail();
      return sorv_sync::Taken::Next;
    }
    auto outcome = seams_.inject ? seams_.inject(*checked, base::ByteView(luid))
                                 : [&]() -> base::Expected<store::InjectOutcome, std::string> {
                                     auto r = store_->inject(*checked, luid);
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
    return sorv_sync::Taken::Next;
  };
  const sorv_sync::WalkEnd end = sorv_sync::pull_tree(*progress_, store_, std::move(pull));
  if (end.failed_call && join_failed) {
    // "join: " and the runtime's text.
    base::log_line(std::string("[forums] ") + kForumSyncMethod + " " + end.failed_call->text);
    return false;
  }
  if (end.failed_call) {
    base::log_line(std::string("[forums] ") + kForumSyncMethod + " " + shown(base::ByteView(forum)) +
                   " failed: " + end.failed_call->text);
    // A group too large for one answer costs this forum only.
    return end.failed_call->code == sorv_sync::protocol::kPageTooLargeCode;
  }
  if (end.unreadable) base::log_line(std::string("[forums] ") + kForumSyncMethod + " decode: " + *end.unreadable);
  if (end.page_lost) base::log_line("[forums] inject failed: " + *end.page_lost);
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
