// The page of a document.pull read from the stored position: on generated
// trees it is, page after page, the page the whole-tree selection
// (query_visible cut by the page rule) gives, and what it reads from the
// store does not grow with the tree.
#include "protocol.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "document-store/persistence.hpp"
#include "document-store/sqlite.hpp"
#include "document-store/store.hpp"
#include "sorv-testing/cbor_builders.hpp"
#include "sorv-testing/document_builders.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace sorv_sync::protocol {
namespace {

using base::Bytes;
using base::Id32;
using sorv_test::A;
using sorv_test::B;
using sorv_test::Bool;
using sorv_test::D;
using sorv_test::M;
using sorv_test::T;
using cbor::CborValue;

Bytes identity(uint8_t fill) { return Bytes(32, fill); }

const Bytes kAlice = identity(0xA1);  // the host's identity: its trees are stored under her
const Bytes kBob = identity(0xB0);    // named in `users` shares
const Bytes kCarol = identity(0xC0);  // only ever a member of a group
const Bytes kDave = identity(0xD0);   // sees what is public
const Bytes kEve = identity(0xE0);    // writes some documents, is given nothing

// A store over its own database, written row by row so that every entry
// gets the receipt time the case needs.
class Generated {
 public:
  Generated() {
    auto opened = sqlite::SqlitePersistence::open(dir_ / "ds.db");
    EXPECT_TRUE(opened.ok());
    sql_ = *opened;
    // Rows are written one by one: not to the disk each time.
    {
      auto guard = sql_->connection()->mutex().lock();
      EXPECT_TRUE(sqlite::execute(sql_->connection()->handle(), "PRAGMA synchronous = OFF", {}).ok());
      EXPECT_TRUE(sqlite::execute(sql_->connection()->handle(), "PRAGMA journal_mode = MEMORY", {}).ok());
    }
    store_ = store::Store(sql_);
    store::ShareDecl decl;
    decl.members_field = "members";
    decl.id_key = "id";
    store::TypeDef group;
    group.share = decl;
    EXPECT_TRUE(store_.register_type("group", group).ok());
  }

  const store::Store& store() const { return store_; }
  // Everything written between begin and commit is one transaction.
  void begin() { exec("BEGIN"); }
  void commit() { exec("COMMIT"); }
  const std::shared_ptr<sqlite::SqlitePersistence>& sql() const { return sql_; }

  Id32 doc(std::vector<std::pair<std::string, CborValue>> fields, const Bytes& luid) {
    fields.emplace_back("n", sorv_test::U(++count_));
    store::Document d = D(std::move(fields));
    const Id32 hash = store::sha256(cbor::encode_to_vec(d.value()));
    EXPECT_TRUE(sql_->put_document(hash, store::StoredDocument{d, luid, std::nullopt}).ok());
    return hash;
  }
  void entry(const Id32& root, const std::string& type, int64_t at) {
    Bytes data(12, 0);
    const uint64_t n = ++count_;
    for (size_t i = 0; i < 8; ++i) data[i] = static_cast<uint8_t>(n >> (8 * i));
    store::LogEntry e;
    e.root = root;
    e.hash = store::sha256(data);
    e.doc_type = type;
    e.time = 1000;
    e.received_at = at;
    e.cbor = data;
    EXPECT_TRUE(sql_->append_log(e).ok());
  }
  void trash(const Id32& hash, const std::string& type) {
    auto got = sql_->get_document(hash);
    ASSERT_TRUE(got.ok() && *got);
    store::TrashEntry t{hash, (*got)->doc, (*got)->luid, std::nullopt, type, kAlice, 1, hash};
    ASSERT_TRUE(sql_->delete_document(hash).ok());
    ASSERT_TRUE(sql_->put_trash(t).ok());
  }

 private:
  void exec(const char* sql) {
    auto guard = sql_->connection()->mutex().lock();
    EXPECT_TRUE(sqlite::execute(sql_->connection()->handle(), sql, {}).ok()) << sql;
  }

