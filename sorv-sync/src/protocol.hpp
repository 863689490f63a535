// The serving side of the sync protocol: the peer methods through which
// another instance learns what it may have from this one
// (`document.discover`), pulls the history of one document tree
// (`document.pull`) and looks one document up by type and author
// (`document.find`).
//
// Every answer is an envelope list in one exact form (envelopes_to_value):
// a definite-length array of maps, keys in the order hash, data, time,
// receivedAt, signed (signature maps: uid, signerId, algo, sign, claim),
// shortest heads throughout. No answer outgrows a frame: the selection,
// sorted by receivedAt, is answered a page at a time (page_length), and
// since a peer's cursor is exclusive, a page always ends at the end of a
// receivedAt group. The peer asks again from the newest receivedAt it got.
//
// The caller of a method is the peer that owns the request's session in
// SessionPeers; a session without one is refused before the arguments are
// looked at. The selection decides what the peer's identity (`ruid`) may
// see; a store failure is never taken for an empty selection:
// document.pull and document.find answer it 500 "store failure" (the
// store's text goes to the local log), document.discover 500
// "document.discover: " and the store's text, so the peer keeps its cursor.
//
// Thread safety: every function may be called from any thread. Each call of
// a registered method is one task on the engine's runtime that answers
// exactly once; calls share nothing but the store and SessionPeers, which
// is locked only to copy the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "base/expected.hpp"
#include "document-store/envelope.hpp"
#include "document-store/session_principals.hpp"
#include "document-store/store.hpp"
#include "sorv-sdk/rpc_server.hpp"
#include "sorv-sync/page.hpp"
#include "sorv-sync/runner.hpp"

namespace sorv_sync::protocol {

// ---- The arguments (outside input: read, never trusted) ----

// A request refused for its arguments: the {err} code and text.
struct Refusal {
  int64_t code = 400;
  std::string message;
  bool operator==(const Refusal&) const = default;
};

// [root: 32 bytes, since?, opts?]; opts {limit, type}: the last integer
// "limit" decides (negative: no limit), the last text "type" decides; since,
// opts and their entries of any other form count as absent.
struct PullArgs {
  base::Id32 root{};
  uint64_t since = 0;
  std::optional<uint64_t> limit;
  std::optional<std::string> type;
};
base::Expected<PullArgs, Refusal> read_pull_args(const cbor::CborValue& args);

// [since?, opts?]; never refused. The first "types" entry holding an array
// gives its texts; "limit" as for a pull.
struct DiscoverArgs {
  uint64_t since = 0;
  std::vector<std::string> types;
  std::optional<uint64_t> limit;
};
DiscoverArgs read_discover_args(const cbor::CborValue& args);

// [type: text, uid: bytes, since?].
struct FindArgs {
  std::string type;
  base::Bytes uid;
  uint64_t since = 0;
};
base::Expected<FindArgs, Refusal> read_find_args(const cbor::CborValue& args);

// ---- The page of a pull ----

// Why a pull got no page: the store failed, or its first receivedAt group
// fits no frame.
using PullPageFailure = std::variant<store::StoreError, PageTooLarge>;

// The page document.pull answers `peer` for `args`: what query_visible
// selects for the peer's identity, cut by the page rule (page_length) with
// `budget`, read from the store a page at a time (query_visible_page)
// rather than as the whole tree.
base::Expected<std::vector<store::Envelope>, PullPageFailure> select_pull_page(const store::Store& store,
                                                                              const PullArgs& args, const sdk::Peer& peer,
                                                                              size_t budget);
// The same with the peer's visibility context already made (by
// store.visibility_context(peer.ruid)), for a caller that serves several
// pages to one identity while the store does not change.
base::Expected<std::vector<store::Envelope>, PullPageFailure> select_pull_page(const store::Store& store,
                                                                              const share::VisibilityContext& ctx,
                                                                              const PullArgs& args, const sdk::Peer& peer,
                                                                              size_t budget);

// ---- The methods ----

// What the methods hold: the engine (and through it the store and the
// runtime its tasks run on) and the runner's SessionPeers.
struct Serving {
  // None, or an engine without a store: every selection is empty.
  std::shared_ptr<sorv_sync::Engine> engine;
  std::shared_ptr<sorv_sync::runner::SessionPeers> peers;
  // Each session's principals, kept from page to page while the store
  // makes no change that could alter them; none reads them for every page.
  std::shared_ptr<store::SessionPrincipals> principals = std::make_shared<store::SessionPrincipals>();
  // Test seams: the page budget and the switch of the diagnostic lines.
  size_t page_budget = kPageBudget;
  std::function<bool()> sync_log = &sorv_sync::sync_log_enabled;
};

// The bodies; each answers through `reply` exactly once.
void handle_discover(const Serving& serving, sdk::MethodCall call, sdk::Reply reply);
void handle_pull(const Serving& serving, sdk::MethodCall call, sdk::Reply reply);
void handle_find(const Serving& serving, sdk::MethodCall call, sdk::Reply reply);

// Registers "document.discover", "document.pull" and "document.find", in
// this order, each call a task on the engine's runtime (the process's
// runtime without an engine).
void register_methods(sdk::RpcServer& server, Serving serving);

}  // namespace sorv_sync::protocol
