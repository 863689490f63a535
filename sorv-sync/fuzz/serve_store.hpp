// What the serving fuzz target and its seed program share: a store that
// holds what peers ask for (a membership group, documents shared by name,
// by group token, publicly, with their author, privately and through their
// parent, deleted documents and a deleted group, one document of another
// local user), and the run of peer requests an input encodes, answered as
// the sync methods answer them.
//
// An input is a CBOR array of requests, each [viewer, method, args, luid?]:
// `viewer` an index into the fixture's identities (or any byte string, taken
// as the peer's identity as it stands), `method` "document.pull",
// "document.find" or "document.discover" and `args` what the peer sends.
// A pull's root of 31 zero bytes and one more byte stands for the fixture's
// root of that index (a hash is over the document and its time, which no
// input can know). `luid` an index or bytes as `viewer`; the store's own
// user when absent.
//
// Each answer is checked against the store's other ways to the same
// selection: a pull's page is the start of what query_visible selects, and
// for a viewer's first request of the input, a find and a discovery give
// the same with the viewer's context kept for the session as built afresh.
//
// The store lives for the whole process, in memory-backed /dev/shm where
// there is one, on plain SQLite.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/cbor.hpp"
#include "base/hex.hpp"
#include "document-store/operators.hpp"
#include "document-store/session_principals.hpp"
#include "document-store/sqlite.hpp"
#include "document-store/store.hpp"
#include "fixed_key.hpp"
#include "protocol.hpp"

