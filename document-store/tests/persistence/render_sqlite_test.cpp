// The render handler and the rendered tables of rendered.db.
#include "document-store/render_sqlite.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/hex.hpp"
#include "sql_test_support.hpp"

namespace {

using namespace persistence_test;
using cbor::CborValue;
using render_sqlite::RegisteredTables;
using render_sqlite::SqliteRenderer;
using store::RenderRow;

// ASCII letters and digits stay, and each other character becomes one underscore, counted by UTF-8
// character and not by byte. So the two-byte é in "café" gives one underscore, the four-byte emoji
// before z also gives one, and the quote and semicolon in the DROP case give two.
TEST(RenderTableName, OneCharacterPerCharacter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"forum-post", "forum_post"}, {"caf\xc3\xa9", "caf_"},     {"abc", "abc"},
      {"Ab9", "Ab9"},               {"a b", "a_b"},               {"\xe6\x97\xa5\xe6\x9c\xac", "__"},
      {"x\";DROP", "x__DROP"},      {"", ""},                     {"\xf0\x9f\x98\x80z", "_z"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(render_sqlite::table_name(in), out) << in;
}

// Statements the engine runs on the rendered connection.
struct StatementLog {
  // Taken by both trace and count_containing around their use of statements.
  std::mutex mu;
  std::vector<std::string> statements;
  // Counts statements that contain the text, not occurrences: the comparison adds 0 or 1 per
  // statement, however often the text appears in it.
  size_t count_containing(const std::string& part) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& s : statements) n += s.find(part) != std::string::npos;
    return n;
  }
  // Appends one entry per statement started on the connection, with an empty string if SQLite
  // can't expand the text. Statements that later fail are logged too, and the tests on failed DDL
  // count on that.
  static int trace(unsigned, void* self, void* stmt, void*) {
    auto* log = static_cast<StatementLog*>(self);
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    std::lock_guard lock(log->mu);
    log->statements.emplace_back(sql != nullptr ? sql : "");
    sqlite3_free(sql);
    return 0;
  }
};