  sorv_test::TempDir dir_;
  std::shared_ptr<sqlite::SqlitePersistence> sql_;
  store::Store store_;
  uint64_t count_ = 0;
};

// One generated tree.
struct Tree {
  Id32 root{};
};

// A tree of up to `size` documents below a root, each with a share drawn
// from every form the visibility test knows, some deleted (alone, so live
// documents may hang below deleted ones and the other way round), a few
// pointing outside the tree, and entries received in few distinct
// moments so that receipt groups hold several documents.
Tree generate(Generated& g, std::mt19937& rng, const std::vector<Id32>& groups, size_t size) {
  auto pick = [&rng](size_t n) { return static_cast<size_t>(std::uniform_int_distribution<size_t>(0, n - 1)(rng)); };
  const std::vector<std::string> types = {"topic", "comment", "note"};
  const std::vector<Bytes> authors = {kAlice, kBob, kCarol, kEve};
  auto share = [&]() -> std::optional<CborValue> {
    switch (pick(7)) {
      case 0: return M({{"public", Bool(true)}});
      case 1: return M({{"users", M({{base::to_hex(kBob), Bool(true)}})}});
      case 2: return M({{"self", Bool(true)}});
      case 3: return M({{"ref", T("parent")}});
      case 4:
        if (groups.empty()) return std::nullopt;
        return M({{"tokens", A({T("group_" + base::to_hex(groups[pick(groups.size())]))})}});
      case 5: return M({});
      default: return std::nullopt;
    }
  };
  auto fields = [&](const std::string& type) {
    std::vector<std::pair<std::string, CborValue>> f{{"_type", T(type)}, {"uid", B(authors[pick(authors.size())])}};
    if (auto s = share()) f.emplace_back("share", std::move(*s));
    return f;
  };
  // The root mostly visible to someone, and now and then under another identity.
  auto root_fields = fields("topic");
  if (pick(4) != 0) {
    std::erase_if(root_fields, [](const auto& f) { return f.first == "share"; });
    root_fields.emplace_back("share", M({{"public", Bool(true)}}));
  }
  const Id32 root = g.doc(root_fields, pick(12) == 0 ? kEve : kAlice);
  std::vector<std::pair<Id32, std::string>> docs{{root, "topic"}};
  const size_t n = pick(size + 1);
  for (size_t i = 0; i < n; ++i) {
    const std::string type = types[pick(types.size())];
    auto f = fields(type);
    // Mostly below a document of this tree; sometimes below a document no
    // tree walk reaches from here.
    const Id32 parent = pick(15) == 0 ? store::sha256(Bytes{static_cast<uint8_t>(pick(255))}) : docs[pick(docs.size())].first;
    f.emplace_back("parent", sorv_test::BI(parent));
    docs.emplace_back(g.doc(std::move(f), kAlice), type);
  }
  const int64_t moments = 1 + static_cast<int64_t>(pick(6));
  for (const auto& [hash, type] : docs) {
    const size_t entries = 1 + pick(3);
    // An entry of another type than its document's now and then.
    for (size_t e = 0; e < entries; ++e)
      g.entry(hash, pick(6) == 0 ? types[pick(types.size())] : type, 1 + static_cast<int64_t>(pick(moments)));
  }
  for (size_t i = 0; i < docs.size(); ++i)
    if (pick(5) == 0) g.trash(docs[i].first, docs[i].second);
  return Tree{root};
}

// The page of the landed serving: the whole visible selection, cut by the
// page rule. Given the peer's context, the selection is made with it (what
// query_visible does after making one).
base::Expected<std::vector<store::Envelope>, std::string> whole_tree_page(
    const store::Store& store, const PullArgs& args, const sdk::Peer& peer, size_t budget,
    const share::VisibilityContext* ctx = nullptr) {
  std::optional<std::string_view> type;
  if (args.type) type = *args.type;
  auto entries = ctx ? store.query_visible(args.root, peer.ruid, *ctx, args.since, std::nullopt,
                                           base::ByteView(peer.luid), type)
                     : store.query_visible(args.root, peer.ruid, args.since, std::nullopt, base::ByteView(peer.luid), type);
  if (!entries.ok()) return entries.error().text();
  std::vector<store::Envelope> envelopes;
  for (const auto& e : *entries) envelopes.push_back(store::Envelope::from_log_entry(e));
  auto n = page_length(envelopes, args.limit, budget);
  if (!n.ok()) return n.error().message();
  envelopes.resize(*n);
  return envelopes;
}

std::vector<std::string> shown(const std::vector<store::Envelope>& page) {
  std::vector<std::string> out;
  for (const auto& e : page) out.push_back(base::to_hex(e.hash).substr(0, 8) + "@" + std::to_string(e.received_at));
  return out;
}

TEST(PullPage, EveryPageIsTheWholeTreeSelectionsPage) {
  std::mt19937 rng(20261215);
  auto pick = [&rng](size_t n) { return static_cast<size_t>(std::uniform_int_distribution<size_t>(0, n - 1)(rng)); };
  const std::vector<Bytes> viewers = {kBob, kDave, kEve, kAlice};
  size_t trees = 0, pages = 0, nonempty = 0;
  // Small databases: every page reads the whole trash for the reference.
  for (int db = 0; db < 15; ++db) {
    Generated g;
    // Groups that list Carol, by every form a member takes, one of them deleted.
    std::vector<Id32> groups;
    groups.push_back(g.doc({{"_type", T("group")}, {"members", A({T(base::to_hex(kCarol))})}}, kAlice));
    groups.push_back(g.doc({{"_type", T("group")}, {"members", A({M({{"id", B(kCarol)}})})}}, kAlice));
    groups.push_back(g.doc({{"_type", T("group")}, {"members", A({B(kEve)})}}, kAlice));
    g.trash(groups[1], "group");
    std::vector<Tree> made;
    g.begin();
    for (int t = 0; t < 20; ++t) made.push_back(generate(g, rng, groups, 10));
    g.commit();
    for (const auto& tree : made) {
      ++trees;
      // The statement and the reads it stands for find the same rows.
      auto by_statement = g.sql()->tree_log_after(tree.root, 0, 1000);
      auto by_reads = g.sql()->store::Persistence::tree_log_after(tree.root, 0, 1000);
      ASSERT_TRUE(by_statement.ok() && by_reads.ok());
      ASSERT_EQ(*by_statement, *by_reads) << "tree " << trees;
      // One viewer per tree, in turn; Carol, whom only a group names, in
      // every other tree.
      {
        const Bytes& viewer = trees % 2 == 1 ? kCarol : viewers[(trees / 2) % viewers.size()];
        PullArgs args;
        args.root = tree.root;
        if (pick(3) != 0) args.limit = 1 + pick(8);
        if (pick(6) == 0) args.type = std::vector<std::string>{"topic", "comment", "note"}[pick(3)];
        const size_t budget = pick(2) == 0 ? kPageBudget : 40 + pick(400);
        const sdk::Peer peer{kAlice, viewer, Bytes(32, 3), Bytes(32, 4), "quorin", true};
        // Nothing is written while the tree's pages are read: one context
        // serves them after the first, which makes its own.
        auto ctx = g.store().visibility_context(viewer);
        ASSERT_TRUE(ctx.ok());
        for (int guard = 0; guard < 200; ++guard) {
          const bool first = guard == 0;
          auto want = whole_tree_page(g.store(), args, peer, budget, first ? nullptr : &*ctx);
          auto got = first ? select_pull_page(g.store(), args, peer, budget)
                           : select_pull_page(g.store(), *ctx, args, peer, budget);
          ASSERT_TRUE(want.ok()) << want.error();
          ASSERT_TRUE(got.ok());
          ++pages;
          ASSERT_EQ(shown(*got), shown(*want)) << "tree " << trees << " viewer " << base::to_hex(viewer).substr(0, 2)
                                               << " since " << args.since;
          ASSERT_EQ(*got, *want);
          if (want->empty()) break;
          ++nonempty;
          args.since = static_cast<uint64_t>(want->back().received_at);
        }
      }
    }
  }
  EXPECT_EQ(trees, 300u);
  // The cases reached something: pages with entries, most of them.
  EXPECT_GT(nonempty, pages / 2);
}

// A tree deeper than the statement keys (a long chain of replies, live
// and then deleted) is read the long way, with the same pages.
TEST(PullPage, ADeepTreeGivesTheSamePages) {
  Generated g;
  g.begin();
  const Id32 root = g.doc({{"_type", T("topic")}, {"uid", B(kAlice)}, {"share", M({{"public", Bool(true)}})}}, kAlice);
  g.entry(root, "topic", 1);
  Id32 above = root;
  std::vector<Id32> chain;
  for (int i = 0; i < 150; ++i) {
    above = g.doc({{"_type", T("comment")}, {"uid", B(kAlice)}, {"parent", sorv_test::BI(above)},
                   {"share", M({{"ref", T("parent")}})}},
                  kAlice);
    g.entry(above, "comment", 1 + i % 7);
    chain.push_back(above);
  }
  g.commit();
  for (size_t i = 80; i < chain.size(); ++i) g.trash(chain[i], "comment");
  auto by_statement = g.sql()->tree_log_after(root, 0, 1000);
  auto by_reads = g.sql()->store::Persistence::tree_log_after(root, 0, 1000);
  ASSERT_TRUE(by_statement.ok() && by_reads.ok());
  EXPECT_EQ(by_statement->size(), 151u);
  EXPECT_EQ(*by_statement, *by_reads);
  PullArgs args;
  args.root = root;
  args.limit = 40;
  const sdk::Peer peer{kAlice, kBob, Bytes(32, 3), Bytes(32, 4), "quorin", true};
  for (int guard = 0; guard < 20; ++guard) {
    auto want = whole_tree_page(g.store(), args, peer, kPageBudget);
    auto got = select_pull_page(g.store(), args, peer, kPageBudget);
    ASSERT_TRUE(want.ok() && got.ok());
    ASSERT_EQ(*got, *want) << "since " << args.since;
    if (want->empty()) break;
    args.since = static_cast<uint64_t>(want->back().received_at);
  }
}

// Forwards every read to the database, counting the rows it answers with.
class RowCounter final : public store::Persistence {
 public:
  explicit RowCounter(std::shared_ptr<store::Persistence> inner) : in_(std::move(inner)) {}
  size_t rows() const { return rows_.load(); }
  void reset() { rows_ = 0; }

#define ONE(ret, name, params, args)                                       \
  store::PersistenceResult<ret> name params override {                      \
    auto got = in_->name args;                                              \
    if (got.ok()) rows_ += 1;                                               \
    return got;                                                             \
  }
#define MANY(ret, name, params, args)                                      \
  store::PersistenceResult<ret> name params override {                      \
    auto got = in_->name args;                                              \
    if (got.ok()) rows_ += got->size();                                       \
    return got;                                                             \
  }
  ONE(void, put_document, (const Id32& h, const store::StoredDocument& d), (h, d))
  ONE(std::optional<store::StoredDocument>, get_document, (const Id32& h), (h))
  ONE(void, append_log, (store::LogEntry e), (std::move(e)))
  ONE(std::optional<store::LogEntry>, log_entry, (const Id32& h), (h))
  MANY(std::vector<store::LogEntry>, log_of_root, (const Id32& r), (r))
  MANY(std::vector<store::LogEntry>, log_of_root_since, (const Id32& r, int64_t s), (r, s))
  ONE(void, delete_document, (const Id32& h), (h))
  ONE(void, put_trash, (store::TrashEntry e), (std::move(e)))
  ONE(std::optional<store::TrashEntry>, trash_entry, (const Id32& r), (r))
  MANY(std::vector<store::TrashEntry>, trash_of_group, (const Id32& g), (g))
  MANY(std::vector<store::TrashEntry>, all_trash, (), ())
  ONE(void, delete_trash, (const Id32& r), (r))
  ONE(void, delete_log, (const Id32& r), (r))
  ONE(void, ban_root, (const Id32& r), (r))
  ONE(void, unban_root, (const Id32& r), (r))
  ONE(bool, is_banned, (const Id32& r), (r))
  MANY(std::vector<Id32>, all_bans, (), ())
  MANY(std::vector<store::DocumentRow>, query, (const store::Filter& f), (f))
  MANY(std::vector<store::DocumentRow>, query_page, (const store::Filter& f, uint64_t l, uint64_t o), (f, l, o))
  MANY(std::vector<store::TypeCount>, count_by_type, (const Id32& p), (p))
  MANY(std::vector<store::DocumentRow>, subtree, (const Id32& r), (r))
  MANY(std::vector<store::LogEntry>, log_of_roots_since, (const std::vector<Id32>& r, int64_t s), (r, s))
  MANY(std::vector<store::TreeLogRow>, tree_log_after, (const Id32& r, int64_t s, size_t l), (r, s, l))
#undef ONE
#undef MANY

