// The reads over a whole tree at once (subtree, log_of_roots_since): the
// same answer, in the same order, as the one-query-per-document reads they
// stand for, and plans that stay on the indexes.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/hex.hpp"
#include "document-store/doc_cbor.hpp"
#include "sql_test_support.hpp"

namespace {

using namespace persistence_test;
using cbor::CborValue;
using store::StoredDocument;

class TreeReads : public DsFixture {
 protected:
  // Stores document `id` below `parent` (none: a root).
  void put(uint8_t id, std::optional<uint8_t> parent, std::optional<base::Bytes> raw_parent = std::nullopt) {
    std::vector<std::pair<std::string, CborValue>> fields{{"n", CborValue::integer(id)}};
    if (parent) fields.emplace_back("parent", CborValue::bytes(base::ByteView(id_of(*parent))));
    if (raw_parent) fields.emplace_back("parent", CborValue::bytes(*raw_parent));
    ASSERT_TRUE(db_->put_document(id_of(id), StoredDocument{doc_of(std::move(fields)), {id}, std::nullopt}).ok());
  }
  void log(uint8_t root, uint8_t n, int64_t received_at) {
    store::LogEntry e;
    e.hash = id_of(n);
    e.hash[1] = 0x4c;
    e.root = id_of(root);
    e.doc_type = "note";
    e.time = 1;
    e.received_at = received_at;
    e.cbor = base::Bytes{n};
    ASSERT_TRUE(db_->append_log(e).ok());
  }
  std::vector<int> ids(const store::PersistenceResult<std::vector<store::DocumentRow>>& rows) {
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().text());
    std::vector<int> out;
    if (rows.ok())
      for (const auto& r : *rows) out.push_back(r.first[0]);
    return out;
  }
  std::string plan(const std::string& sql) {
    auto r = raw();
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(r->get(), ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr), SQLITE_OK);
    std::string out;
    while (st && sqlite3_step(st) == SQLITE_ROW) out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + ";";
    sqlite3_finalize(st);
    return out;
  }
};

