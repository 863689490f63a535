/*
 * Answers a peer's document.discover, document.pull and document.find requests from the local
 * store. Each request runs as its own task: the session is resolved to a peer, the arguments are
 * read, the store selects what that peer may see, and the selection is cut to a page and sent as a
 * list of envelopes. The cut keeps entries with the same receivedAt together, so the store's
 * results must arrive sorted by it. Page sizes are computed without encoding, which ties the size
 * helpers to the code that builds the answer: a field changed in one must change in the other. A
 * reply is consumed by its ack or error, so a handler returns right after either.
 */
#include <algorithm>
#include <variant>
#include <string_view>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "document-store/store.hpp"
#include "protocol.hpp"
#include "sorv-sdk/rpc_frame.hpp"

namespace sorv_sync::protocol {

namespace {

constexpr const char* kUnknownSession = "unknown session";
constexpr const char* kArgsNotArray = "args must be array";
constexpr const char* kExpectedPull = "expected [root: 32 bytes, since?, opts?]";
constexpr const char* kExpectedFindType = "expected [type: string, uid: bytes, since?]";
constexpr const char* kExpectedFindUid = "expected [type, uid: bytes, since?]";
constexpr const char* kStoreFailure = "store failure";
constexpr const char* kDiscoverFailurePrefix = "document.discover: ";
// Entries a pull reads first when its limit does not say (or says more).
constexpr uint64_t kMostFirstWanted = 512;

// The first 8 bytes of a peer's identity in hex (all of a shorter one).
std::string short_uid(const base::Bytes& uid) {
  return base::to_hex(base::ByteView(uid).first(std::min<size_t>(uid.size(), 8)));
}

// ---- Sizes of the shortest heads ----

size_t head_size(uint64_t n) {
  // CBOR keeps a value below 24 in the first byte; larger ones follow it in 1, 2, 4 or 8 bytes. So
  // 23 takes 1 byte, 24 takes 2 and 300 takes 3.
  if (n < 24) return 1;
  if (n <= 0xff) return 2;
  if (n <= 0xffff) return 3;
  if (n <= 0xffffffffULL) return 5;
  return 9;
}
// CBOR stores a negative v as -1 - v: -1 becomes 0 and takes 1 byte, -25 becomes 24 and takes 2.
// The subtraction cannot overflow, even for the smallest int64_t.
size_t integer_size(int64_t v) { return head_size(v >= 0 ? static_cast<uint64_t>(v) : static_cast<uint64_t>(-1 - v)); }
// Serves text and byte strings alike, since both have the same head length: 32 bytes of content
// take 2 + 32 = 34.
size_t string_size(size_t length) { return head_size(length) + length; }
size_t key_size(std::string_view key) { return string_size(key.size()); }

size_t signature_size(const store::Signature& s) {
  // The leading 1 is the map head, enough because a signature has at most five entries. The keys
  // and the two optional fields must match what envelopes_to_value writes.
  size_t n = 1 + key_size("uid") + string_size(s.uid.size()) + key_size("algo") + string_size(s.algo.size()) +
             key_size("sign") + string_size(s.sign.size());
  if (s.signer_id) n += key_size("signerId") + string_size(s.signer_id->size());
  if (s.claim) n += key_size("claim") + string_size(s.claim->size());
  return n;
}

// ---- Reading arguments ----

std::optional<uint64_t> unsigned_of(const cbor::CborValue* v) {
  // A missing, non-integer or negative value gives nullopt, which the argument readers turn into
  // 0, so a malformed since selects from the start instead of refusing the call.
  if (!v || !v->is_integer() || v->as_integer()->negative) return std::nullopt;
  return v->as_integer()->arg;
}

// Null stands for an argument the peer left out. The pointer leads into `items` and is good only
// as long as that array.
const cbor::CborValue* element(const cbor::CborValue::Array& items, size_t i) { return i < items.size() ? &items[i] : nullptr; }

bool is_key(const cbor::CborValue& key, std::string_view name) { return key.is_text() && *key.as_text() == name; }

// ---- Answering ----

std::optional<sdk::Peer> caller_of(const Serving& s, uint64_t session) {
  // Without a peer table no session can be resolved, so every call is then answered as an unknown
  // session.
  if (!s.peers) return std::nullopt;
  return s.peers->find(session);
}

// Null when there is no engine or it has no store; the handlers then answer with an empty list,
// not an error.
const store::Store* store_of(const Serving& s) { return s.engine ? s.engine->store() : nullptr; }

// Keeps the order of the entries, which page_length relies on to find its groups.
std::vector<store::Envelope> envelopes_of(const std::vector<store::LogEntry>& entries) {
  std::vector<store::Envelope> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(store::Envelope::from_log_entry(e));
  return out;
}

// Cuts `envelopes` to the page an answer carries; false after answering
// 413 (with its line) when the first group fits no frame.
bool cut_to_page(const Serving& s, std::vector<store::Envelope>& envelopes, std::optional<uint64_t> limit,
                 std::string_view method, const sdk::Peer& peer, sdk::Reply& reply) {
  auto n = page_length(envelopes, limit, s.page_budget);
  if (!n.ok()) {
    const std::string text = n.error().message();
    base::log_line("[sync] " + std::string(method) + " from " + short_uid(peer.ruid) + ": " + text);
    // This uses up the reply, so a caller that gets false must return without touching it again.
    std::move(reply).error(kPageTooLargeCode, text);
    return false;
  }
  envelopes.resize(*n);
  return true;
}

// Answers 500 for a selection the store could not make, so the peer does
// not take an empty page for the end of the tree; what failed stays in the
// local log.
void refuse_store_failure(std::string_view method, const sdk::Peer& peer, const store::StoreError& error, sdk::Reply& reply) {
  base::log_line("[sync] " + std::string(method) + " from " + short_uid(peer.ruid) + ": " + error.text());
  std::move(reply).error(sdk::rpc_code::kFailed, kStoreFailure);
}

}  // namespace

// ---- The page of a pull ----

base::Expected<std::vector<store::Envelope>, PullPageFailure> select_pull_page(const store::Store& store,
                                                                              const PullArgs& args, const sdk::Peer& peer,
                                                                              size_t budget) {
  // What query_visible would refuse to select, before any context is made.
  if (peer.ruid.size() != 32 || args.since > static_cast<uint64_t>(INT64_MAX)) return std::vector<store::Envelope>{};
  // For callers that bring no visibility context: one is made here and used for all reads of the
  // page.
  auto ctx = store.visibility_context(peer.ruid);
  if (!ctx.ok()) return PullPageFailure(std::move(ctx).error());
  return select_pull_page(store, *ctx, args, peer, budget);
}

// Reads ever larger batches until the page's end is certain. Either the page rule cuts before the
// end of a batch, or the store says that nothing follows it.
base::Expected<std::vector<store::Envelope>, PullPageFailure> select_pull_page(const store::Store& store,
                                                                              const share::VisibilityContext& ctx,
                                                                              const PullArgs& args, const sdk::Peer& peer,
                                                                              size_t budget) {
  // Checked here as well because handle_pull calls this overload directly with the peer's since,
  // which can be any unsigned 64-bit number.
  if (peer.ruid.size() != 32 || args.since > static_cast<uint64_t>(INT64_MAX)) return std::vector<store::Envelope>{};
  std::optional<std::string_view> type;
  if (args.type) type = *args.type;
  // One more than the limit shows where the page rule cuts; without a
  // limit the budget cuts, somewhere in the first reads.
  size_t want = args.limit ? static_cast<size_t>(std::min<uint64_t>(*args.limit, kMostFirstWanted - 1) + 1)
                           : kMostFirstWanted;
  // A limit of 100 reads 101 entries first, and a limit of 512 or more reads 512. Taking the
  // minimum before adding one keeps the largest possible limit from wrapping to 0.
  for (;;) {
    // Every round starts again at args.since, so a larger batch replaces the previous one and
    // nothing has to be joined.
    auto page = store.query_visible_page(args.root, peer.ruid, ctx, args.since, want, base::ByteView(peer.luid), type);
    if (!page.ok()) return PullPageFailure(std::move(page).error());
    std::vector<store::Envelope> envelopes = envelopes_of(page->entries);
    auto n = page_length(envelopes, args.limit, budget);
    // Final even if the batch ended inside the group: further entries could only make it larger.
    if (!n.ok()) return PullPageFailure(n.error());
    // A page that uses up an incomplete batch may end in the middle of a group. With limit 2 and a
    // batch of receivedAt 5, 5, 5, all three are taken, yet a fourth 5 may follow, so more is
    // read. With 5, 6, 6 the page is cut after the 5, and the 6 behind it proves that group whole.
    if (*n < envelopes.size() || page->complete) {
      envelopes.resize(*n);
      return envelopes;
    }
    // Starts from the batch's real size in case the store returned more than was asked for;
    // doubling keeps the number of rounds small.
    want = std::max(want, envelopes.size()) * 2;
  }
}

// ---- The answer ----

cbor::CborValue envelopes_to_value(std::span<const store::Envelope> envelopes) {
  cbor::CborValue::Array list;
  list.reserve(envelopes.size());
  for (const auto& e : envelopes) {
    cbor::CborValue::Map m;
    // Four fixed fields and the optional "signed".
    m.reserve(5);
    m.emplace_back(cbor::CborValue::text("hash"), cbor::CborValue::bytes(base::ByteView(e.hash)));
    m.emplace_back(cbor::CborValue::text("data"), cbor::CborValue::bytes(base::ByteView(e.data)));
    m.emplace_back(cbor::CborValue::text("time"), cbor::CborValue::integer(e.time));
    m.emplace_back(cbor::CborValue::text("receivedAt"), cbor::CborValue::integer(e.received_at));
    // A list that is present but empty is still written, as an empty array, and encoded_size
    // counts it the same way.
    if (e.signed_) {
      cbor::CborValue::Array sigs;
      sigs.reserve(e.signed_->size());
      for (const auto& s : *e.signed_) {
        cbor::CborValue::Map sig;
        sig.emplace_back(cbor::CborValue::text("uid"), cbor::CborValue::bytes(base::ByteView(s.uid)));
        if (s.signer_id) sig.emplace_back(cbor::CborValue::text("signerId"), cbor::CborValue::bytes(base::ByteView(*s.signer_id)));
        sig.emplace_back(cbor::CborValue::text("algo"), cbor::CborValue::text(s.algo));
        sig.emplace_back(cbor::CborValue::text("sign"), cbor::CborValue::bytes(base::ByteView(s.sign)));
        if (s.claim) sig.emplace_back(cbor::CborValue::text("claim"), cbor::CborValue::bytes(base::ByteView(*s.claim)));
        sigs.push_back(cbor::CborValue::map(std::move(sig)));
      }
      m.emplace_back(cbor::CborValue::text("signed"), cbor::CborValue::array(std::move(sigs)));
    }
    list.push_back(cbor::CborValue::map(std::move(m)));
  }
  return cbor::CborValue::array(std::move(list));
}

size_t encoded_size(const store::Envelope& e) {
  // The leading 1 is the head of a map of at most five entries. With a 32-byte hash, 100 bytes of
  // data, time 0, receivedAt 1000 and no signatures: 1 + (5 + 34) + (5 + 102) + (5 + 1) + (11 + 3)
  // = 167.
  size_t n = 1 + key_size("hash") + string_size(e.hash.size()) + key_size("data") + string_size(e.data.size()) +
             key_size("time") + integer_size(e.time) + key_size("receivedAt") + integer_size(e.received_at);
  if (e.signed_) {
    n += key_size("signed") + head_size(e.signed_->size());
    for (const auto& s : *e.signed_) n += signature_size(s);
  }
  return n;
}

std::string PageTooLarge::message() const {
  return "answer too large for one frame (receivedAt " + std::to_string(received_at) + ")";
}

// Returns how many leading envelopes make up the page, always whole groups of equal receivedAt,
// because a cursor that is only a receivedAt cannot point into the middle of a group. Equal times
// must be adjacent in `sorted`.
base::Expected<size_t, PageTooLarge> page_length(std::span<const store::Envelope> sorted,
                                                 std::optional<uint64_t> limit, size_t budget) {
  // Must come before the loop, which would take the first group even for a limit of 0.
  if (limit && *limit == 0) return size_t(0);
  size_t taken = 0;
  size_t bytes = 0;  // of the envelopes taken, without the array head
  while (taken < sorted.size()) {
    const int64_t at = sorted[taken].received_at;
    size_t end = taken;
    size_t group_bytes = 0;
    // With receivedAt 5, 5, 6, 6 and limit 3, the first group brings `taken` to 2; the second
    // would end at 4, so the page stays at 2. With limit 1 the page is still 2, the whole first
    // group.
    for (; end < sorted.size() && sorted[end].received_at == at; ++end) group_bytes += encoded_size(sorted[end]);
    // The array head is counted anew for each candidate length, as it grows too: from 1 byte to 2
    // at the 24th envelope.
    const size_t list_bytes = head_size(end) + bytes + group_bytes;
    if (taken == 0) {
      // The first group goes in whatever the limit and the budget say, so
      // the peer's cursor always moves; only a frame cannot stretch.
      if (list_bytes + kAckWrapper > kMaxReplyFrame) return PageTooLarge{at};
    } else if ((limit && end > *limit) || list_bytes > budget) {
      // Stops rather than trying a later, smaller group: the page must be an unbroken start of the
      // list, or the peer's cursor would pass over what was left out.
      break;
    }
    taken = end;
    bytes += group_bytes;
  }
  return taken;
}

// ---- The arguments ----

void read_limit(const cbor::CborValue& value, std::optional<uint64_t>& limit) {
  const auto* i = value.as_integer();
  if (!i) return;
  // A negative limit means none and also clears one read earlier, while a non-integer changes
  // nothing. If the key is repeated, the last integer decides: 10 and then -1 leaves no limit.
  limit = i->negative ? std::nullopt : std::optional<uint64_t>(i->arg);
}

// Strict only about the root; a bad since or bad options fall back to their defaults.
base::Expected<PullArgs, Refusal> read_pull_args(const cbor::CborValue& args) {
  const auto* items = args.as_array();
  if (!items) return Refusal{400, kArgsNotArray};
  const cbor::CborValue* root = element(*items, 0);
  if (!root || !root->is_bytes() || root->as_bytes()->size() != 32) return Refusal{400, kExpectedPull};
  PullArgs out;
  // The copy has no bound of its own and relies on the length check above.
  std::copy(root->as_bytes()->begin(), root->as_bytes()->end(), out.root.begin());
  out.since = unsigned_of(element(*items, 1)).value_or(0);
  const cbor::CborValue* opts = element(*items, 2);
  if (opts && opts->is_map()) {
    for (const auto& [key, value] : *opts->as_map()) {
      if (is_key(key, "limit")) {
        read_limit(value, out.limit);
      } else if (is_key(key, "type") && value.is_text()) {
        out.type = *value.as_text();
      }
    }
  }
  return out;
}

// Refuses nothing: arguments of the wrong shape give the defaults, since 0 with no types and no
// limit.
DiscoverArgs read_discover_args(const cbor::CborValue& args) {
  DiscoverArgs out;
  const auto* items = args.as_array();
  if (!items) return out;
  out.since = unsigned_of(element(*items, 0)).value_or(0);
  const cbor::CborValue* opts = element(*items, 1);
  if (!opts || !opts->is_map()) return out;
  bool have_types = false;
  for (const auto& [key, value] : *opts->as_map()) {
    if (is_key(key, "limit")) {
      read_limit(value, out.limit);
    } else if (!have_types && is_key(key, "types") && value.is_array()) {
      // The first "types" array counts, even if it is empty or holds no text; later ones are
      // ignored. For "limit" the last integer counts instead.
      have_types = true;
      for (const auto& t : *value.as_array())
        if (t.is_text()) out.types.push_back(*t.as_text());
    }
  }
  return out;
}

base::Expected<FindArgs, Refusal> read_find_args(const cbor::CborValue& args) {
  const auto* items = args.as_array();
  if (!items) return Refusal{400, kArgsNotArray};
  const cbor::CborValue* type = element(*items, 0);
  // The type is checked before the uid, so a call with both wrong hears only about the type. The
  // uid may have any length.
  if (!type || !type->is_text()) return Refusal{400, kExpectedFindType};
  const cbor::CborValue* uid = element(*items, 1);
  if (!uid || !uid->is_bytes()) return Refusal{400, kExpectedFindUid};
  FindArgs out;
  out.type = *type->as_text();
  out.uid = *uid->as_bytes();
  out.since = unsigned_of(element(*items, 2)).value_or(0);
  return out;
}

// ---- The methods ----

void handle_discover(const Serving& s, sdk::MethodCall call, sdk::Reply reply) {
  auto peer = caller_of(s, call.session);
  if (!peer) {
    base::log_line("[sync] discover: unknown session " + std::to_string(call.session));
    std::move(reply).error(sdk::rpc_code::kUnknownSession, kUnknownSession);
    return;
  }
  const DiscoverArgs args = read_discover_args(call.args);
  std::vector<store::Envelope> envelopes;
  if (const store::Store* st = store_of(s)) {
    auto found = [&]() -> store::StoreResult<std::vector<store::Envelope>> {
      // A context from `principals` is asked for only with a 32-byte ruid; otherwise the store is
      // called without one.
      if (!s.principals || peer->ruid.size() != 32)
        return st->discover_whole(peer->ruid, base::ByteView(peer->luid), args.types, args.since);
      auto ctx = s.principals->context(*st, call.session, peer->ruid);
      if (!ctx.ok()) return std::move(ctx).error();
      return st->discover_whole(peer->ruid, *ctx, base::ByteView(peer->luid), args.types, args.since);
    }();
    // An empty list would read as "nothing to offer" and the peer would
    // move on; a failure keeps its cursor where it is.
    if (!found.ok()) {
      base::log_line("[sync] document.discover from " + short_uid(peer->ruid) + ": " + found.error().text());
      std::move(reply).error(sdk::rpc_code::kFailed, kDiscoverFailurePrefix + found.error().text());
      return;
    }
    envelopes = std::move(found).value();
  }
  // The store returned the whole selection here, so unlike a pull this needs no repeated reads
  // before the cut.
  if (!cut_to_page(s, envelopes, args.limit, "document.discover", *peer, reply)) return;
  if (s.sync_log && s.sync_log()) {
    base::log_line("[sync] discover from " + short_uid(peer->ruid) +
               " since=" + std::to_string(args.since) + " → " + std::to_string(envelopes.size()) + " items");
  }
  std::move(reply).ack(envelopes_to_value(envelopes));
}

void handle_pull(const Serving& s, sdk::MethodCall call, sdk::Reply reply) {
  auto peer = caller_of(s, call.session);
  if (!peer) {
    std::move(reply).error(sdk::rpc_code::kUnknownSession, kUnknownSession);
    return;
  }
  auto args = read_pull_args(call.args);
  if (!args.ok()) {
    std::move(reply).error(args.error().code, args.error().message);
    return;
  }
  std::vector<store::Envelope> envelopes;
  if (const store::Store* st = store_of(s)) {
    auto page = [&]() -> base::Expected<std::vector<store::Envelope>, PullPageFailure> {
      if (!s.principals || peer->ruid.size() != 32) return select_pull_page(*st, *args, *peer, s.page_budget);
      auto ctx = s.principals->context(*st, call.session, peer->ruid);
      if (!ctx.ok()) return PullPageFailure(std::move(ctx).error());
      return select_pull_page(*st, *ctx, *args, *peer, s.page_budget);
    }();
    if (!page.ok()) {
      // The two failures get different answers: a store error is logged and sent as a fixed text,
      // while an oversized group sends its own message, which names the receivedAt that does not
      // fit.
      if (const auto* failed = std::get_if<store::StoreError>(&page.error()))
        return refuse_store_failure("document.pull", *peer, *failed, reply);
      const std::string text = std::get<PageTooLarge>(page.error()).message();
      base::log_line("[sync] document.pull from " + short_uid(peer->ruid) + ": " + text);
      std::move(reply).error(kPageTooLargeCode, text);
      return;
    }
    envelopes = std::move(page).value();
  }
  // Empty pulls are not logged, whereas discover logs its empty answers too.
  if (!envelopes.empty() && s.sync_log && s.sync_log()) {
    base::log_line("[sync] pull root=" + base::to_hex(base::ByteView(args->root)).substr(0, 12) +
               " since=" + std::to_string(args->since) + " → " + std::to_string(envelopes.size()) + " items");
  }
  std::move(reply).ack(envelopes_to_value(envelopes));
}

void handle_find(const Serving& s, sdk::MethodCall call, sdk::Reply reply) {
  auto peer = caller_of(s, call.session);
  if (!peer) {
    std::move(reply).error(sdk::rpc_code::kUnknownSession, kUnknownSession);
    return;
  }
  auto args = read_find_args(call.args);
  if (!args.ok()) {
    std::move(reply).error(args.error().code, args.error().message);
    return;
  }
  std::vector<store::Envelope> envelopes;
  if (const store::Store* st = store_of(s)) {
    auto entries = [&]() -> store::StoreResult<std::vector<store::LogEntry>> {
      if (!s.principals || peer->ruid.size() != 32)
        return st->find_visible(args->type, args->uid, peer->ruid, peer->luid, args->since);
      auto ctx = s.principals->context(*st, call.session, peer->ruid);
      if (!ctx.ok()) return std::move(ctx).error();
      return st->find_visible(args->type, args->uid, peer->ruid, *ctx, peer->luid, args->since);
    }();
    if (!entries.ok()) return refuse_store_failure("document.find", *peer, entries.error(), reply);
    envelopes = envelopes_of(*entries);
  }
  // A find has no limit argument, so only the page budget and the frame size bound its answer.
  if (!cut_to_page(s, envelopes, std::nullopt, "document.find", *peer, reply)) return;
  std::move(reply).ack(envelopes_to_value(envelopes));
}

void register_methods(sdk::RpcServer& server, Serving serving) {
  // Shared by the registered methods and by each running task, so the settings outlive this call.
  // They are const because tasks may read them at the same time.
  auto shared = std::make_shared<const Serving>(std::move(serving));
  using Body = void (*)(const Serving&, sdk::MethodCall, sdk::Reply);
  auto as_task = [shared](Body body) {
    // The call and the reply move into the task, since the handler may run after this function has
    // returned. The runtime is looked up for each call: the engine's if there is one, otherwise
    // the global one.
    return [shared, body](sdk::MethodCall call, sdk::Reply reply) {
      base::Runtime& runtime = shared->engine ? shared->engine->runtime() : base::Runtime::global();
      (void)runtime.spawn([shared, body, call = std::move(call), reply = std::move(reply)]() mutable {
        body(*shared, std::move(call), std::move(reply));
      });
    };
  };
  server.register_method("document.discover", as_task(&handle_discover));
  server.register_method("document.pull", as_task(&handle_pull));
  server.register_method("document.find", as_task(&handle_find));
}

}  // namespace sorv_sync::protocol
