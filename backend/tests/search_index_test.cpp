// The full-text index as the render hook keeps it: which batches reach it,
// what one document's row holds, its rowid map, and the statements that
// write it, read back from a real `rendered.db` behind the real
// rendered-table handler.
#include <gtest/gtest.h>

#include "document-store/envelope.hpp"
#include "document-store/filter.hpp"
#include "document-store/operators.hpp"
#include "page_store.hpp"
#include "render/hook.hpp"
#include "search/fts.hpp"
#include "statement_trace.hpp"

namespace backend {
namespace search_index_test {
namespace {

using cbor::CborValue;
using sorv_test::A;
using sorv_test::B;
using sorv_test::I;
using sorv_test::M;
using sorv_test::T;

// `fill` picks the document: the same number gives the same hash in any call, so a later `upsert`
// or `remove` with it addresses the same document. `doc` must be a map, since it is dereferenced
// as one.
store::RenderRow upsert(const std::string& table, uint8_t fill, CborValue doc) {
  return store::RenderRow{store::RenderRow::Upsert{table, sorv_test::Id(fill), domain::Document(*doc.as_map())}};
}
store::RenderRow remove(const std::string& table, uint8_t fill) {
  return store::RenderRow{store::RenderRow::Delete{table, sorv_test::Id(fill)}};
}
// Used inside `x'...'` literals, which accept either letter case, and in comparisons with the
// output of SQLite's `hex()`, which writes letters in upper case.
std::string hex_of(uint8_t fill) { return base::to_hex(base::ByteView(sorv_test::Id(fill))); }

// A FTS5 plan line of `doc_fts` without a constraint reads every row.
bool scans_the_index(const std::vector<std::string>& plan) {
  // The text after the last colon is the constraint that FTS5 was given. A lookup by rowid ends in
  // something like "INDEX 0:=", while a full read leaves nothing there and the line ends at the
  // colon.
  for (const auto& line : plan)
    if (line.rfind("SCAN doc_fts VIRTUAL TABLE INDEX ", 0) == 0 && line.back() == ':') return true;
  return false;
}

class SearchIndexTest : public ::testing::Test {
 protected:
  // The table callbacks accept any name as a type and none as temporal, so a test may render types
  // that no schema declares, such as "comments". The hook wraps a handler that either refuses with
  // `generic_failure_` or passes the batch to the real renderer.
  SearchIndexTest() {
    tables_.is_type = [](std::string_view) { return true; };
    tables_.is_temporal_table = [](std::string_view) { return false; };
    auto renderer = std::make_shared<render_sqlite::SqliteRenderer>(rows_.db(), tables_);
    hook_ = render::render_hook(
        rows_.db(),
        [this, renderer](std::span<const store::RenderRow> rows) -> base::Status {
          // Checked before the renderer is called, so a simulated failure writes no rendered row.
          // The lambda reads the member through `this`, so a test can set the text after the hook
          // has been built.
          if (!generic_failure_.empty()) return base::err(generic_failure_);
          return renderer->render(rows);
        },
        {});
  }

  base::Status render(std::vector<store::RenderRow> rows) { return hook_(std::span<const store::RenderRow>(rows)); }
  // A fatal assertion here returns from this helper, not from the test that called it. The test
  // continues, and its own checks then show the effect.
  void render_ok(std::vector<store::RenderRow> rows) {
    auto r = render(std::move(rows));
    ASSERT_TRUE(r.ok()) << r.error().text;
  }
  // hash, type, title, body of every index row.
  std::vector<std::vector<std::string>> index() {
    // Ordering by rowid after hash gives two rows of one document a fixed order, so a duplicate
    // appears in the comparison as an extra row.
    return rows_.rows("SELECT hex(hash), doc_type, title, body FROM doc_fts ORDER BY hash, rowid");
  }
  std::vector<std::vector<std::string>> index_of(uint8_t fill) {
    return rows_.rows("SELECT doc_type, title, body FROM doc_fts WHERE hash = x'" + hex_of(fill) + "'");
  }
  // Each map entry, with whether its rowid holds the row of its hash.
  std::vector<std::vector<std::string>> map() {
    // The second column is "1" when the mapped rowid holds the row of that hash, and "0" when the
    // entry points at nothing or at another document. Index rows without a map entry don't appear
    // here, so the tests read `index()` as well.
    return rows_.rows(
        "SELECT hex(m.hash), (SELECT count(*) FROM doc_fts f WHERE f.rowid = m.id AND f.hash = m.hash) "
        "FROM doc_fts_rowid m ORDER BY m.hash");
  }