// 1 ─┬ 3 ─┬ 5
//    │    └ 2 (stored before its siblings' order would suggest)
//    ├ 4 ─── 6 ── 1 (a cycle back to the root, which is never listed)
//    └ 7
// 8 ── 9 (another tree); 10 below a 31-byte parent; 11 ⇄ 12 (a cycle).
TEST_F(TreeReads, SubtreeIsTheWalkOfOneQueryPerDocument) {
  put(7, 1);
  put(3, 1);
  put(5, 3);
  put(4, 1);
  put(2, 3);
  put(6, 4);
  put(1, 6);
  put(8, std::nullopt);
  put(9, 8);
  put(10, std::nullopt, base::Bytes(31, 1));
  put(11, 12);
  put(12, 11);
  struct Case {
    const char* name;
    uint8_t root;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {"a tree with a cycle to its root", 1, {7, 3, 4, 6, 5, 2}},
      {"below a child", 3, {5, 2}},
      {"a leaf", 9, {}},
      {"an unknown root", 0x42, {}},
      {"a cycle without a root", 11, {12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fast = db_->subtree(id_of(c.root));
    auto walked = db_->store::Persistence::subtree(id_of(c.root));
    ASSERT_TRUE(fast.ok() && walked.ok());
    EXPECT_EQ(ids(fast), c.expected);
    EXPECT_EQ(*fast, *walked);
  }
  const std::string p = plan(sqlite::kSubtreeSql);
  EXPECT_NE(p.find("idx_documents_parent"), std::string::npos) << p;
  EXPECT_EQ(p.find("SCAN d"), std::string::npos) << p;
  EXPECT_EQ(p.find("SCAN _ds_documents"), std::string::npos) << p;
}

// Equal receipt times across roots and within one; more roots than one
// statement takes; a root listed twice.
TEST_F(TreeReads, LogsOfManyRootsAreTheMergeOfEachRootsLog) {
  const size_t many = sqlite::SqlitePersistence::kLogRootsPerQuery + 7;
  std::vector<base::Id32> roots;
  for (size_t i = 0; i < many; ++i) {
    base::Id32 r = id_of(static_cast<uint8_t>(i % 200));
    r[2] = static_cast<uint8_t>(i / 200);
    roots.push_back(r);
  }
  roots.push_back(roots[3]);
  uint8_t n = 0;
  auto add = [&](size_t root, int64_t at) {
    store::LogEntry e;
    e.hash = id_of(++n);
    e.hash[1] = 0x4c;
    e.root = roots[root];
    e.time = 1;
    e.received_at = at;
    e.cbor = base::Bytes{n};
    ASSERT_TRUE(db_->append_log(e).ok());
  };
  add(5, 30);
  add(2, 30);
  add(2, 10);
  add(many - 1, 10);
  add(0, 30);
  add(2, 30);
  add(many - 2, 20);
  add(3, 20);
  log(0xee, 0xee, 15);  // a root not asked for
  for (int64_t since : {int64_t{0}, int64_t{10}, int64_t{29}, int64_t{30}, INT64_MAX}) {
    SCOPED_TRACE(since);
    auto fast = db_->log_of_roots_since(roots, since);
    auto each = db_->store::Persistence::log_of_roots_since(roots, since);
    ASSERT_TRUE(fast.ok() && each.ok());
    EXPECT_EQ(*fast, *each);
    if (since == 0) {
      std::vector<int> order;
      for (const auto& e : *fast) order.push_back(e.cbor[0]);
      EXPECT_EQ(order, (std::vector<int>{3, 4, 8, 7, 5, 2, 6, 1}));
    }
  }
  EXPECT_TRUE(db_->log_of_roots_since({}, 0)->empty());
  const std::string p = plan(sqlite::log_of_roots_since_sql());
  EXPECT_NE(p.find("idx_log_root_received"), std::string::npos) << p;
  EXPECT_EQ(p.find("SCAN"), std::string::npos) << p;
}

// A tree's log read from a cursor equals the reads it stands for, from any
// cursor and for any limit: trees sharing one log, documents below others,
// below unknown ones and in loops, deleted documents below live and below
// deleted ones, equal receipt times, and entries of other trees between
// (enough of them, in some rounds, that the tree's own walk takes over).
TEST_F(TreeReads, ATreesLogFromACursorIsTheReadsItStandsFor) {
  std::mt19937 rng(20261216);
  auto pick = [&rng](size_t n) { return static_cast<size_t>(std::uniform_int_distribution<size_t>(0, n - 1)(rng)); };
  size_t compared = 0, nonempty = 0;
  // The rows are written without waiting for the disk: what is read back is
  // the same, in a fraction of the time.
  auto pragma = [this](const char* sql) {
    auto guard = db_->connection()->mutex().lock();
    ASSERT_TRUE(sqlite::execute(db_->connection()->handle(), sql, {}).ok()) << sql;
  };
  pragma("PRAGMA synchronous = OFF");
  pragma("PRAGMA journal_mode = MEMORY");
  for (int round = 0; round < 8; ++round) {
    auto id = [round](size_t i) {
      base::Id32 h{};
      h.fill(0x77);
      h[0] = static_cast<uint8_t>(round);
      h[1] = static_cast<uint8_t>(i);
      h[2] = static_cast<uint8_t>(i >> 8);
      return h;
    };
    const size_t documents = 20 + pick(60);
    std::vector<base::Id32> docs;
    std::vector<store::Document> bodies;
    for (size_t i = 0; i < documents; ++i) {
      std::vector<std::pair<std::string, CborValue>> fields{{"n", CborValue::integer(int64_t(i))}};
      // Three roots; the rest mostly below an earlier document, now and
      // then below a later one (loops), an unknown one, or none.
      if (i >= 3) {
        const size_t how = pick(20);
        base::Id32 parent = how == 0 ? id(documents + 500) : how == 1 ? id(pick(documents)) : id(pick(i));
        if (how != 2) fields.emplace_back("parent", CborValue::bytes(base::ByteView(parent)));
      }
      bodies.push_back(doc_of(std::move(fields)));
      docs.push_back(id(i));
      ASSERT_TRUE(db_->put_document(docs.back(), StoredDocument{bodies.back(), {1}, std::nullopt}).ok());
    }
    const int64_t moments = 1 + int64_t(pick(12));
    size_t n = 0;
    auto log = [&](const base::Id32& root) {
      store::LogEntry e;
      e.hash = store::sha256(base::Bytes{uint8_t(round), uint8_t(n), uint8_t(n >> 8), 0x4c});
      ++n;
      e.root = root;
      e.doc_type = "note";
      e.time = 1;
      e.received_at = 1 + int64_t(pick(size_t(moments)));
      e.cbor = base::Bytes{uint8_t(n)};
      ASSERT_TRUE(db_->append_log(e).ok());
    };
    for (const auto& d : docs)
      for (size_t k = 1 + pick(3); k > 0; --k) log(d);
    // Entries of no tree here; many of them in some rounds.
    for (size_t k = round % 4 == 0 ? 700 : pick(5); k > 0; --k) log(id(documents + 1000 + pick(50)));
    for (size_t i = 3; i < documents; ++i) {
      if (pick(4) != 0) continue;
      store::TrashEntry t;
      t.root = docs[i];
      t.doc = bodies[i];
      t.luid = {1};
      t.deleted_by = {2};
      t.deleted_at = 5;
      t.grp = docs[i];
      ASSERT_TRUE(db_->put_trash(t).ok());
      ASSERT_TRUE(db_->delete_document(docs[i]).ok());
    }
    for (size_t r : {size_t{0}, size_t{1}, size_t{2}, 3 + pick(documents - 3)}) {
      for (int trial = 0; trial < 6; ++trial) {
        const int64_t since = trial == 0 ? 0 : int64_t(pick(size_t(moments) + 1));
        const size_t limit = std::vector<size_t>{1, 2, 3, 7, 20, 1000}[pick(6)];
        SCOPED_TRACE("round " + std::to_string(round) + " root " + std::to_string(r) + " since " +
                     std::to_string(since) + " limit " + std::to_string(limit));
        auto fast = db_->tree_log_after(docs[r], since, limit);
        auto walked = db_->store::Persistence::tree_log_after(docs[r], since, limit);
        ASSERT_TRUE(fast.ok()) << fast.error().text();
        ASSERT_TRUE(walked.ok());
        ASSERT_EQ(*fast, *walked);
        ++compared;
        if (!fast->empty()) ++nonempty;
      }
    }
  }
  EXPECT_GT(nonempty, compared / 2);
}

// A store made before the log had its receipt-order index gains it when
// opened, with what it held.
TEST_F(TreeReads, AStoreWithoutTheReceiptIndexGainsItWhenOpened) {
  put(1, std::nullopt);
  put(2, 1);
  log(1, 1, 5);
  log(2, 2, 6);
  db_.reset();
  {
    auto r = raw();
    ASSERT_EQ(r->exec("DROP INDEX idx_log_received;"), SQLITE_OK) << r->last_error();
  }
  auto again = sqlite::SqlitePersistence::open_encrypted(path(), secret_of(0x5e));
  ASSERT_TRUE(again.ok()) << again.error().text();
  db_ = std::move(again).value();
  EXPECT_EQ(raw()->scalar("SELECT count(*) FROM sqlite_master WHERE name = 'idx_log_received'"), 1);
  auto rows = db_->tree_log_after(id_of(1), 0, 10);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].entry.cbor, base::Bytes{1});
  EXPECT_EQ((*rows)[1].entry.cbor, base::Bytes{2});
}

}  // namespace