namespace serve_fuzz {

using cbor::CborValue;
namespace proto = sdk::sync_protocol;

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
  }
  ~ServeStore() {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ServeStore(const ServeStore&) = delete;
  ServeStore& operator=(const ServeStore&) = delete;

  const std::vector<base::Id32>& roots() const { return roots_; }
  const store::Store& store() const { return *store_; }

  // Every request of an input; false when it is no array of requests.
  bool run(const CborValue& requests) {
    const CborValue::Array* list = requests.as_array();
    if (!list) return false;
    store::SessionPrincipals principals;
    std::set<uint64_t> seen;
    size_t n = 0;
    for (const CborValue& r : *list) {
      if (++n > kMaxRequests) break;
      const CborValue::Array* request = r.as_array();
      if (!request || request->size() < 3) continue;
      const std::string* method = (*request)[1].as_text();
      if (!method) continue;
      sdk::Peer peer;
      peer.ruid = identity((*request)[0]);
      peer.luid = request->size() > 3 ? identity((*request)[3]) : identities()[0];
      // The session is the viewer's, so a later request of the same viewer
      // is served from the principals kept for it.
      const uint64_t session = peer.ruid.empty() ? 0 : peer.ruid[0];
      answer(*method, (*request)[2], peer, session, principals, seen.insert(session).second);
    }
    return true;
  }

  // How many envelopes the request's answer held; nothing when refused.
  // `first`: the session's first request, whose answer is also made with
  // the viewer's context built afresh and compared; later ones of the
  // session are answered from its kept principals only (the store does not
  // change, so neither would the comparison).
  std::optional<size_t> answer(const std::string& method, const CborValue& args, const sdk::Peer& peer,
                               uint64_t session, store::SessionPrincipals& principals, bool first = true) const {
    if (method == "document.pull") return pull(args, peer, session, principals, first);
    if (method == "document.find") return find(args, peer, session, principals, first);
    if (method == "document.discover") return discover(args, peer, session, principals, first);
    return std::nullopt;
  }

 private:
  base::Bytes identity(const CborValue& v) const {
    if (const base::Bytes* b = v.as_bytes()) return *b;
    const auto index = v.as_u64().value_or(0);
    return identities()[index % identities().size()];
  }

  std::optional<size_t> pull(const CborValue& given, const sdk::Peer& peer, uint64_t session,
                             store::SessionPrincipals& principals, bool first) const {
    CborValue args = given;
    if (CborValue::Array* a = args.as_array(); a && !a->empty())
      if (const base::Bytes* root = (*a)[0].as_bytes();
          root && root->size() == 32 && std::all_of(root->begin(), root->end() - 1, [](uint8_t b) { return b == 0; }))
        (*a)[0] = CborValue::bytes(base::ByteView(roots_[root->back() % roots_.size()]));
    auto read = proto::read_pull_args(args);
    if (!read.ok()) return std::nullopt;
    const proto::PullArgs& pull = *read;
    std::optional<share::VisibilityContext> kept;
    if (peer.ruid.size() == 32) {
      auto ctx = principals.context(*store_, session, peer.ruid);
      if (!ctx.ok()) fail("a pull found the store failing");
      kept = std::move(ctx).value();
    }
    auto page = kept ? proto::select_pull_page(*store_, *kept, pull, peer, proto::kPageBudget)
                     : proto::select_pull_page(*store_, pull, peer, proto::kPageBudget);
    if (!page.ok()) {
      if (std::holds_alternative<store::StoreError>(page.error())) fail("a pull found the store failing");
      return std::nullopt;
    }
    std::optional<std::string_view> type;
    if (pull.type) type = *pull.type;
    const base::ByteView luid(peer.luid);
    auto whole = first || !kept
                     ? store_->query_visible(pull.root, peer.ruid, pull.since, std::nullopt, luid, type)
                     : store_->query_visible(pull.root, peer.ruid, *kept, pull.since, std::nullopt, luid, type);
    if (!whole.ok()) fail("query_visible found the store failing");
    if (page->size() > whole->size()) fail("a pull's page holds more than the whole selection");
    for (size_t i = 0; i < page->size(); ++i)
      if ((*page)[i].hash != (*whole)[i].hash) fail("a pull's page is not the start of the whole selection");
    (void)proto::envelopes_to_value(*page);
    return page->size();
  }

  std::optional<size_t> find(const CborValue& args, const sdk::Peer& peer, uint64_t session,
                             store::SessionPrincipals& principals, bool first) const {
    auto read = proto::read_find_args(args);
    if (!read.ok()) return std::nullopt;
    if (peer.ruid.size() != 32) {
      auto refused = store_->find_visible(read->type, read->uid, peer.ruid, peer.luid, read->since);
      return refused.ok() ? std::optional<size_t>(refused->size()) : std::nullopt;
    }
    auto ctx = principals.context(*store_, session, peer.ruid);
    if (!ctx.ok()) fail("a find found the store failing");
    auto kept = store_->find_visible(read->type, read->uid, peer.ruid, *ctx, peer.luid, read->since);
    if (!kept.ok()) fail("a find found the store failing");
    if (first) {
      auto fresh = store_->find_visible(read->type, read->uid, peer.ruid, peer.luid, read->since);
      if (!fresh.ok() || !same_hashes(*kept, *fresh)) fail("a find differs with the session's kept principals");
    }
    return kept->size();
  }

  std::optional<size_t> discover(const CborValue& args, const sdk::Peer& peer, uint64_t session,
                                 store::SessionPrincipals& principals, bool first) const {
    const proto::DiscoverArgs read = proto::read_discover_args(args);
    const base::ByteView luid(peer.luid);
    std::optional<store::StoreResult<std::vector<store::Envelope>>> fresh;
    if (first || peer.ruid.size() != 32) {
      fresh = store_->discover_whole(peer.ruid, luid, read.types, read.since);
      if (!fresh->ok()) fail("a discovery found the store failing");
    }
    std::vector<store::Envelope> found;
    if (peer.ruid.size() == 32) {
      auto ctx = principals.context(*store_, session, peer.ruid);
      if (!ctx.ok()) fail("a discovery found the store failing");
      auto kept = store_->discover_whole(peer.ruid, *ctx, luid, read.types, read.since);
      if (!kept.ok()) fail("a discovery found the store failing");
      if (fresh) {
        if (kept->size() != (*fresh)->size()) fail("a discovery differs with the session's kept principals");
        for (size_t i = 0; i < kept->size(); ++i)
          if ((*kept)[i].hash != (**fresh)[i].hash) fail("a discovery differs with the session's kept principals");
      }
      found = std::move(kept).value();
    } else {
      found = std::move(*fresh).value();
    }
    auto n = proto::page_length(found, read.limit, proto::kPageBudget);
    if (!n.ok()) return std::nullopt;
    found.resize(*n);
    (void)proto::envelopes_to_value(found);
    return *n;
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
  std::vector<base::Id32> roots_;
};

}  // namespace serve_fuzz