  // Comes first because the renderer and the hook work on its database. Members are destroyed in
  // reverse order, so the hook goes before the database it uses.
  testing::RenderedRows rows_;
  render_sqlite::RegisteredTables tables_;
  store::RenderHandler hook_;
  std::string generic_failure_;
};

TEST_F(SearchIndexTest, BatchesWithoutIndexedRowsRunNoFullTextStatement) {
  const CborValue cursor = M({{"uid", B(base::Bytes(32, 1))}, {"discussionHash", B(base::Bytes(32, 2))}});
  struct Case {
    std::string name;
    std::vector<store::RenderRow> rows;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"read cursors", {upsert("readCursor", 1, cursor), remove("readCursor", 2)}},
      {"workspaces", {upsert("workspace", 3, M({{"name", T("team")}})), remove("workspace", 4)}},
  };
  for (const auto& c : cases) {
    // A new trace for each case, started before the render, so the statements it holds belong to
    // that batch.
    testing::StatementTrace trace(rows_.db());
    render_ok(c.rows);
    EXPECT_TRUE(trace.naming("doc_fts").empty()) << c.name;
    EXPECT_TRUE(trace.naming("doc_fts_rowid").empty()) << c.name;
  }
  EXPECT_TRUE(index().empty());
  // One workspace was rendered, which shows that the batches did go through the handler and that
  // the index was left alone because of their types.
  EXPECT_EQ(rows_.rows("SELECT count(*) FROM workspace"), (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST_F(SearchIndexTest, AFailedRenderLeavesTheIndexAsItWas) {
  render_ok({upsert("comment", 1, M({{"comment", T("first")}}))});
  // Set after the first render, so the index already has a row that the refused batch tries to
  // replace. The batch also brings a new card, so both a lost old row and an unwanted new one
  // would show.
  generic_failure_ = "render handler said no";
  auto failed = render({upsert("comment", 1, M({{"comment", T("second")}})), upsert("card", 2, M({{"title", T("x")}}))});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "render handler said no");
  EXPECT_EQ(index(), (std::vector<std::vector<std::string>>{{hex_of(1), "comment", "", "first"}}));
}

TEST_F(SearchIndexTest, AMissingIndexFailsWithTheEngineTextAndKeepsTheRenderedRows) {
  rows_.exec("DROP TABLE doc_fts");
  auto failed = render({upsert("comment", 1, M({{"comment", T("hello")}}))});
  ASSERT_FALSE(failed.ok());
  // The engine's message is passed on behind the prefix "search index: ". The renderer has already
  // written by then, and its row is still there afterwards: an index failure does not undo the
  // rendered table.
  EXPECT_EQ(failed.error().text, "search index: no such table: doc_fts");
  EXPECT_EQ(rows_.rows("SELECT hex(hash) FROM comment"), (std::vector<std::vector<std::string>>{{hex_of(1)}}));
}

TEST_F(SearchIndexTest, EachIndexedTypeKeepsItsTitleAndBody) {
  struct Case {
    std::string type;
    CborValue doc;
    std::vector<std::vector<std::string>> row;  // doc_type, title, body; none when not indexed
  };
  // Name parts are joined with one space and empty ones are skipped: "", "Ann" and "Lee" give "Ann
  // Lee". Parts are not trimmed, so " x " and "Lee" give " x  Lee" with two spaces. Values that
  // are not text count as empty, yet the discussion with two such values still gets its row. The
  // last two cases show that type names must match exactly, including letter case.
  const std::vector<Case> cases = {
      {"profile",
       M({{"alias", T("")}, {"firstname", T("Ann")}, {"lastname", T("Lee")}, {"status", I(3)}, {"brief", T("hi")}}),
       {{"profile", "Ann Lee", "hi"}}},
      {"profile", M({{"alias", T(" x ")}, {"lastname", T("Lee")}, {"status", T("away")}}), {{"profile", " x  Lee", "away"}}},
      {"card", M({{"title", T("Poster")}, {"summary", T("A short one")}, {"tags", A({T("t")})}}),
       {{"card", "Poster", "A short one"}}},
      {"videoPost", M({{"title", T("Clip")}, {"description", T("Long take")}}), {{"videoPost", "Clip", "Long take"}}},
      {"comment", M({{"name", T("ignored")}, {"comment", T("Well said")}}), {{"comment", "", "Well said"}}},
      {"discussion", M({{"name", B(base::Bytes{1, 2})}, {"description", A({T("a")})}}), {{"discussion", "", ""}}},
      {"album", M({{"name", M({{"x", T("y")}})}, {"description", T("Summer")}}), {{"album", "", "Summer"}}},
      {"Comment", M({{"comment", T("not indexed")}}), {}},
      {"comments", M({{"comment", T("not indexed")}}), {}},
  };
  uint8_t fill = 1;
  for (const auto& c : cases) {
    render_ok({upsert(c.type, fill, c.doc)});
    EXPECT_EQ(index_of(fill), c.row) << c.type << " " << c.doc.debug();
    // The lookup by type name must agree with what was written: it returns null for exactly those
    // cases that expect no row.
    EXPECT_EQ(search::indexed_type(c.type) != nullptr, !c.row.empty()) << c.type;
    ++fill;
  }
}

TEST_F(SearchIndexTest, ADocumentHasOneRowUntilItsDeleteRemovesIt) {
  render_ok({upsert("discussion", 1, M({{"name", T("Plans")}}))});
  render_ok({upsert("discussion", 1, M({{"name", T("Plans, again")}})), upsert("channel", 2, M({{"name", T("Tv")}}))});
  EXPECT_EQ(index(), (std::vector<std::vector<std::string>>{{hex_of(1), "discussion", "Plans, again", ""},
                                                             {hex_of(2), "channel", "Tv", ""}}));
  // Document 9 was never written. Deleting it must succeed and change nothing, while document 1
  // goes.
  render_ok({remove("discussion", 1), remove("discussion", 9)});
  EXPECT_EQ(index(), (std::vector<std::vector<std::string>>{{hex_of(2), "channel", "Tv", ""}}));

  // Written and deleted in one batch: nothing is left.
  render_ok({upsert("comment", 3, M({{"comment", T("gone soon")}})), remove("comment", 3)});
  EXPECT_TRUE(index_of(3).empty());
  // The map loses its entries together with the rows: documents 1 and 3 are gone from it, and the
  // one left still points at its own row.
  EXPECT_EQ(map(), (std::vector<std::vector<std::string>>{{hex_of(2), "1"}}));
}

TEST_F(SearchIndexTest, TheHookBindsItsValuesAndNeverScansTheIndex) {
  // Done before the trace starts, so the traced update of document 1 has an old row to replace and
  // must find it without reading the whole index.
  render_ok({upsert("comment", 1, M({{"comment", T("one")}}))});
  testing::StatementTrace trace(rows_.db());
  // One batch takes the different roads: replacing a row, deleting a document that has none,
  // inserting one, and deleting it again. The text with a quote would break a statement that was
  // put together from values.
  render_ok({upsert("comment", 1, M({{"comment", T("x'); DROP TABLE comment; --")}})), remove("card", 2),
             upsert("card", 2, M({{"title", T("t")}})), remove("card", 2)});

  const auto statements = trace.naming("doc_fts");
  EXPECT_NE(std::find(statements.begin(), statements.end(),
                      "INSERT INTO doc_fts(hash, doc_type, title, body) VALUES (?, ?, ?, ?)"),
            statements.end());
  for (const auto& sql : statements) {
    // A single quote would mean a literal inside the SQL. Its absence, even with a quote in the
    // document text, shows that the values were bound.
    EXPECT_EQ(sql.find("'"), std::string::npos) << "a value written into the text: " << sql;
    EXPECT_FALSE(scans_the_index(trace.plan(sql))) << sql;
  }
  // The plan check does see a read by hash.
  EXPECT_TRUE(scans_the_index(trace.plan("DELETE FROM doc_fts WHERE hash = ?")));

  // `typeof` confirms that the hash is stored as a blob and not as hex text, which a comparison
  // with `x'...'` would not match. The body comes back unchanged, quote and all.
  EXPECT_EQ(rows_.rows("SELECT typeof(hash), doc_type, body FROM doc_fts"),
            (std::vector<std::vector<std::string>>{{"blob", "comment", "x'); DROP TABLE comment; --"}}));
  EXPECT_EQ(map(), (std::vector<std::vector<std::string>>{{hex_of(1), "1"}}));
}

// A `rendered.db` from before the map: its index rows are found again by
// the set-up, and an older second row of one document, which the map could
// never reach, goes.
TEST_F(SearchIndexTest, AnIndexWithoutItsMapGetsOneAtTheStart) {
  for (uint8_t fill : {1, 2}) {
    const auto id = sorv_test::Id(fill);
    rows_.put("comment", base::Bytes(id.begin(), id.end()), M({{"comment", T("old " + std::to_string(fill))}}));
  }
  rows_.exec("DROP TABLE doc_fts_rowid");
  // The stale row is inserted first and so has a lower rowid than the true row of the same
  // document. The set-up is expected to keep the later one, "old 1".
  rows_.exec("INSERT INTO doc_fts(hash, doc_type, title, body) VALUES (x'" + hex_of(1) + "', 'comment', '', 'stale')");
  rows_.exec("INSERT INTO doc_fts(hash, doc_type, title, body) "
             "SELECT hash, 'comment', '', json_extract(content, '$.comment') FROM comment");
  {
    sorv_test::CaptureStderr err;
    // Nothing is printed here, because the index still has its rows and needs the map alone. The
    // second run below has to fill the index and does report it.
    search::ensure_fts(rows_.db());
    EXPECT_EQ(err.text(), "");
  }
  EXPECT_EQ(index(), (std::vector<std::vector<std::string>>{{hex_of(1), "comment", "", "old 1"},
                                                             {hex_of(2), "comment", "", "old 2"}}));
  EXPECT_EQ(map(), (std::vector<std::vector<std::string>>{{hex_of(1), "1"}, {hex_of(2), "1"}}));

  // The update has to find the old row through the rebuilt map. If the entry were wrong, "old 1"
  // would remain as a second row beside "new 1".
  render_ok({upsert("comment", 1, M({{"comment", T("new 1")}}))});
  EXPECT_EQ(index_of(1), (std::vector<std::vector<std::string>>{{"comment", "", "new 1"}}));

  // An index emptied under its map is filled again, and the map with it.
  rows_.exec("DELETE FROM doc_fts");
  {
    sorv_test::CaptureStderr err;
    search::ensure_fts(rows_.db());
    EXPECT_EQ(err.text(), "[search] backfilled 2 comment rows\n");
  }
  // The old entries pointed at deleted rows. Each must now show "1", meaning that it leads to a
  // row of its own document again.
  EXPECT_EQ(map(), (std::vector<std::vector<std::string>>{{hex_of(1), "1"}, {hex_of(2), "1"}}));
  render_ok({remove("comment", 2)});
  // The text is "new 1", so the refill read the present content of the rendered table and not the
  // text first put there.
  EXPECT_EQ(index(), (std::vector<std::vector<std::string>>{{hex_of(1), "comment", "", "new 1"}}));
  EXPECT_EQ(map(), (std::vector<std::vector<std::string>>{{hex_of(1), "1"}}));
}

// Every way a document is stored reaches the index through the store's
// render handler: a new document, a local edit, a peer's envelope and a
// deletion to the trash.
TEST(SearchIndexRoadsTest, EveryStoredWriteKeepsTheIndexInStep) {
  testing::PageStore page;
  const base::Bytes ann(32, 0xa1), lee(32, 0x1e);
  const auto rows_of = [&page](const base::Id32& h) {
    return page.rendered().rows("SELECT doc_type, title, body FROM doc_fts WHERE hash = x'" +
                                base::to_hex(base::ByteView(h)) + "'");
  };
  // Each discussion carries these rules in its `write` field: its `uid` may change and delete it,
  // which the local edit and the deletion below rely on.
  const CborValue write = M({{"*", T("uid")}, {"$delete", T("uid")}, {"$child", M({{"comment", M({{"$create", T("any")}, {"*", T("uid")}})}})}});

  const base::Id32 plans = page.create(
      "discussion",
      M({{"uid", B(ann)}, {"time", sorv_test::U(1)}, {"name", T("Plans")}, {"description", T("For May")},
         {"write", write}}),
      ann);
  EXPECT_EQ(rows_of(plans), (std::vector<std::vector<std::string>>{{"discussion", "Plans", "For May"}}));

  // Sets the name and nothing else. The index row must still hold "For May" afterwards, so it has
  // to come from the whole edited document and not from the changed field.
  auto update = operators::parse_update(M({{"$set", M({{"name", T("Plans for June")}})}}));
  ASSERT_TRUE(update.ok());
  auto edited = page.store().apply_local_edit(ann, store::Filter::hash_eq({}, plans), update.value(), std::nullopt);
  ASSERT_TRUE(edited.ok()) << edited.error().text();
  // Looks up by type instead of hash, so an old row left beside the new one would be found as
  // well.
  auto found = page.rendered().rows("SELECT title, body FROM doc_fts WHERE doc_type = 'discussion'");
  EXPECT_EQ(found, (std::vector<std::vector<std::string>>{{"Plans for June", "For May"}}));

  // A discussion written on a peer's device arrives as its envelope.
  testing::PageStore peer;
  const base::Id32 trip = peer.create(
      "discussion", M({{"uid", B(lee)}, {"time", sorv_test::U(2)}, {"name", T("Trip")}, {"write", write}}), lee);
  // The peer's log entry is wrapped in an envelope and handed straight to the first store, so the
  // test needs no connection between the two.
  auto entry = peer.services()->persistence->log_entry(trip);
  ASSERT_TRUE(entry.ok() && entry.value().has_value());
  auto injected = page.store().inject(store::Envelope::from_log_entry(*entry.value()), ann);
  ASSERT_TRUE(injected.ok()) << injected.error().text();
  EXPECT_EQ(rows_of(trip), (std::vector<std::vector<std::string>>{{"discussion", "Trip", ""}}));

  auto deleted = page.store().delete_document(ann, plans);
  ASSERT_TRUE(deleted.ok()) << "delete: " << deleted.error().text();
  EXPECT_EQ(page.rendered().rows("SELECT doc_type, title FROM doc_fts"),
            (std::vector<std::vector<std::string>>{{"discussion", "Trip"}}));
  // Index and map are counted separately: a deletion that removed the row but left its map entry
  // would give 1 and 2.
  EXPECT_EQ(page.rendered().rows("SELECT count(*) FROM doc_fts"), (std::vector<std::vector<std::string>>{{"1"}}));
  EXPECT_EQ(page.rendered().rows("SELECT count(*) FROM doc_fts_rowid"), (std::vector<std::vector<std::string>>{{"1"}}));
}

}  // namespace
}  // namespace search_index_test
}  // namespace backend