// Gives each test a renderer on a new keyed rendered.db, with the connection's statements recorded
// in log_. Tests build rows with the static helpers, pass them to render, and read the result back
// through column on the same connection.
class Rendered : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sqlite::open_connection(dir_ / "rendered.db");
    ASSERT_TRUE(opened.ok());
    conn_ = std::make_shared<sqlite::Connection>(opened.value());
    // The key has to be set before a statement reads the file; the journal mode change below
    // already does.
    ASSERT_TRUE(sqlite::apply_key(conn_->handle(), secret_of(0x21)).ok());
    ASSERT_TRUE(sqlite::exec_batch(conn_->handle(), "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;").ok());
    // Installed after the setup statements, so log_ starts empty of them and the counts in the
    // tests concern later work only.
    sqlite3_trace_v2(conn_->handle(), SQLITE_TRACE_STMT, &StatementLog::trace, &log_);
    RegisteredTables registered;
    // Registers any name except "unknown", even the empty one, so that bad names get past this
    // check and reach table creation.
    registered.is_type = [](std::string_view t) { return t != "unknown"; };
    // Only two temporal tables are declared; a test that needs one not yet created uses
    // other_members.
    registered.is_temporal_table = [](std::string_view t) { return t == "note_members" || t == "other_members"; };
    renderer_ = std::make_unique<SqliteRenderer>(conn_, registered);
  }
  // log_ is declared after conn_ and so destroyed before it; the hook must be gone by then, or a
  // late statement would write to a dead object.
  void TearDown() override { sqlite3_trace_v2(conn_->handle(), 0, nullptr, nullptr); }

  // Returns the first column of each row as text, with "NULL" for a null. It takes the
  // connection's lock, so a caller must not already hold it, and its own statement is traced into
  // log_ like any other. SQL that can't be prepared is reported as a test failure and gives an
  // empty result.
  std::vector<std::string> column(const std::string& sql) {
    auto guard = conn_->mutex().lock();
    sqlite3_stmt* st = nullptr;
    std::vector<std::string> out;
    if (sqlite3_prepare_v2(conn_->handle(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(conn_->handle());
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.emplace_back(t != nullptr ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(st);
    return out;
  }
  // Goes through column and therefore adds one statement to log_. The name is put straight into a
  // quoted literal, so it must not contain a single quote.
  bool table_exists(const std::string& name) {
    return column("SELECT name FROM sqlite_master WHERE type = 'table' AND name = '" + name + "'").size() == 1;
  }

  // The byte `hash` is repeated over the whole 32-byte id, so two rows with the same number
  // address the same document.
  static RenderRow upsert(std::string table, uint8_t hash, store::Document doc) {
    return RenderRow{RenderRow::Upsert{std::move(table), id_of(hash), std::move(doc)}};
  }
  // Adds the docHash entry that a temporal row needs, 32 times the byte doc_hash, ahead of the
  // given entries. Tests for a missing or mistyped docHash build their row by hand instead.
  static RenderRow item(std::string table, uint8_t doc_hash, std::vector<std::pair<std::string, CborValue>> extra) {
    std::vector<std::pair<std::string, CborValue>> entries = {{"docHash", CborValue::bytes(base::Bytes(32, doc_hash))}};
    for (auto& e : extra) entries.push_back(std::move(e));
    return RenderRow{RenderRow::TemporalInsert{std::move(table), doc_of(std::move(entries))}};
  }
  // The removal time 500 and the remover byte 7 are fixed; a test later reads them back as
  // "500|07".
  static RenderRow archive(std::string table, uint8_t doc_hash, std::string field, CborValue key) {
    return RenderRow{RenderRow::TemporalArchive{std::move(table), id_of(doc_hash), std::move(field), std::move(key), 500,
                                                base::Bytes{7}}};
  }

  // Declared first so that it is destroyed last, after the connection to the file inside it is
  // released.
  sorv_test::TempDir dir_;
  sqlite::SharedConnection conn_;
  StatementLog log_;
  std::unique_ptr<SqliteRenderer> renderer_;
};

// Renders one document twice and another once in a single batch, then checks which entries reach
// columns of their own and that content keeps them all.
TEST_F(Rendered, UpsertColumnsAndReplacement) {
  const auto uid = CborValue::bytes(base::Bytes{1, 2});
  std::vector<RenderRow> rows;
  rows.push_back(upsert("forum-post", 1, doc_of({{"title", CborValue::text("first")}})));
  // Same hash as the row above, so it replaces that row. luid is text where bytes are expected,
  // and UINT64_MAX doesn't fit a signed 64-bit column; both columns must become NULL while the
  // JSON content keeps the original values.
  rows.push_back(upsert("forum-post", 1,
                        doc_of({{"title", CborValue::text("second")},
                                {"uid", uid},
                                {"luid", CborValue::text("not bytes")},
                                {"parent", CborValue::bytes(base::Bytes(32, 9))},
                                {"createdAt", CborValue::integer(-17)},
                                {"updatedAt", CborValue::uinteger(UINT64_MAX)}})));
  // A text date leaves the created column NULL but still appears in content.
  rows.push_back(upsert("forum-post", 2, doc_of({{"createdAt", CborValue::text("yesterday")}})));
  ASSERT_TRUE(renderer_->render(rows).ok());
  // Joining with a NULL would make the whole string NULL, so the nullable columns go through
  // quote(), which writes the word NULL and shows bytes as X'0102'.
  EXPECT_EQ(column("SELECT hex(hash) || '|' || quote(uid) || '|' || quote(luid) || '|' || quote(length(parent)) || '|' || "
                   "quote(createdAt) || '|' || quote(updatedAt) || '|' || content FROM forum_post ORDER BY hash"),
            (std::vector<std::string>{
                "0101010101010101010101010101010101010101010101010101010101010101|X'0102'|NULL|32|-17|NULL|"
                "{\"createdAt\":-17,\"luid\":\"not bytes\",\"parent\":{\"__buf\":\"" +
                    base::to_hex(base::Bytes(32, 9)) +
                    "\"},\"title\":\"second\",\"uid\":{\"__buf\":\"0102\"},\"updatedAt\":18446744073709551615}",
                "0202020202020202020202020202020202020202020202020202020202020202|NULL|NULL|NULL|NULL|NULL|"
                "{\"createdAt\":\"yesterday\"}"}));
  // The delete names the type as "forum-post" and must reach the table forum_post by the same
  // mapping as the upserts.
  ASSERT_TRUE(renderer_->render(std::vector<RenderRow>{RenderRow{RenderRow::Delete{"forum-post", id_of(1)}}}).ok());
  EXPECT_EQ(column("SELECT count(*) FROM forum_post"), std::vector<std::string>{"1"});
  // An empty batch is a success.
  EXPECT_TRUE(renderer_->render({}).ok());
}

// A delete makes sure of its table first, so one for a type without a table succeeds and leaves an
// empty table behind.
TEST_F(Rendered, DeleteOfANewTypeCreatesItsTable) {
  ASSERT_TRUE(renderer_->render(std::vector<RenderRow>{RenderRow{RenderRow::Delete{"caf\xc3\xa9", id_of(1)}}}).ok());
  EXPECT_TRUE(table_exists("caf_"));
  EXPECT_EQ(column("SELECT count(*) FROM caf_"), std::vector<std::string>{"0"});
}

TEST_F(Rendered, NamesAreQuotedEmptyRefusedAndUnregisteredSkipped) {
  // A keyword is a fine table name once quoted.
  ASSERT_TRUE(renderer_->render(std::vector<RenderRow>{upsert("select", 1, doc_of({}))}).ok());
  EXPECT_TRUE(table_exists("select"));

  struct Case {
    const char* name;
    RenderRow row;
    std::string error;
  };
  std::vector<Case> cases;
  // The prefix tells which kind of table was being made: upserts and deletes share "create doc
  // table", temporal rows have "create temporal table".
  cases.push_back({"empty type", upsert("", 1, doc_of({})), "create doc table: empty table name"});
  cases.push_back({"empty delete", RenderRow{RenderRow::Delete{"", id_of(1)}}, "create doc table: empty table name"});
  cases.push_back({"empty temporal", item("", 1, {}), "create temporal table: empty table name"});
  // SQLite keeps names beginning with sqlite_ for itself, quoted or not; its own message must come
  // through behind the prefix.
  cases.push_back({"reserved name", upsert("sqlite_x", 1, doc_of({})),
                   "create doc table: object name reserved for internal use: sqlite_x"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is moved out of its case, which is why the list isn't const and each case can run
    // only once.
    auto r = renderer_->render(std::vector<RenderRow>{std::move(c.row)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.error);
  }
  // Rows of a type nobody registered, or of an undeclared temporal table,
  // make no table and write nothing.
  const size_t before = log_.statements.size();
  std::vector<RenderRow> unregistered;
  unregistered.push_back(upsert("unknown", 1, doc_of({})));
  unregistered.push_back(RenderRow{RenderRow::Delete{"unknown", id_of(1)}});
  unregistered.push_back(item("undeclared_members", 1, {}));
  unregistered.push_back(archive("undeclared_members", 1, "id", CborValue::text("a")));
  ASSERT_TRUE(renderer_->render(unregistered).ok());
  EXPECT_FALSE(table_exists("unknown"));
  EXPECT_FALSE(table_exists("undeclared_members"));
  EXPECT_EQ(log_.statements.size(), before + 2);  // the two look-ups above
}

// Checks how the entries of a temporal row become columns, including absent and out-of-range ones,
// and what happens when docHash is unusable.
TEST_F(Rendered, TemporalInsertColumns) {
  std::vector<RenderRow> rows;
  rows.push_back(item("note_members", 1, {{"id", CborValue::text("u1")}}));
  rows.push_back(item("note_members", 1, {{"key", CborValue::text("k")}, {"addedAt", CborValue::integer(-5)}}));
  rows.push_back(item("note_members", 1,
                      {{"addedAt", CborValue::uinteger(UINT64_MAX)}, {"addedBy", CborValue::bytes(base::Bytes{3})}}));
  ASSERT_TRUE(renderer_->render(rows).ok());
  // The key column holds JSON, so text k is stored with its quotes and a missing key as the word
  // null; the entry "id" doesn't fill it. added_at is 0 when absent and also for -5, while
  // UINT64_MAX comes back as -1, the same 64 bits read as signed. Sorting by rowid keeps the order
  // of insertion.
  EXPECT_EQ(column("SELECT key || '|' || added_at || '|' || quote(added_by) || '|' || quote(removed_at) FROM "
                   "note_members ORDER BY rowid"),
            (std::vector<std::string>{"null|0|NULL|NULL", "\"k\"|0|NULL|NULL", "null|-1|X'03'|NULL"}));
  EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE type = 'index'"),
            std::vector<std::string>{"idx_note_members_active"});

  // A docHash that is text counts as missing. The table is made before the row is checked, so it
  // exists even though the row is refused.
  auto missing = renderer_->render(std::vector<RenderRow>{
      RenderRow{RenderRow::TemporalInsert{"other_members", doc_of({{"docHash", CborValue::text("x")}})}}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "temporal row missing docHash");
  EXPECT_TRUE(table_exists("other_members"));
}

// An archive marks the active rows of one document whose named field equals the key. The test
// removes them kind by kind, watching which rowids stay active.
TEST_F(Rendered, ArchiveMatchesByKeyKindAndDocument) {
  std::vector<RenderRow> rows;
  // The rows get rowids 1 to 5 in this order: two with the same bytes, then "alice" and 42 for
  // document 1, then "alice" for document 2.
  rows.push_back(item("note_members", 1, {{"id", CborValue::bytes(base::Bytes{0xab, 0x01})}}));
  rows.push_back(item("note_members", 1, {{"id", CborValue::bytes(base::Bytes{0xab, 0x01})}}));
  rows.push_back(item("note_members", 1, {{"id", CborValue::text("alice")}}));
  rows.push_back(item("note_members", 1, {{"id", CborValue::integer(42)}}));
  rows.push_back(item("note_members", 2, {{"id", CborValue::text("alice")}}));
  ASSERT_TRUE(renderer_->render(rows).ok());
  auto active = [&] {
    return column("SELECT rowid FROM note_members WHERE removed_at IS NULL ORDER BY rowid");
  };
  // Bytes match both equal rows, so 1 and 2 are archived together.
  ASSERT_TRUE(renderer_->render(std::vector<RenderRow>{archive("note_members", 1, "id", CborValue::bytes(base::Bytes{0xab, 0x01}))}).ok());
  EXPECT_EQ(active(), (std::vector<std::string>{"3", "4", "5"}));
  // Row 5 has the same key but belongs to document 2, so only row 3 goes.
  ASSERT_TRUE(renderer_->render(std::vector<RenderRow>{archive("note_members", 1, "id", CborValue::text("alice"))}).ok());
  EXPECT_EQ(active(), (std::vector<std::string>{"4", "5"}));
  ASSERT_TRUE(renderer_->render(std::vector<RenderRow>{archive("note_members", 1, "id", CborValue::integer(42))}).ok());
  EXPECT_EQ(active(), (std::vector<std::string>{"5"}));
  EXPECT_EQ(column("SELECT removed_at || '|' || hex(removed_by) FROM note_members WHERE rowid = 1"),
            std::vector<std::string>{"500|07"});
  // Archived rows are never matched again; a new table archives nothing.
  ASSERT_TRUE(renderer_->render(std::vector<RenderRow>{RenderRow{RenderRow::TemporalArchive{
                                    "note_members", id_of(1), "id", CborValue::text("alice"), 900, std::nullopt}}})
                  .ok());
  EXPECT_EQ(column("SELECT removed_at FROM note_members WHERE rowid = 3"), std::vector<std::string>{"500"});
  // The table doesn't exist yet; the archive creates it, finds nothing to mark and succeeds.
  ASSERT_TRUE(renderer_->render(std::vector<RenderRow>{archive("other_members", 1, "id", CborValue::text("a"))}).ok());
  EXPECT_EQ(column("SELECT count(*) FROM other_members"), std::vector<std::string>{"0"});
}

// Rows are applied one after another, not as one transaction: a failure ends the batch, and what
// came before it stays written.
TEST_F(Rendered, BatchStopsAtTheFirstFailureWithoutRollback) {
  std::vector<RenderRow> rows;
  rows.push_back(upsert("note", 1, doc_of({{"title", CborValue::text("one")}})));
  // Has no docHash, so this second row is the one that fails.
  rows.push_back(RenderRow{RenderRow::TemporalInsert{"note_members", doc_of({{"id", CborValue::text("x")}})}});
  rows.push_back(upsert("note", 3, doc_of({{"title", CborValue::text("three")}})));
  auto r = renderer_->render(rows);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "temporal row missing docHash");
  // Row 1 was kept and row 3 was not reached. The count below also shows that note_members was
  // created before its row failed.
  EXPECT_EQ(column("SELECT upper(hex(hash)) FROM note"),
            std::vector<std::string>{"0101010101010101010101010101010101010101010101010101010101010101"});
  EXPECT_EQ(column("SELECT count(*) FROM note_members"), std::vector<std::string>{"0"});
}

// Table creation is remembered by the handler, so DDL runs at the first successful use of a table
// and not on later ones. The test counts CREATE statements in the log.
TEST_F(Rendered, SecondUseOfATableRunsNoDdl) {
  ASSERT_TRUE(renderer_->render(std::vector<RenderRow>{upsert("note", 1, doc_of({}))}).ok());
  ASSERT_TRUE(renderer_->render(std::vector<RenderRow>{item("note_members", 1, {})}).ok());
  // One table per kind, document and temporal, from the two renders above.
  EXPECT_EQ(log_.count_containing("CREATE TABLE"), 2u);
  // One row of each of the four kinds on tables already in use; none of them may run DDL.
  ASSERT_TRUE(renderer_->render(std::vector<RenderRow>{upsert("note", 2, doc_of({})),
                                                        RenderRow{RenderRow::Delete{"note", id_of(1)}},
                                                        item("note_members", 2, {}),
                                                        archive("note_members", 2, "id", CborValue::text("a"))})
                  .ok());
  EXPECT_EQ(log_.count_containing("CREATE"), 3u);  // two tables and one index, all from the first uses

  // A failed DDL is not recorded: the next use tries again.
  {
    const auto key = key_of(0x21);
    // A second connection with the key from SetUp. Its exclusive transaction holds the write lock,
    // so the renderer's CREATE TABLE is turned away.
    RawDb other(dir_ / "rendered.db", &key);
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE;"), SQLITE_OK);
    auto busy = renderer_->render(std::vector<RenderRow>{upsert("later", 1, doc_of({}))});
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().text, "create doc table: database is locked");
    // The lock has to be released before the next render, which repeats the creation.
    ASSERT_EQ(other.exec("COMMIT;"), SQLITE_OK);
  }
  ASSERT_TRUE(renderer_->render(std::vector<RenderRow>{upsert("later", 1, doc_of({}))}).ok());
  EXPECT_TRUE(table_exists("later"));
  // Both attempts are in the log, the refused one and the one that worked. A count of 1 would mean
  // that the failure had been recorded as done.
  EXPECT_EQ(log_.count_containing("CREATE TABLE IF NOT EXISTS \"later\""), 2u);

  // A table made through create_type_table is still created once by the handler.
  {
    // create_type_table works on the bare handle, so the test takes the lock itself. The block
    // ends before table_exists and render, which use the same connection.
    auto guard = conn_->mutex().lock();
    ASSERT_TRUE(render_sqlite::create_type_table(conn_->handle(), "pre").ok());
    auto unnamed = render_sqlite::create_type_table(conn_->handle(), "");
    ASSERT_FALSE(unnamed.ok());
    // Called directly, the function gives the plain reason; the "create doc table: " prefix seen
    // elsewhere is added on the renderer's path.
    EXPECT_EQ(unnamed.error().message, "empty table name");
  }
  EXPECT_FALSE(table_exists(""));
  ASSERT_TRUE(renderer_->render(std::vector<RenderRow>{upsert("pre", 1, doc_of({}))}).ok());
  ASSERT_TRUE(renderer_->render(std::vector<RenderRow>{upsert("pre", 2, doc_of({}))}).ok());
  // One from the direct call and one from the first upsert, because the handler doesn't know of a
  // table it didn't make itself. The second upsert adds none.
  EXPECT_EQ(log_.count_containing("CREATE TABLE IF NOT EXISTS \"pre\""), 2u);
}

// Pins the error text of each step a row can fail at, with bad values for the encoding steps and a
// lock held by another connection for the SQL steps.
TEST_F(Rendered, EachFailureTextOfARow) {
  // Every table exists before the rows below, so each row fails at its own step.
  ASSERT_TRUE(renderer_->render(std::vector<RenderRow>{upsert("note", 1, doc_of({})), item("note_members", 1, {})}).ok());
  // An integer inside 127 arrays. The document's own map adds one more level, which makes 128 and
  // passes the limit of 127.
  CborValue deep = CborValue::integer(1);
  for (int i = 0; i < 127; ++i) deep = CborValue::array({std::move(deep)});
  struct Case {
    const char* name;
    RenderRow row;
    bool locked;  // another connection holds the write lock
    std::string error;
  };
  std::vector<Case> cases;
  // The tag fails during JSON encoding, before the upsert, so no lock is needed to provoke the
  // error.
  cases.push_back({"doc with a tag", upsert("note", 2, doc_of({{"t", CborValue::tag(1, CborValue::null())}})), false,
                   "encode json: unsupported value: tag 1"});
  cases.push_back({"doc nested beyond what reads back", upsert("note", 2, doc_of({{"deep", deep}})), false,
                   "encode json: json: nesting deeper than 127 levels"});
  cases.push_back({"row with a tag", item("note_members", 1, {{"key", CborValue::tag(2, CborValue::null())}}), false,
                   "encode temporal row: unsupported value: tag 2"});
  cases.push_back({"archive key with a tag", archive("note_members", 1, "id", CborValue::tag(3, CborValue::null())),
                   false, "encode key: unsupported value: tag 3"});
  // An empty document encodes without trouble, so the first thing to fail is the write itself.
  cases.push_back({"upsert refused by the engine", upsert("note", 2, doc_of({})), true, "upsert: database is locked"});
  cases.push_back({"delete refused by the engine", RenderRow{RenderRow::Delete{"note", id_of(1)}}, true,
                   "delete: database is locked"});
  cases.push_back({"temporal insert refused by the engine", item("note_members", 1, {}), true,
                   "temporal insert: database is locked"});
  cases.push_back({"archive refused by the engine", archive("note_members", 1, "id", CborValue::text("a")), true,
                   "temporal archive: database is locked"});
  // The one table not created above, so this row already fails while its table is being made.
  cases.push_back({"temporal table refused by the engine", item("other_members", 1, {}), true,
                   "create temporal table: database is locked"});
  const auto key = key_of(0x21);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection per case, so a transaction can't carry over from one case to the next.
    RawDb other(dir_ / "rendered.db", &key);
    if (c.locked) {
      ASSERT_EQ(other.exec("BEGIN EXCLUSIVE;"), SQLITE_OK);
    }
    auto r = renderer_->render(std::vector<RenderRow>{std::move(c.row)});
    // Released before the checks, since a failed ASSERT leaves the test at once.
    if (c.locked) {
      ASSERT_EQ(other.exec("COMMIT;"), SQLITE_OK);
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.error);
  }
  // Nothing of the refused rows was written.
  EXPECT_EQ(column("SELECT count(*) FROM note"), std::vector<std::string>{"1"});
  EXPECT_EQ(column("SELECT count(*) FROM note_members WHERE removed_at IS NULL"), std::vector<std::string>{"1"});
}

// The two predicates built from a store must answer from its registry at the time of the call, not
// from a copy made by of_store.
TEST(RenderRegistered, FollowsTheStoreRegistry) {
  store::Store s;
  store::TypeDef def;
  // The second value is the table name that is_temporal_table must recognise. The type's own name,
  // "note", is not a temporal table.
  def.temporal_fields.push_back({"members", "note_members", "id"});
  ASSERT_TRUE(s.register_type("note", def).ok());
  auto r = RegisteredTables::of_store(s);
  EXPECT_TRUE(r.is_type("note"));
  EXPECT_FALSE(r.is_type("card"));
  EXPECT_TRUE(r.is_temporal_table("note_members"));
  EXPECT_FALSE(r.is_temporal_table("note"));
  // Registered after r was built, and r must know it without being built again.
  ASSERT_TRUE(s.register_type("card", {}).ok());
  EXPECT_TRUE(r.is_type("card"));
}

}  // namespace
