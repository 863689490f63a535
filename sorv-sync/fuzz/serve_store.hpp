// What the serving fuzz target and its seed program share: a store that
// holds what peers ask for (a membership group, documents shared by name,
// by group token, publicly, with their author, privately and through their
// parent, deleted documents and a deleted group, one document of another
// local user), and the run of peer requests an input encodes, each handed to
// the sync methods as the runner hands a peer's request frame to its
// peer-facing server: the methods' registration runs each call as a task on
// the engine's runtime, and its reply frame is awaited.
//
// An input is a CBOR array of requests, each [viewer, method, args, luid?],
// optionally led by an unsigned integer, the page budget of the answers
// (the frame's own otherwise). `viewer` is an index into the fixture's
// identities, any byte string, taken as the peer's identity as it stands,
// or null: a caller whose session the methods do not know. `method` is
// "document.pull", "document.find" or "document.discover" and `args` what
// the peer sends. A pull's root of 31 zero bytes and one more byte stands
// for the fixture's root of that index (a hash is over the document and its
// time, which no input can know). `luid` an index or bytes as `viewer`; the
// store's own user when absent. Each (viewer, luid) pair has a session of
// its own, opened on its first request.
//
// Each answer is checked against the store's other ways to the same
// selection: a pull's page is the start of what query_visible selects, cut
// by the page rule, a find's and a discovery's are what find_visible and
// discover_whole select cut the same way, with the viewer's context kept for
// the session as built afresh for the session's first request; a request
// the arguments' readers refuse is refused with their code, and an unknown
// session with 403.
//
// The store lives for the whole process, in memory-backed /dev/shm where
// there is one, on plain SQLite.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/cbor.hpp"
#include "base/expected.hpp"
#include "base/hex.hpp"
#include "base/runtime.hpp"
#include "document-store/operators.hpp"
#include "document-store/session_principals.hpp"
#include "document-store/sqlite.hpp"
#include "document-store/store.hpp"
#include "fixed_key.hpp"
#include "protocol.hpp"
#include "sorv-sdk/peer_key.hpp"
#include "sorv-sdk/rpc_frame.hpp"
#include "sorv-sdk/rpc_server.hpp"
#include "sorv-sync/runner.hpp"

