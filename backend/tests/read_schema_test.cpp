// The backend's part of `rendered.db` on a real keyed database: what a new
// database gets, that a second start changes nothing, the conversion of a
// generic read-cursor table, the back-fill of the full-text index from rows
// already in the type tables, and what each failing statement says while the
// others still run.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/read_schema.hpp"
#include "base/hex.hpp"
#include "rendered_db.hpp"
#include "search/fts.hpp"
#include "sorv-testing/capture_stderr.hpp"

namespace backend {
namespace {

using Rows = std::vector<std::vector<std::string>>;
using Lines = std::vector<std::string>;

// The tables expected for the document types; the first test adds the read cursor, progress and
// index tables to a copy.
const std::set<std::string> kTypeTables = {
    "profile",      "discussion",   "comment",   "channel",   "videoPost",       "card",         "album",
    "playlist",     "presentation", "invite",    "subscription", "workspace",    "workspacePublic",
    "appState",     "hostState",    "forumPost", "forumComment", "forumFollow",  "forumStatement",
};

// Runs the read schema with standard error captured; its lines.
Lines run_read_schema(const backend::testing::RenderedDb& db) {
  sorv_test::CaptureStderr err;
  ensure_read_schema(db.db());
  return err.lines();
}

// A document hash as hex: 32 bytes, each two of the digit `digit`.
std::string hash_hex(uint8_t digit) { return std::string(64, "0123456789abcdef"[digit % 16]); }

// Puts a rendered row straight into a type table.
std::string insert_row(const std::string& type, uint8_t digit, const std::string& content_json) {
  // The JSON goes between single quotes unescaped, so it must not hold a single quote itself. The
  // columns not named here stay NULL.
  return "INSERT INTO \"" + type + "\"(hash, content) VALUES (x'" + hash_hex(digit) + "', '" + content_json + "');";
}

TEST(ReadSchemaTest, NewDatabaseGetsEveryObjectAndASecondStartChangesNothing) {
  backend::testing::RenderedDb db;
  // A start with nothing to report logs nothing: empty type tables get no back-fill line.
  EXPECT_EQ(run_read_schema(db), Lines{});

  std::set<std::string> tables = kTypeTables;
  tables.insert({"readCursor", "video_progress", "doc_fts", "doc_fts_rowid"});
  for (const auto& t : tables) EXPECT_TRUE(db.names("table").count(t)) << t;
  for (const char* i : {"idx_readCursor_owner", "idx_comment_parent_created", "idx_comment_replyto_created",
                        "idx_videopost_parent_created", "idx_forumpost_forum", "idx_forumcomment_forum",
                        "idx_forumstatement_forum"})
    EXPECT_TRUE(db.names("index").count(i)) << i;
  EXPECT_EQ(db.columns("readCursor"),
            (Lines{"hash", "uid", "discussionHash", "lastReadTime", "createdAt", "updatedAt"}));
  EXPECT_EQ(db.columns("video_progress"), (Lines{"hash", "progress", "duration", "updatedAt"}));
  EXPECT_EQ(db.columns("doc_fts"), (Lines{"hash", "doc_type", "title", "body"}));
  EXPECT_EQ(db.columns("doc_fts_rowid"), (Lines{"hash", "id"}));
  EXPECT_EQ(db.columns("profile"), (Lines{"hash", "uid", "luid", "parent", "createdAt", "updatedAt", "content"}));

  // The schema shows objects made or dropped, while total_changes() counts rows inserted, updated
  // or deleted on this connection. Both have to stand still, since either one alone would miss the
  // other kind of change.
  const Rows schema = db.schema();
  const Rows changes_before = db.rows("SELECT total_changes()");
  EXPECT_EQ(run_read_schema(db), Lines{});
  EXPECT_EQ(db.schema(), schema);
  EXPECT_EQ(db.rows("SELECT total_changes()"), changes_before);
}

TEST(ReadSchemaTest, GenericReadCursorTableIsDroppedForAnEmptyFlatOne) {
  backend::testing::RenderedDb db;
  db.exec(
      "CREATE TABLE readCursor (hash BLOB PRIMARY KEY, uid BLOB, luid BLOB, parent BLOB, createdAt INTEGER, "
      "updatedAt INTEGER, content TEXT NOT NULL);" +
      insert_row("readCursor", 1, "{}"));

  EXPECT_EQ(run_read_schema(db),
            Lines{"[render] readCursor table in generic shape \xe2\x80\x94 dropping for flat re-render"});
  EXPECT_EQ(db.columns("readCursor"),
            (Lines{"hash", "uid", "discussionHash", "lastReadTime", "createdAt", "updatedAt"}));
  EXPECT_TRUE(db.names("index").count("idx_readCursor_owner"));
  // The old row is not carried over. There are no documents beside this database to render from,
  // so the new table stays empty.
  EXPECT_EQ(db.rows("SELECT count(*) FROM readCursor"), Rows{{"0"}});
  EXPECT_EQ(run_read_schema(db), Lines{}) << "the flat table is left alone";
}

TEST(ReadSchemaTest, BackfillIndexesTheRowsAlreadyInTheTypeTables) {
  backend::testing::RenderedDb db;
  // The rows below need their tables first, and the index must still be empty when the read schema
  // runs, or nothing would be back-filled.
  ensure_rendered_tables(db.db());
  struct Case {
    const char* type;
    uint8_t digit;
    const char* content;
    const char* title;
    const char* body;
  };
  // Fields are joined with one blank, a missing one counting as empty, and the ends are trimmed.
  // In the second profile the missing firstname between alias and lastname leaves two blanks,
  // "annie  Lee"; in the first the missing alias leaves a leading blank, which is trimmed away.
  // The card's description and the comment's parent stay out of the index.
  const Case cases[] = {
      {"profile", 1, R"({"firstname":"Ann","lastname":"Lee","status":"away"})", "Ann Lee", "away"},
      {"profile", 2, R"({"alias":"annie","lastname":"Lee","brief":"hi"})", "annie  Lee", "hi"},
      {"profile", 3, R"({"status":"s","brief":"b"})", "", "s b"},
      {"comment", 4, R"({"comment":"first!","parent":{"__buf":"ab"}})", "", "first!"},
      {"card", 5, R"({"title":"Card","summary":"short","description":"not indexed"})", "Card", "short"},
      {"videoPost", 6, R"({"title":"Clip","description":"a clip"})", "Clip", "a clip"},
      {"discussion", 7, R"({"name":"  Talk  ","description":"d"})", "Talk", "d"},
  };
  for (const auto& c : cases) db.exec(insert_row(c.type, c.digit, c.content));
  // No back-fill line may name this type, and the count below stays at 7 instead of 8.
  db.exec(insert_row("invite", 8, R"({"name":"not an indexed type"})"));

  // The lines are compared in order, which is the back-fill's own order of types and not the one
  // in which the rows were inserted.
  EXPECT_EQ(run_read_schema(db),
            (Lines{"[search] backfilled 1 comment rows", "[search] backfilled 1 discussion rows",
                   "[search] backfilled 1 videoPost rows", "[search] backfilled 1 card rows",
                   "[search] backfilled 3 profile rows"}));
  for (const auto& c : cases)
    EXPECT_EQ(db.rows("SELECT doc_type, title, body FROM doc_fts WHERE hash = x'" + hash_hex(c.digit) + "'"),
              (Rows{{c.type, c.title, c.body}}))
        << c.content;
  EXPECT_EQ(db.rows("SELECT count(*) FROM doc_fts"), Rows{{"7"}});

  // An index that holds rows is not filled again, even with rows missing.
  db.exec(insert_row("profile", 9, R"({"alias":"late"})"));
  EXPECT_EQ(run_read_schema(db), Lines{});
  EXPECT_EQ(db.rows("SELECT count(*) FROM doc_fts"), Rows{{"7"}});
}

TEST(ReadSchemaTest, EachFailureIsOneLineAndTheOtherStatementsRun) {
  struct Case {
    const char* name;
    std::string before;  // statements run before the type tables exist
    Lines lines;
    std::vector<const char*> created;  // objects that exist afterwards all the same
    // Null where doc_fts does not exist, so that the count is not queried.
    const char* indexed;               // the count of doc_fts rows afterwards
  };
  // The cases show how far one failure reaches. A card table without `content` is kept, and only
  // its back-fill fails. If doc_fts cannot be made, there is one line and no back-fill line. If
  // comment cannot be made, its back-fill and its two indexes each fail with a line of their own,
  // while the profile is still indexed.
  const Case cases[] = {
      {"a type table without content",
       "CREATE TABLE card (hash BLOB PRIMARY KEY, title TEXT);",
       {"[search] backfill card: no such column: content", "[search] backfilled 1 profile rows"},
       {"doc_fts", "idx_comment_parent_created", "video_progress"},
       "1"},
      {"a name taken by an index, so that doc_fts cannot be made",
       "CREATE TABLE other (x); CREATE INDEX doc_fts ON other(x);",
       {"[search] create doc_fts: there is already an index named doc_fts"},
       {"idx_comment_parent_created", "idx_comment_replyto_created", "idx_videopost_parent_created", "video_progress"},
       nullptr},
      {"no comment table",
       "CREATE TABLE other (x); CREATE INDEX comment ON other(x);",
       {"ensure_rendered_tables(comment): there is already an index named comment",
        "[search] backfill comment: no such table: comment", "[search] backfilled 1 profile rows",
        "create idx_comment_parent_created: no such table: main.comment",
        "create idx_comment_replyto_created: no such table: main.comment"},
       {"doc_fts", "idx_videopost_parent_created", "video_progress", "readCursor"},
       "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend::testing::RenderedDb db;
    // This must run before the type tables are made. SQLite keeps tables and indexes in one set of
    // names, so a name taken here makes the later creation fail.
    db.exec(c.before);
    {
      sorv_test::CaptureStderr quiet;  // the type tables' own failure shows up again below
      ensure_rendered_tables(db.db());
    }
    // One row to back-fill, so that a working profile step shows both in the lines and in the
    // count of 1.
    db.exec(insert_row("profile", 1, R"({"alias":"a"})"));
    EXPECT_EQ(run_read_schema(db), c.lines);
    for (const char* name : c.created)
      EXPECT_TRUE(db.names("table").count(name) || db.names("index").count(name)) << name;
    if (c.indexed) {
      EXPECT_EQ(db.rows("SELECT count(*) FROM doc_fts"), Rows{{c.indexed}});
    }
  }
}

TEST(FtsTextExpressionTest, JoinsTheFieldsWithBlanksAndTrimsTheEnds) {
  struct Case {
    std::vector<std::string_view> fields;
    const char* sql;
  };
  // json_extract gives NULL for an absent field, and joining NULL with || would make the whole
  // text NULL, so each field falls back to ''. A single field needs no joining blank, and an empty
  // list gives the literal '' so that the result is still a valid expression.
  const Case cases[] = {
      {{"title", "body"},
       "trim(coalesce(json_extract(content, '$.title'), '') || ' ' || coalesce(json_extract(content, '$.body'), ''))"},
      {{"title"}, "trim(coalesce(json_extract(content, '$.title'), ''))"},
      {{}, "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(search::fts_text_expression(c.fields), c.sql);
}

}  // namespace
}  // namespace backend
