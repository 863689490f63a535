// forum.sync pages read from the log by forum: on generated forums they are,
// page after page and for every caller, the pages the whole-forum selection
// gives (every post, comment and statement of the forum queried, the
// consistent selection made over all of them, each kept root's visible log
// read, sorted and cut by the page rule), and what one page reads from the
// store does not grow with the forum.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/hex.hpp"
#include "document-store/persistence.hpp"
#include "document-store/sqlite.hpp"
#include "document-store/store.hpp"
#include "forums/reads.hpp"
#include "forums/statements/fields.hpp"
#include "forums/statements/loading.hpp"
#include "forums/sync.hpp"
#include "sorv-testing/cbor_builders.hpp"
#include "sorv-testing/document_builders.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace forums {
namespace {

using base::Bytes;
using base::Id32;
using cbor::CborValue;
using sorv_test::A;
using sorv_test::B;
using sorv_test::BI;
using sorv_test::Bool;
using sorv_test::D;
using sorv_test::M;
using sorv_test::T;
using Fields = std::vector<std::pair<std::string, CborValue>>;
using Page = base::Expected<std::vector<store::Envelope>, SyncRefusal>;

Bytes identity(uint8_t fill) { return Bytes(32, fill); }

const Bytes kHost = identity(0xA1);   // follows the forums; its documents are served
const Bytes kBob = identity(0xB0);    // named in `users` shares
const Bytes kCarol = identity(0xC0);  // only ever a member of a group
const Bytes kDave = identity(0xD0);   // sees what is public
const Bytes kEve = identity(0xE0);    // another local identity here, given nothing

// The landed serving: the whole forum selected, every kept root's visible
// log read, sorted by receipt and cut by the page rule.
Page whole_forum_page(const store::Store& store, const ServeRequest& request, size_t budget,
                      const share::VisibilityContext& ctx) {
  const SyncArgs& args = request.args;
  auto follow = find_follow(store, request.luid, args.key);
  if (!follow) return std::vector<store::Envelope>{};
  auto query = [&](const char* type) {
    store::Filter filter = store::Filter::eq({}, "_type", CborValue::text(type));
    filter = store::Filter::eq(std::move(filter), "forum", CborValue::bytes(base::ByteView(args.key)));
    auto rows = store.query(filter);
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? std::move(rows).value() : std::vector<store::DocumentRow>{};
  };
  std::vector<ItemLinks> links;
  for (const auto& [hash, stored] : query("forumPost")) links.push_back(item_links(hash, ItemKind::Post, stored.doc.value()));
  for (const auto& [hash, stored] : query("forumComment"))
    links.push_back(item_links(hash, ItemKind::Comment, stored.doc.value()));
  const HashSet keep = select_consistent_items(args.key, follow->license, links, invalid_cross_targets(links, store));
  std::vector<Id32> roots;
  for (const auto& l : links)
    if (keep.count(l.hash)) roots.push_back(l.hash);
  const statements::SubjectIndex index = statements::subject_index(links, keep);
  for (const auto& [hash, stored] : query("forumStatement"))
    if (statements::subject_in_forum(statements::statement_fields(hash, stored.doc.value()), args.key, index))
      roots.push_back(hash);

  if (request.ruid.size() != 32) return std::vector<store::Envelope>{};
  std::vector<store::Envelope> records;
  std::unordered_set<Id32, KeyedIdHash> seen;
  for (const auto& root : roots) {
    auto entries =
        store.query_visible(root, request.ruid, ctx, args.since, std::nullopt, base::ByteView(request.luid), std::nullopt);
    EXPECT_TRUE(entries.ok());
    if (!entries.ok()) continue;
    for (const auto& e : *entries)
      if (seen.insert(e.hash).second) records.push_back(store::Envelope::from_log_entry(e));
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const store::Envelope& a, const store::Envelope& b) { return a.received_at < b.received_at; });
  auto n = sorv_sync::protocol::page_length(records, args.limit, budget);
  if (!n.ok()) return SyncRefusal{sorv_sync::protocol::kPageTooLargeCode, n.error().message()};
  records.resize(*n);
  return records;
}