namespace serve_fuzz {

using cbor::CborValue;
namespace proto = sorv_sync::protocol;

constexpr size_t kMaxInput = 8192;
constexpr size_t kMaxRequests = 8;

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The identities a request names by index: the store's own user, a member
// and an admin of the group, one named in a document's share, a stranger,
// and a member of a group that was deleted.
inline const std::vector<base::Bytes>& identities() {
  static const std::vector<base::Bytes> ids = {base::Bytes(32, 0x01), base::Bytes(32, 0x02), base::Bytes(32, 0x03),
                                               base::Bytes(32, 0x04), base::Bytes(32, 0x05), base::Bytes(32, 0x06)};
  return ids;
}

// The engine the methods answer from: the fixture's store, and a runtime of
// one worker for their tasks. It pulls from nobody.
class StoreEngine final : public sorv_sync::Engine {
 public:
  explicit StoreEngine(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  void peer_online(base::ByteView, std::shared_ptr<sorv_sync::PeerCaller>) override {}
  void peer_offline(const sdk::PeerKey&) override {}
  void spawn_pull(const sdk::PeerKey&) override {}
  const store::Store* store() const override { return store_.get(); }
  base::Runtime& runtime() const override { return runtime_; }

 private:
  std::shared_ptr<store::Store> store_;
  mutable base::Runtime runtime_{base::Runtime::Options{1, 2, std::chrono::seconds(10)}};
};

// The one reply frame of a call, handed over by the task that answers it.
class ReplyWait {
 public:
  sdk::ReplySink sink() {
    return sdk::make_reply_sink([this](const CborValue& frame) -> base::Status {
      std::lock_guard lk(lock_);
      if (frame_) fail("a call was answered twice");
      frame_ = frame;
      cv_.notify_all();
      return {};
    });
  }
  CborValue take() {
    std::unique_lock lk(lock_);
    cv_.wait(lk, [this] { return frame_.has_value(); });
    return *frame_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::optional<CborValue> frame_;
};

class ServeStore {
 public:
  explicit ServeStore(const std::string& name) {
    std::error_code ec;
    const bool shm = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
    dir_ = (shm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path()) /
           (name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::create_directories(dir_);
    auto opened = sqlite::SqlitePersistence::open(dir_ / "ds.db");
    if (!opened.ok()) fail(("cannot open the store: " + opened.error().text()).c_str());
    store_ = std::make_shared<store::Store>(opened.value());
    store_->with_signer(std::make_shared<inject_fuzz::FixedKeySigner>());
    store_->with_verifier(std::make_shared<inject_fuzz::FixedKeyVerifier>());
    inject_fuzz::register_types(*store_);
    fill();
    engine_ = std::make_shared<StoreEngine>(store_);
  }
  ~ServeStore() {
    engine_.reset();
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ServeStore(const ServeStore&) = delete;
  ServeStore& operator=(const ServeStore&) = delete;

  const std::vector<base::Id32>& roots() const { return roots_; }
  const store::Store& store() const { return *store_; }

  // Every request of an input, on a server of its own (its sessions and
  // their kept principals start afresh): how many envelopes the answers
  // held, or nothing when the input is no array of requests.
  std::optional<size_t> run(const CborValue& requests) const {
    const CborValue::Array* list = requests.as_array();
    if (!list) return std::nullopt;
    proto::Serving serving;
    serving.engine = engine_;
    serving.peers = std::make_shared<sorv_sync::runner::SessionPeers>();
    serving.sync_log = [] { return false; };
    size_t from = 0;
    if (!list->empty())
      if (auto budget = (*list)[0].as_u64()) {
        serving.page_budget = static_cast<size_t>(std::min<uint64_t>(*budget, proto::kPageBudget));
        from = 1;
      }
    sdk::RpcServer server;
    proto::register_methods(server, serving);
    std::map<std::tuple<bool, base::Bytes, base::Bytes>, uint64_t> sessions;
    size_t answered = 0;
    for (size_t i = from; i < list->size() && i - from < kMaxRequests; ++i) {
      const CborValue::Array* request = (*list)[i].as_array();
      if (!request || request->size() < 3) continue;
      const std::string* method = (*request)[1].as_text();
      if (!method) continue;
      sdk::Peer peer;
      const bool known = !(*request)[0].is_null();
      peer.ruid = identity((*request)[0]);
      peer.luid = request->size() > 3 ? identity((*request)[3]) : identities()[0];
      peer.protocol = "quorin";
      // A session is the peer's, so a later request of the same peer is
      // served from the principals kept for it. A caller the methods do not
      // know stands for the store's own user but is not that user's peer:
      // sharing its session would leave the known peer's requests unknown.
      auto [at, first] = sessions.try_emplace({known, peer.ruid, peer.luid}, 0);
      if (first) {
        at->second = server.open_session();
        if (known) {
          std::lock_guard lk(serving.peers->lock);
          serving.peers->peers.emplace(at->second, peer);
        }
      }
      const Call call{*method, pull_root(*method, (*request)[2]), peer, at->second, known, first};
      answered += answer(server, serving, call, i);
    }
    return answered;
  }

 private:
  // What a call is refused with.
  struct Refused {
    int64_t code;
  };
  using Expected = base::Expected<std::vector<store::Envelope>, Refused>;

  struct Call {
    std::string method;
    CborValue args;
    sdk::Peer peer;
    uint64_t session = 0;
    bool known = true;
    bool first = true;
  };

  base::Bytes identity(const CborValue& v) const {
    if (const base::Bytes* b = v.as_bytes()) return *b;
    const auto index = v.as_u64().value_or(0);
    return identities()[index % identities().size()];
  }

  // A pull's stand-in root made the fixture's root of its index.
  CborValue pull_root(const std::string& method, const CborValue& given) const {
    CborValue args = given;
    if (method != "document.pull") return args;
    if (CborValue::Array* a = args.as_array(); a && !a->empty())
      if (const base::Bytes* root = (*a)[0].as_bytes();
          root && root->size() == 32 && std::all_of(root->begin(), root->end() - 1, [](uint8_t b) { return b == 0; }))
        (*a)[0] = CborValue::bytes(base::ByteView(roots_[root->back() % roots_.size()]));
    return args;
  }

  // The call as the peer's request frame, its reply checked; the number of
  // envelopes answered.
  size_t answer(sdk::RpcServer& server, const proto::Serving& serving, const Call& call, size_t id) const {
    CborValue::Map request;
    request.emplace_back(CborValue::text("op"), CborValue::text(call.method));
    request.emplace_back(CborValue::text("args"), call.args);
    request.emplace_back(CborValue::text("id"), CborValue::uinteger(id + 1));
    ReplyWait wait;
    server.handle(CborValue::map(std::move(request)), wait.sink(), nullptr, call.session);
    const CborValue reply = wait.take();
    // A method the server does not have is refused before any caller is.
    const bool served =
        call.method == "document.pull" || call.method == "document.find" || call.method == "document.discover";
    Expected expected = Refused{served ? 403 : 300};
    if (served && call.known) {
      if (call.method == "document.pull") {
        expected = pull(call, serving);
      } else if (call.method == "document.find") {
        expected = find(call, serving);
      } else {
        expected = discover(call, serving);
      }
    }
    if (!expected.ok()) {
      require_error(reply, expected.error().code);
      return 0;
    }
    const CborValue* data = reply.get("data");
    if (!reply.get("ack") || !data || !(*data == proto::envelopes_to_value(*expected)))
      fail(("an answer is not the selection cut to its page: " + call.method).c_str());
    return expected->size();
  }

  static void require_error(const CborValue& reply, int64_t code) {
    const CborValue* data = reply.get("data");
    const CborValue* got = data ? data->get("code") : nullptr;
    if (!reply.get("err") || !got || got->as_integer() == nullptr || got->as_integer()->negative ||
        got->as_integer()->arg != static_cast<uint64_t>(code))
      fail(("a call was not refused with " + std::to_string(code)).c_str());
  }

  static std::vector<store::Envelope> envelopes_of(const std::vector<store::LogEntry>& entries) {
    std::vector<store::Envelope> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back(store::Envelope::from_log_entry(e));
    return out;
  }

  // The first page of `found` by the page rule; no page fits no frame.
  static std::vector<store::Envelope> first_page(std::vector<store::Envelope> found, std::optional<uint64_t> limit,
                                                 size_t budget) {
    auto n = proto::page_length(found, limit, budget);
    if (!n.ok()) fail("a selection of the fixture fits no frame");
    found.resize(*n);
    return found;
  }

  // The viewer's context kept for the session (as the methods keep it, so
  // a later request meets what an earlier one left), checked against one
  // built afresh by the comparisons of the session's first request.
  std::optional<share::VisibilityContext> kept_context(const Call& call, const proto::Serving& serving) const {
    if (call.peer.ruid.size() != 32) return std::nullopt;
    auto ctx = serving.principals->context(*store_, call.session, call.peer.ruid);
    if (!ctx.ok()) fail("the store failed making a viewer's context");
    return std::move(ctx).value();
  }

  Expected pull(const Call& call, const proto::Serving& serving) const {
    auto read = proto::read_pull_args(call.args);
    if (!read.ok()) return Refused{read.error().code};
    const proto::PullArgs& pull = *read;
    std::optional<std::string_view> type;
    if (pull.type) type = *pull.type;
    const base::ByteView luid(call.peer.luid);
    auto kept = kept_context(call, serving);
    auto whole = call.first || !kept
                     ? store_->query_visible(pull.root, call.peer.ruid, pull.since, std::nullopt, luid, type)
                     : store_->query_visible(pull.root, call.peer.ruid, *kept, pull.since, std::nullopt, luid, type);
    if (!whole.ok()) fail("query_visible found the store failing");
    return first_page(envelopes_of(*whole), pull.limit, serving.page_budget);
  }

  Expected find(const Call& call, const proto::Serving& serving) const {
    auto read = proto::read_find_args(call.args);
    if (!read.ok()) return Refused{read.error().code};
    const sdk::Peer& peer = call.peer;
    if (peer.ruid.size() != 32) {
      // No viewer's context is made for an identity of another length: the
      // store's refusal is answered as any failure of it.
      auto refused = store_->find_visible(read->type, read->uid, peer.ruid, peer.luid, read->since);
      if (!refused.ok()) return Refused{500};
      return first_page(envelopes_of(*refused), std::nullopt, serving.page_budget);
    }
    auto kept = store_->find_visible(read->type, read->uid, peer.ruid, *kept_context(call, serving), peer.luid,
                                     read->since);
    if (!kept.ok()) fail("a find found the store failing");
    if (call.first) {
      auto fresh = store_->find_visible(read->type, read->uid, peer.ruid, peer.luid, read->since);
      if (!fresh.ok() || !same_hashes(*kept, *fresh)) fail("a find differs with the session's kept principals");
    }
    return first_page(envelopes_of(*kept), std::nullopt, serving.page_budget);
  }

  Expected discover(const Call& call, const proto::Serving& serving) const {
    const proto::DiscoverArgs read = proto::read_discover_args(call.args);
    const sdk::Peer& peer = call.peer;
    const base::ByteView luid(peer.luid);
    std::optional<store::StoreResult<std::vector<store::Envelope>>> fresh;
    if (call.first || peer.ruid.size() != 32) {
      fresh = store_->discover_whole(peer.ruid, luid, read.types, read.since);
      if (!fresh->ok()) fail("a discovery found the store failing");
    }
    if (peer.ruid.size() != 32) return first_page(std::move(*fresh).value(), read.limit, serving.page_budget);
    auto kept = store_->discover_whole(peer.ruid, *kept_context(call, serving), luid, read.types, read.since);
    if (!kept.ok()) fail("a discovery found the store failing");
    if (fresh) {
      if (kept->size() != (*fresh)->size()) fail("a discovery differs with the session's kept principals");
      for (size_t i = 0; i < kept->size(); ++i)
        if ((*kept)[i].hash != (**fresh)[i].hash) fail("a discovery differs with the session's kept principals");
    }
    return first_page(std::move(kept).value(), read.limit, serving.page_budget);
  }

  static bool same_hashes(const std::vector<store::LogEntry>& a, const std::vector<store::LogEntry>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].hash != b[i].hash) return false;
    return true;
  }

