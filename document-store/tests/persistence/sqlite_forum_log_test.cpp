// The log by forum: forum_log_after answers from it what the reads it is
// built on give (every document of the forum queried, their logs merged),
// whichever of a document and its entries is stored first, through edits
// that move a document between forums, deletions, restores and purges, and
// for a database written before it had the log by forum.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/hex.hpp"
#include "sql_test_support.hpp"

namespace {

using namespace persistence_test;
using cbor::CborValue;
using store::StoredDocument;

const std::vector<std::string> kTypes = {"forumPost", "forumComment", "forumStatement"};

class ForumLog : public DsFixture {
 protected:
  static base::Id32 forum(uint8_t f) {
    base::Id32 id;
    id.fill(f);
    return id;
  }
  // Document `id` of `type` in forum `f` (none: no forum field).
  void put(uint8_t id, const std::string& type, std::optional<uint8_t> f) {
    std::vector<std::pair<std::string, CborValue>> fields{{"_type", CborValue::text(type)},
                                                           {"n", CborValue::integer(id)}};
    if (f) fields.emplace_back("forum", CborValue::bytes(base::ByteView(forum(*f))));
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
  void trash(uint8_t id) {
    auto got = db_->get_document(id_of(id));
    ASSERT_TRUE(got.ok() && *got);
    ASSERT_TRUE(db_->delete_document(id_of(id)).ok());
    ASSERT_TRUE(db_->put_trash(store::TrashEntry{id_of(id), (*got)->doc, (*got)->luid, std::nullopt, std::nullopt,
                                                 {1}, 1, id_of(id)})
                    .ok());
  }
  void restore(uint8_t id) {
    auto got = db_->trash_entry(id_of(id));
    ASSERT_TRUE(got.ok() && *got);
    ASSERT_TRUE(db_->delete_trash(id_of(id)).ok());
    ASSERT_TRUE(db_->put_document(id_of(id), StoredDocument{(*got)->doc, (*got)->luid, std::nullopt}).ok());
  }
  // The entries' own numbers, in the answer's order.
  static std::vector<int> numbers(const std::vector<store::ForumLogRow>& rows) {
    std::vector<int> out;
    for (const auto& r : rows) out.push_back(r.entry.cbor.empty() ? -1 : r.entry.cbor[0]);
    return out;
  }
  // Both reads agree for forum `f` from every receipt time and with
  // limits that cut groups; the whole answer from 0.
  std::vector<int> both(uint8_t f) {
    for (int64_t since : {0, 1, 2, 3, 4, 5, 9})
      for (size_t limit : {size_t{1}, size_t{2}, size_t{3}, size_t{100}}) {
        auto indexed = db_->forum_log_after(forum(f), kTypes, since, limit);
        auto built = db_->store::Persistence::forum_log_after(forum(f), kTypes, since, limit);
        EXPECT_TRUE(indexed.ok() && built.ok());
        if (indexed.ok() && built.ok()) {
          EXPECT_EQ(*indexed, *built) << "since " << since << ", limit " << limit;
        }
      }
    auto all = db_->forum_log_after(forum(f), kTypes, 0, 100);
    return all.ok() ? numbers(*all) : std::vector<int>{};
  }
};

TEST_F(ForumLog, AnswersWhatTheReadsItStandsForGive) {
  struct Step {
    const char* name;
    std::function<void()> act;
    std::vector<int> forum_one;  // the entries of forum 1 from 0
  };
  const std::vector<Step> steps = {
      {"a post, two entries at one time and one later", [&] { put(1, "forumPost", 1), log(1, 11, 2), log(1, 12, 2),
                                                              log(1, 13, 4); },
       {11, 12, 13}},
      // The rows the edit finds are there already.
      {"an edit that stays in the forum", [&] { put(1, "forumPost", 1); }, {11, 12, 13}},
      {"entries stored before their comment", [&] { log(2, 21, 2), log(2, 22, 3), put(2, "forumComment", 1); },
       {11, 12, 21, 22, 13}},
      // Equal times go by the type's place, then by the document.
      {"a statement and a post stored later", [&] { put(3, "forumStatement", 1), log(3, 31, 2), put(4, "forumPost", 1),
                                                    log(4, 41, 2); },
       {11, 12, 41, 21, 31, 22, 13}},
      {"another forum, a follow, a document without a forum",
       [&] { put(5, "forumPost", 2), log(5, 51, 2), put(6, "forumFollow", 1), log(6, 61, 2), put(7, "forumPost", {}),
             log(7, 71, 2); },
       {11, 12, 41, 21, 31, 22, 13}},
      {"an edit moves a post into the forum", [&] { put(5, "forumPost", 1), log(5, 52, 5); },
       {11, 12, 41, 51, 21, 31, 22, 13, 52}},
      {"and one out of it", [&] { put(4, "forumPost", 2); }, {11, 12, 51, 21, 31, 22, 13, 52}},
      {"a deleted comment", [&] { trash(2); }, {11, 12, 51, 31, 13, 52}},
      {"restored", [&] { restore(2); }, {11, 12, 51, 21, 31, 22, 13, 52}},
      {"a purged post's log", [&] { ASSERT_TRUE(db_->delete_log(id_of(1)).ok()); }, {51, 21, 31, 22, 52}},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(both(1), step.forum_one) << step.name;
  }
  EXPECT_EQ(both(2), (std::vector<int>{41})) << "the post moved to forum 2";
  auto r = raw();
  EXPECT_EQ(r->scalar("SELECT count(*) FROM _ds_forum_log WHERE hash NOT IN (SELECT hash FROM _ds_log)"), 0)
      << "a purged log leaves nothing behind";
}

TEST_F(ForumLog, ADatabaseFromBeforeTheLogByForumIsFilledOnOpening) {
  {
    auto r = raw();
    for (const char* drop : {"DROP TRIGGER _ds_forum_log_entry", "DROP TRIGGER _ds_forum_log_document",
                             "DROP TRIGGER _ds_forum_log_edit", "DROP TRIGGER _ds_forum_log_gone",
                             "DROP TABLE _ds_forum_log"})
      ASSERT_EQ(r->exec(drop), SQLITE_OK) << drop << ": " << r->last_error();
    // What is left is the schema an older version wrote: nothing of the log
    // by forum, so the rows below go in without it.
    ASSERT_EQ(r->scalar("SELECT count(*) FROM sqlite_master WHERE name LIKE '%forum_log%' OR sql LIKE '%forum_log%'"),
              0);
  }
  put(1, "forumPost", 1);
  log(1, 11, 2);
  put(2, "forumComment", 1);
  log(2, 21, 1);
  put(3, "forumPost", 2);
  log(3, 31, 1);
  db_.reset();
  auto reopened = sqlite::SqlitePersistence::open_encrypted(path(), secret_of(0x5e));
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  db_ = std::move(reopened).value();
  EXPECT_EQ(both(1), (std::vector<int>{21, 11}));
  EXPECT_EQ(both(2), (std::vector<int>{31}));
  EXPECT_EQ(raw()->scalar("SELECT count(*) FROM _ds_forum_log"), 3) << "filled from the entries already stored";
  // Once filled, later entries come through the triggers.
  log(1, 12, 3);
  EXPECT_EQ(both(1), (std::vector<int>{21, 11, 12}));
}

TEST_F(ForumLog, APageIsFoundThroughTheLogByForumsKey) {
  auto r = raw();
  sqlite3_stmt* st = nullptr;
  const std::string sql = "EXPLAIN QUERY PLAN " + sqlite::forum_log_after_sql(kTypes.size());
  ASSERT_EQ(sqlite3_prepare_v2(r->get(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << r->last_error();
  std::string plan;
  while (sqlite3_step(st) == SQLITE_ROW) plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + ";";
  sqlite3_finalize(st);
  EXPECT_NE(plan.find("SEARCH k USING PRIMARY KEY (forum=? AND received_at>?)"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
}

}  // namespace