// A store over its own database, written row by row so that every entry
// gets the receipt time the case needs.
class Generated {
 public:
  Generated() {
    auto opened = sqlite::SqlitePersistence::open(dir_ / "ds.db");
    EXPECT_TRUE(opened.ok());
    sql_ = *opened;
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
  const std::shared_ptr<sqlite::SqlitePersistence>& sql() const { return sql_; }
  void begin() { exec("BEGIN"); }
  void commit() { exec("COMMIT"); }

  Id32 doc(Fields fields, const Bytes& luid) {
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
    store::TrashEntry t{hash, (*got)->doc, (*got)->luid, std::nullopt, type, kHost, 1, hash};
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

const Id32& license() { return store::license_v1(); }
Id32 other_license() {
  Id32 id;
  id.fill(0x4c);
  return id;
}

// A forum of up to `size` posts, comments and statements with links of every
// kind the selection weighs (other forums and licences, cross-posts to posts,
// comments and nothing, replies across posts and to dropped comments,
// statements about people, kept and dropped items and the wrong type), shares
// of every form, documents of another local identity, some deleted, and
// entries received in few distinct moments so that groups hold several
// documents. Returns the forum's key.
Id32 generate(Generated& g, std::mt19937& rng, const Id32& group, size_t size) {
  auto pick = [&rng](size_t n) { return static_cast<size_t>(std::uniform_int_distribution<size_t>(0, n - 1)(rng)); };
  Id32 key, elsewhere;
  for (auto& b : key) b = static_cast<uint8_t>(pick(256));
  for (auto& b : elsewhere) b = static_cast<uint8_t>(pick(256));
  const std::vector<Bytes> authors = {kHost, kBob, kCarol, kEve};
  auto share = [&]() -> std::optional<CborValue> {
    switch (pick(7)) {
      case 0:
      case 1: return M({{"public", Bool(true)}});
      case 2: return M({{"users", M({{base::to_hex(kBob), Bool(true)}})}});
      case 3: return M({{"self", Bool(true)}});
      case 4: return M({{"tokens", A({T("group_" + base::to_hex(group))})}});
      case 5: return M({});
      default: return std::nullopt;
    }
  };
  auto some = [&](const std::vector<Id32>& from) {
    return from.empty() || pick(8) == 0 ? store::sha256(Bytes{static_cast<uint8_t>(pick(256))}) : from[pick(from.size())];
  };
  auto base_fields = [&](const char* type) {
    Fields f{{"_type", T(type)}, {"uid", B(authors[pick(authors.size())])}};
    f.emplace_back("forum", BI(pick(10) == 0 ? elsewhere : key));
    if (auto s = share()) f.emplace_back("share", std::move(*s));
    return f;
  };
  auto luid = [&] { return pick(10) == 0 ? kEve : kHost; };

  g.doc({{"_type", T("forumFollow")}, {"uid", B(kHost)}, {"forum", BI(key)},
         {"license", BI(pick(8) == 0 ? other_license() : license())}, {"title", T("Forum")}},
        kHost);
  std::vector<std::pair<Id32, std::string>> docs;
  std::vector<Id32> posts, comments, all;
  const size_t n = 1 + pick(size);
  for (size_t i = 0; i < n; ++i) {
    switch (pick(3)) {
      case 0: {
        Fields f = base_fields("forumPost");
        f.emplace_back("license", BI(pick(8) == 0 ? other_license() : license()));
        if (pick(5) == 0) f.emplace_back("crossOf", BI(some(all)));
        posts.push_back(g.doc(std::move(f), luid()));
        docs.emplace_back(posts.back(), "forumPost");
        break;
      }
      case 1: {
        Fields f = base_fields("forumComment");
        f.emplace_back("license", BI(pick(8) == 0 ? other_license() : license()));
        if (pick(12) != 0) f.emplace_back("post", BI(some(posts)));
        if (pick(3) == 0) f.emplace_back("replyTo", BI(some(comments)));
        comments.push_back(g.doc(std::move(f), luid()));
        docs.emplace_back(comments.back(), "forumComment");
        break;
      }
      default: {
        Fields f = base_fields("forumStatement");
        static const char* const kinds[] = {"identity", "forumPost", "forumComment", "note"};
        const char* kind = kinds[pick(4)];
        f.emplace_back("kind", T("score"));
        f.emplace_back("subjectType", T(kind));
        // Now and then about a document of another type than it says.
        const Id32 subject =
            pick(6) == 0 ? some(all) : std::string(kind) == "forumComment" ? some(comments) : some(posts);
        f.emplace_back("subject", BI(subject));
        docs.emplace_back(g.doc(std::move(f), luid()), "forumStatement");
        break;
      }
    }
    all.push_back(docs.back().first);
  }
  const int64_t moments = 1 + static_cast<int64_t>(pick(8));
  for (const auto& [hash, type] : docs) {
    const size_t entries = 1 + pick(3);
    for (size_t e = 0; e < entries; ++e) g.entry(hash, type, 1 + static_cast<int64_t>(pick(moments)));
  }
  for (const auto& [hash, type] : docs)
    if (pick(8) == 0) g.trash(hash, type);
  return key;
}

// Pages from 0 to the end for one caller under one limit and budget, the
// stored position's against the whole forum's.
void compare_pages(const store::Store& store, const Id32& key, const Bytes& caller, std::optional<uint64_t> limit,
                   size_t budget, const std::string& label) {
  // No context is made for what is no identity; neither side asks it.
  auto ctx = caller.size() == 32 ? store.visibility_context(caller)
                                 : store::StoreResult<share::VisibilityContext>(share::VisibilityContext{});
  ASSERT_TRUE(ctx.ok());
  ServeRequest request{kHost, caller, SyncArgs{key, 0, limit}};
  for (int guard = 0; guard < 200; ++guard) {
    const Page want = whole_forum_page(store, request, budget, *ctx);
    const Page got = serve_forum_sync(store, request, budget, &*ctx);
    ASSERT_EQ(got.ok(), want.ok()) << label << " since " << request.args.since;
    if (!want.ok()) {
      EXPECT_EQ(got.error(), want.error()) << label;
      return;
    }
    ASSERT_EQ(*got, *want) << label << " since " << request.args.since;
    if (want->empty()) return;
    request.args.since = static_cast<uint64_t>(want->back().received_at);
  }
  ADD_FAILURE() << label << ": no end";
}

// Every page of each forum, for callers, limits and budgets by turns.
void compare_forums(const store::Store& store, const std::vector<Id32>& forums, size_t first);

TEST(ForumSyncPages, EveryPageIsTheWholeForumsPage) {
  std::mt19937 rng(0x66f);
  // Thirty forums to a store: the whole-forum selection reads the whole
  // trash for every root, and would make a larger store slow to compare.
  for (int batch = 0; batch < 10; ++batch) {
    Generated g;
    g.begin();
    const Id32 group =
        g.doc({{"_type", T("group")}, {"uid", B(kHost)}, {"members", A({M({{"id", B(kCarol)}})})}}, kHost);
    std::vector<Id32> forums;
    for (int i = 0; i < 30; ++i) forums.push_back(generate(g, rng, group, 40));
    g.commit();
    compare_forums(g.store(), forums, batch * 30);
  }
}

void compare_forums(const store::Store& store, const std::vector<Id32>& forums, size_t first) {
  struct Caller {
    const char* name;
    Bytes uid;
  };
  const Caller callers[] = {{"bob", kBob}, {"carol (a member only)", kCarol}, {"dave", kDave}, {"the host", kHost},
                            {"a short identity", Bytes(31, 0xB0)}};
  const std::optional<uint64_t> limits[] = {std::nullopt, 1, 3, 7};
  // A budget a few records fill, so the size cut and the refusal of a
  // group too large come up too.
  const size_t budgets[] = {sorv_sync::protocol::kPageBudget, 400};
  for (size_t i = 0; i < forums.size(); ++i) {
    const size_t f = first + i;
    const Caller& c = callers[f % std::size(callers)];
    const auto limit = limits[(f / std::size(callers)) % std::size(limits)];
    const size_t budget = budgets[f % 7 == 0 ? 1 : 0];
    compare_pages(store, forums[i], c.uid, limit, budget,
                  "forum " + std::to_string(f) + ", " + c.name + ", limit " +
                      (limit ? std::to_string(*limit) : std::string("none")) + ", budget " + std::to_string(budget));
  }
}

// Forwards every read to the database, counting the rows it answers with.
class RowCounter final : public store::Persistence {
 public:
  explicit RowCounter(std::shared_ptr<store::Persistence> inner) : in_(std::move(inner)) {}
  size_t rows() const { return rows_.load(); }
  void reset() { rows_ = 0; }

#define ONE(ret, name, params, args) \
  store::PersistenceResult<ret> name params override { \
    auto got = in_->name args; \
    if (got.ok()) rows_ += 1; \
    return got; \
  }
#define MANY(ret, name, params, args) \
  store::PersistenceResult<ret> name params override { \
    auto got = in_->name args; \
    if (got.ok()) rows_ += got->size(); \
    return got; \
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
  MANY(std::vector<store::ForumLogRow>, forum_log_after,
       (const Id32& f, const std::vector<std::string>& t, int64_t s, size_t l), (f, t, s, l))
#undef ONE
#undef MANY

 private:
  std::shared_ptr<store::Persistence> in_;
  std::atomic<size_t> rows_{0};
};

// Serving a page reads about the page's rows: the first and the last page
// of a large forum alike, not the forum.
TEST(ForumSyncPages, APageReadsAboutItsRowsWhateverTheForumsSize) {
  Generated g;
  Id32 key;
  key.fill(0xf0);
  g.begin();
  g.doc({{"_type", T("forumFollow")}, {"uid", B(kHost)}, {"forum", BI(key)}, {"license", BI(license())},
         {"title", T("Forum")}},
        kHost);
  const CborValue open = M({{"public", Bool(true)}});
  int64_t at = 0;
  for (int p = 0; p < 1000; ++p) {
    const Id32 post = g.doc({{"_type", T("forumPost")}, {"uid", B(kHost)}, {"forum", BI(key)},
                             {"license", BI(license())}, {"share", open}},
                            kHost);
    g.entry(post, "forumPost", ++at);
    Id32 above{};
    for (int c = 0; c < 5; ++c) {
      Fields f{{"_type", T("forumComment")}, {"uid", B(kHost)}, {"forum", BI(key)}, {"license", BI(license())},
               {"post", BI(post)}, {"share", open}};
      // Replies five deep: a chain is read once, not once per reply.
      if (c > 0) f.emplace_back("replyTo", BI(above));
      above = g.doc(std::move(f), kHost);
      g.entry(above, "forumComment", ++at);
    }
    for (int s = 0; s < 4; ++s) {
      const Id32 st = g.doc({{"_type", T("forumStatement")}, {"uid", B(kBob)}, {"forum", BI(key)},
                             {"kind", T("score")}, {"subjectType", T("forumPost")}, {"subject", BI(post)},
                             {"share", open}},
                            kHost);
      g.entry(st, "forumStatement", ++at);
    }
  }
  g.commit();
  auto counted = std::make_shared<RowCounter>(g.sql());
  store::Store store(counted);
  auto ctx = store.visibility_context(kDave);
  ASSERT_TRUE(ctx.ok());

  struct Case {
    const char* name;
    uint64_t since;
    size_t records;
  };
  const Case cases[] = {{"the first page", 0, 500}, {"the last page", 9600, 400}};
  for (const auto& c : cases) {
    counted->reset();
    auto page = serve_forum_sync(store, ServeRequest{kHost, kDave, SyncArgs{key, c.since, kForumPageLimit}},
                                 sorv_sync::protocol::kPageBudget, &*ctx);
    ASSERT_TRUE(page.ok()) << c.name;
    EXPECT_EQ(page->size(), c.records) << c.name;
    // The log rows of the page and one more, the follow, and the documents
    // the page's items link to (their posts, replies' parents, subjects).
    EXPECT_LE(counted->rows(), 3 * kForumPageLimit) << c.name;
  }
}

}  // namespace
}  // namespace forums