  // ---- The fixture ----

  static CborValue::Map fields(std::initializer_list<std::pair<const char*, CborValue>> list) {
    CborValue::Map m;
    for (const auto& [k, v] : list) m.emplace_back(CborValue::text(k), v);
    return m;
  }
  static CborValue map_of(std::initializer_list<std::pair<const char*, CborValue>> list) {
    return CborValue::map(fields(list));
  }
  static CborValue hash_value(const base::Id32& h) { return CborValue::bytes(base::ByteView(h.data(), h.size())); }
  static std::string hex(const base::Bytes& id) { return base::to_hex(base::ByteView(id)); }

  // Anyone may write, delete and add notes: the serving side is what is
  // fuzzed here, not the write rules.
  static CborValue open_rules() {
    return map_of({{"*", CborValue::text("any")},
                   {"$delete", CborValue::text("any")},
                   {"$child", map_of({{"note", map_of({{"$create", CborValue::text("any")},
                                                       {"$delete", CborValue::text("any")},
                                                       {"*", CborValue::text("any")}})}})}});
  }

  base::Id32 create(const char* type, CborValue::Map doc, const base::Bytes& author,
                    const base::Bytes& luid = identities()[0]) {
    doc.emplace_back(CborValue::text("uid"), CborValue::bytes(author));
    doc.emplace_back(CborValue::text("write"), open_rules());
    auto h = store_->create(type, store::Document(std::move(doc)), luid);
    if (!h.ok()) fail(("cannot create a fixture document: " + h.error().text()).c_str());
    roots_.push_back(h.value());
    return h.value();
  }
  void edit(const base::Id32& h, const base::Bytes& uid, CborValue program) {
    auto update = operators::parse_update(program);
    if (!update.ok()) fail(("a fixture update: " + update.error().text()).c_str());
    auto r = store_->apply_local_edit(uid, store::Filter::hash_eq({}, h), update.value(), std::nullopt);
    if (!r.ok()) fail(("a fixture edit: " + r.error().text()).c_str());
  }
  void remove(const base::Id32& h) {
    if (auto d = store_->delete_document(identities()[0], h); !d.ok())
      fail(("a fixture deletion: " + d.error().text()).c_str());
  }