 private:
  std::shared_ptr<store::Persistence> in_;
  std::atomic<size_t> rows_{0};
};

// Serving a page reads about the page's rows: the first and the last page
// of a 10,000-document tree alike, not the tree.
TEST(PullPage, APageReadsAboutItsRowsWhateverTheTreesSize) {
  Generated g;
  g.begin();
  const Id32 root = g.doc({{"_type", T("topic")}, {"uid", B(kAlice)}, {"share", M({{"public", Bool(true)}})}}, kAlice);
  g.entry(root, "topic", 1);
  // Two levels, so the walk goes deeper than the root's children.
  std::vector<Id32> parents{root};
  for (int i = 1; i < 10000; ++i) {
    const Id32& parent = parents[static_cast<size_t>(i) % parents.size()];
    const Id32 d = g.doc({{"_type", T("comment")}, {"uid", B(kAlice)}, {"parent", sorv_test::BI(parent)},
                          {"share", M({{"ref", T("parent")}})}},
                         kAlice);
    g.entry(d, "comment", 1 + i);
    if (parents.size() < 100) parents.push_back(d);
  }
  g.commit();
  auto counted = std::make_shared<RowCounter>(g.sql());
  store::Store store(counted);
  const sdk::Peer peer{kAlice, kBob, Bytes(32, 3), Bytes(32, 4), "quorin", true};

  struct Case {
    const char* name;
    uint64_t since;
    size_t entries;
  };
  const Case cases[] = {{"the first page", 0, 500}, {"the last page", 9600, 400}};
  for (const auto& c : cases) {
    PullArgs args;
    args.root = root;
    args.since = c.since;
    args.limit = 500;
    counted->reset();
    auto page = select_pull_page(store, args, peer, kPageBudget);
    ASSERT_TRUE(page.ok()) << c.name;
    EXPECT_EQ(page->size(), c.entries) << c.name;
    // The log rows of the page and one more, each document once and the
    // parents its share refers to (a hundred here).
    EXPECT_LE(counted->rows(), 3 * args.limit.value()) << c.name;
  }
}

}  // namespace
}  // namespace sorv_sync::protocol