  void fill() {
    const auto& id = identities();
    auto member = [&](const base::Bytes& who, const char* role) {
      return map_of({{"id", CborValue::text(hex(who))}, {"role", CborValue::text(role)}});
    };
    const base::Id32 group = create(
        "group", fields({{"name", CborValue::text("friends")},
                         {"members", CborValue::array({member(id[0], "owner"), member(id[1], "member"),
                                                       member(id[2], "admin")})}}),
        id[0]);
    const std::string scope = "group_" + base::to_hex(base::ByteView(group.data(), group.size()));
    auto tokens = [](std::vector<std::string> t) {
      CborValue::Array a;
      for (auto& s : t) a.push_back(CborValue::text(std::move(s)));
      return map_of({{"tokens", CborValue::array(std::move(a))}});
    };

    // Shared with the group's members, with notes that follow it, one that
    // is shared by name of its own, and a deleted one.
    const base::Id32 board = create(
        "card", fields({{"title", CborValue::text("board")}, {"n", CborValue::integer(1)}, {"share", tokens({scope + ":member"})}}),
        id[0]);
    const auto parent_share = map_of({{"ref", CborValue::text("parent")}});
    const base::Id32 note = create("note", fields({{"parent", hash_value(board)}, {"body", CborValue::text("first")},
                                                   {"share", parent_share}}),
                                   id[1]);
    create("note", fields({{"parent", hash_value(board)}, {"body", CborValue::text("named")},
                           {"share", map_of({{"users", map_of({{hex(id[3]).c_str(), CborValue::boolean(true)}})}})}}),
           id[1]);
    const base::Id32 gone = create("note", fields({{"parent", hash_value(board)}, {"body", CborValue::text("gone")},
                                                   {"share", parent_share}}),
                                   id[2]);
    create("note", fields({{"parent", hash_value(note)}, {"body", CborValue::text("reply")}, {"share", parent_share}}), id[0]);
    edit(note, id[1], map_of({{"$set", map_of({{"body", CborValue::text("edited")}})}}));
    edit(board, id[0], map_of({{"$inc", map_of({{"n", CborValue::integer(2)}})}}));
    remove(gone);

    // Public, named, with its author, private, for the admins.
    const base::Id32 open = create(
        "card", fields({{"title", CborValue::text("public")}, {"share", map_of({{"public", CborValue::boolean(true)}})}}), id[0]);
    edit(open, id[1], map_of({{"$set", map_of({{"title", CborValue::text("public, edited")}})}}));
    create("card", fields({{"title", CborValue::text("named")},
                           {"share", map_of({{"users", map_of({{hex(id[3]).c_str(), CborValue::boolean(true)}})}})}}),
           id[0]);
    create("card", fields({{"title", CborValue::text("self")}, {"share", map_of({{"self", CborValue::boolean(true)}})}}), id[1]);
    create("card", fields({{"title", CborValue::text("private")}}), id[0]);
    const base::Id32 log = create(
        "log", fields({{"entries", CborValue::array({map_of({{"id", CborValue::text("e1")}, {"v", CborValue::integer(1)}})})},
                       {"share", tokens({scope + ":admin"})}}),
        id[0]);
    edit(log, id[0], map_of({{"$push", map_of({{"entries", map_of({{"id", CborValue::text("e2")}, {"v", CborValue::integer(2)}})}})}}));

    // A deleted public document, a deleted group with its member, and a
    // public document of another local user.
    remove(create("card", fields({{"title", CborValue::text("deleted")},
                                  {"share", map_of({{"public", CborValue::boolean(true)}})}}),
                  id[0]));
    const base::Id32 old_group = create(
        "group", fields({{"name", CborValue::text("former")}, {"members", CborValue::array({member(id[5], "member")})}}), id[0]);
    create("card", fields({{"title", CborValue::text("former")},
                           {"share", tokens({"group_" + base::to_hex(base::ByteView(old_group.data(), 32)) + ":member"})}}),
           id[0]);
    remove(old_group);
    create("card", fields({{"title", CborValue::text("elsewhere")}, {"share", map_of({{"public", CborValue::boolean(true)}})}}),
           id[1], id[1]);
  }

  std::filesystem::path dir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<StoreEngine> engine_;
  std::vector<base::Id32> roots_;
};

}  // namespace serve_fuzz
