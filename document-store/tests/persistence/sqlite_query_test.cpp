// Filter translation, document queries, pages and counts by type.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/hex.hpp"
#include "sql_test_support.hpp"

namespace {

using namespace persistence_test;
using cbor::CborValue;
using store::Filter;
using store::FilterPredicate;
using store::StoredDocument;
using SqlValue = sqlite::SqlValue;

// Checks how filters become SQL, first as text and then by what they select. The tests without a
// fixture compare the clause and the bound values that where_clause returns; those on a database
// store a few documents and compare the ids found by queries, pages and counts. A condition that
// cannot be compared or may not be written into a statement becomes the constant "0", which
// matches no row and binds nothing. Ids are single bytes repeated through the hash, so a result
// row can be recognized by its first byte.
SqlValue blob(base::Bytes b) { return SqlValue(std::move(b)); }
SqlValue text(std::string t) { return SqlValue(std::move(t)); }
SqlValue integer(int64_t i) { return SqlValue(i); }

// Compares exact clause text and parameters. The expression text also matters to the planner,
// since SQLite uses an expression index only when the query spells the expression as the index
// does.
TEST(WhereClause, TranslatesEachPredicate) {
  const base::Bytes h32(32, 0xab);
  const std::string hex32 = base::to_hex(h32);
  struct Case {
    const char* name;
    Filter filter;
    std::string clause;
    std::vector<SqlValue> params;
  };
  auto f = [](std::vector<FilterPredicate> p) { return Filter{std::move(p)}; };
  // The hash column holds a raw blob and is compared with bytes, while byte fields inside a
  // document are stored as hex under __buf and are compared with text. Integers keep their low 64
  // bits, so UINT64_MAX is bound as -1, and true is bound as 1. Floats and null cannot be compared
  // and give "0".
  const std::vector<Case> cases = {
      {"empty", f({}), "", {}},
      {"type and parent",
       f({FilterPredicate::eq("_type", CborValue::text("note")), FilterPredicate::eq("parent", CborValue::bytes(h32))}),
       "json_extract(doc, '$._type') = ? AND json_extract(doc, '$.parent.__buf') = ?",
       {text("note"), text(hex32)}},
      {"hash bytes", f({FilterPredicate::eq("hash", CborValue::bytes(h32))}), "hash = ?", {blob(h32)}},
      {"hash text", f({FilterPredicate::eq("hash", CborValue::text("x"))}), "0", {}},
      {"integer", f({FilterPredicate::eq("n", CborValue::integer(-3))}), "json_extract(doc, '$.n') = ?", {integer(-3)}},
      {"integer low 64 bits", f({FilterPredicate::eq("n", CborValue::uinteger(UINT64_MAX))}),
       "json_extract(doc, '$.n') = ?", {integer(-1)}},
      {"bool", f({FilterPredicate::eq("share.self", CborValue::boolean(true))}),
       "json_extract(doc, '$.share.self') = ?", {integer(1)}},
      {"empty bytes", f({FilterPredicate::eq("b", CborValue::bytes(base::Bytes{}))}),
       "json_extract(doc, '$.b.__buf') = ?", {text("")}},
      {"float", f({FilterPredicate::eq("x", CborValue::floating(1.5))}), "0", {}},
      {"null", f({FilterPredicate::eq("x", CborValue::null())}), "0", {}},
      {"is null column", f({FilterPredicate::is_null("prev_edit")}), "prev_edit IS NULL", {}},
      {"is null luid", f({FilterPredicate::is_null("luid")}), "luid IS NULL", {}},
      {"is null field", f({FilterPredicate::is_null("parent")}), "json_extract(doc, '$.parent') IS NULL", {}},
      {"has key", f({FilterPredicate::has_key("share", "users")}), "json_extract(doc, '$.share.users') IS NOT NULL", {}},
      {"in empty", f({FilterPredicate::in("hash", {})}), "0", {}},
      {"in hash", f({FilterPredicate::in("hash", {CborValue::bytes(h32), CborValue::bytes(base::Bytes(32, 1))})}),
       "hash IN (?,?)", {blob(h32), blob(base::Bytes(32, 1))}},
      {"in parent", f({FilterPredicate::in("parent", {CborValue::bytes(h32)})}),
       "json_extract(doc, '$.parent.__buf') IN (?)", {text(hex32)}},
      // Every value is compared on its own terms; values that cannot be
      // compared drop out instead of turning the left side into "0".
      {"in first value uncomparable", f({FilterPredicate::in("_type", {CborValue::null(), CborValue::text("a")})}),
       "json_extract(doc, '$._type') IN (?)", {text("a")}},
      {"in nothing comparable", f({FilterPredicate::in("n", {CborValue::floating(0.5), CborValue::null()})}), "0", {}},
      {"in hash text first", f({FilterPredicate::in("hash", {CborValue::text("x"), CborValue::bytes(h32)})}),
       "hash IN (?)", {blob(h32)}},
      {"in mixed kinds",
       f({FilterPredicate::in("ref", {CborValue::text("t"), CborValue::bytes(base::Bytes{1}), CborValue::integer(0)})}),
       "(json_extract(doc, '$.ref') IN (?,?) OR json_extract(doc, '$.ref.__buf') IN (?))",
       {text("t"), integer(0), text("01")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cond = sqlite::where_clause(c.filter);
    EXPECT_EQ(cond.clause, c.clause);
    // Parameters are compared in order, because each one belongs to the question mark at the same
    // position in the clause.
    EXPECT_EQ(cond.params, c.params);
  }
  // An empty condition must leave out WHERE altogether, as the keyword with nothing after it would
  // not parse.
  EXPECT_EQ(sqlite::document_query_sql({}, ""), "SELECT hash, doc, luid, prev_edit FROM _ds_documents");
  // SQLite's integers are signed, so limit and offset are capped at 9223372036854775807. Here
  // UINT64_MAX as a limit and 2^63 as an offset both come out as that value, where a plain cast
  // would make them negative.
  EXPECT_EQ(sqlite::page_suffix(UINT64_MAX, 5), " ORDER BY rowid DESC LIMIT 9223372036854775807 OFFSET 5");
  EXPECT_EQ(sqlite::page_suffix(10, 9223372036854775808ull), " ORDER BY rowid DESC LIMIT 10 OFFSET 9223372036854775807");
}

// Stores documents under one-byte ids and turns result rows back into those ids, so expectations
// can be written as short lists.
class DsQuery : public DsFixture {
 protected:
  // The id also serves as the document's luid, which lets a filter on luid pick out a single
  // document. No previous edit is set here; a test that needs one stores its document directly.
  void put(uint8_t id, store::Document doc) {
    ASSERT_TRUE(db_->put_document(id_of(id), StoredDocument{std::move(doc), {id}, std::nullopt}).ok());
  }
  // A failed query is recorded as a test failure and yields an empty list, so the rows are never
  // read from an error. Sorting is for queries whose order is not under test; page tests pass
  // false to see the order as returned.
  std::vector<uint8_t> ids(const sqlite::PersistenceResult<std::vector<store::DocumentRow>>& rows, bool sort = true) {
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().text());
    std::vector<uint8_t> out;
    if (!rows.ok()) return out;
    for (const auto& r : *rows) out.push_back(r.first[0]);
    if (sort) std::sort(out.begin(), out.end());
    return out;
  }
  // Documents 1 to 4 share one parent and 5 has none. 1 and 2 are notes, 3 is a card, 4 has no
  // type, and 5 is a note outside the parent, so type and parent each select a different set.
  void seed() {
    const CborValue parent = CborValue::bytes(base::Bytes(32, 0xaa));
    put(1, doc_of({{"_type", CborValue::text("note")}, {"parent", parent}, {"n", CborValue::integer(0)}}));
    put(2, doc_of({{"_type", CborValue::text("note")}, {"parent", parent}, {"n", CborValue::integer(7)}}));
    // The key "users" is present but null. json_extract gives NULL for that just as for a missing
    // key, so has_key must not find it.
    put(3, doc_of({{"_type", CborValue::text("card")}, {"parent", parent},
                   {"share", CborValue::map(cbor::cbor_map_from_pairs({{"self", CborValue::boolean(true)},
                                                                          {"users", CborValue::null()}}))}}));
    // JSON false is extracted as 0, so this document would be selected by mistake if an
    // uncomparable value turned the left side of an IN into 0.
    put(4, doc_of({{"parent", parent}, {"flag", CborValue::boolean(false)}}));
    // The value equals 0.0, yet a filter for the float 0.0 still finds nothing, because floats are
    // not compared at all.
    put(5, doc_of({{"_type", CborValue::text("note")}, {"n", CborValue::floating(0.0)}}));
  }
};

TEST_F(DsQuery, FiltersSelectTheRightDocuments) {
  seed();
  // The one document with a previous edit. It makes the is_null case on prev_edit meaningful: 1 to
  // 5 are expected and 6 is left out.
  ASSERT_TRUE(db_->put_document(id_of(6), {doc_of({{"x", CborValue::integer(1)}}), {6}, id_of(1)}).ok());
  const CborValue parent = CborValue::bytes(base::Bytes(32, 0xaa));
  auto f = [](std::vector<FilterPredicate> p) { return Filter{std::move(p)}; };
  struct Case {
    const char* name;
    Filter filter;
    std::vector<uint8_t> ids;
  };
  // Runs the predicate kinds against stored rows. An empty list here means the query succeeded and
  // selected nothing, since ids() reports an error as a failure of its own.
  const std::vector<Case> cases = {
      {"empty", f({}), {1, 2, 3, 4, 5, 6}},
      {"type and parent",
       f({FilterPredicate::eq("_type", CborValue::text("note")), FilterPredicate::eq("parent", parent)}), {1, 2}},
      {"hash", f({FilterPredicate::eq("hash", CborValue::bytes(base::Bytes(32, 3)))}), {3}},
      {"hash as text", f({FilterPredicate::eq("hash", CborValue::text("03"))}), {}},
      {"luid", f({FilterPredicate::eq("luid", CborValue::bytes(base::Bytes{2}))}), {2}},
      {"no prev edit", f({FilterPredicate::is_null("prev_edit")}), {1, 2, 3, 4, 5}},
      {"share.self true", f({FilterPredicate::eq("share.self", CborValue::boolean(true))}), {3}},
      {"float", f({FilterPredicate::eq("n", CborValue::floating(0.0))}), {}},
      {"has key with null value", f({FilterPredicate::has_key("share", "users")}), {}},
      {"has key", f({FilterPredicate::has_key("share", "self")}), {3}},
      {"in parent", f({FilterPredicate::in("parent", {parent})}), {1, 2, 3, 4}},
      // The first value cannot be compared; the second still selects, and
      // documents whose field is 0 or false are not matched by accident.
      {"in uncomparable first", f({FilterPredicate::in("n", {CborValue::null(), CborValue::integer(7)})}), {2}},
      {"in only uncomparable", f({FilterPredicate::in("flag", {CborValue::floating(1.0)})}), {}},
      {"in hash", f({FilterPredicate::in("hash", {CborValue::bytes(base::Bytes(32, 1)), CborValue::bytes(base::Bytes(32, 5))})}),
       {1, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(db_->query(c.filter)), c.ids);
  }
}

// Guards against a change in the clause text that would keep the results right but make the engine
// read the whole table.
TEST_F(DsQuery, TypeAndParentUseTheExpressionIndexes) {
  seed();
  const Filter filter{{FilterPredicate::eq("_type", CborValue::text("note")),
                       FilterPredicate::eq("parent", CborValue::bytes(base::Bytes(32, 0xaa)))}};
  auto cond = sqlite::where_clause(filter);
  auto r = raw();
  // The plan is asked for the statement that document_query_sql builds, not for a copy written out
  // here, so the two cannot drift apart.
  const std::string sql = "EXPLAIN QUERY PLAN " + sqlite::document_query_sql(cond, "");
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(r->get(), sql.c_str(), -1, &st, nullptr), SQLITE_OK);
  // Both parameters must be strings: the type as it is, and the parent's bytes as hex text. If
  // either were another kind, std::get would throw. Bind positions start at 1 while the vector
  // starts at 0, and SQLITE_TRANSIENT makes SQLite take its own copy.
  sqlite3_bind_text(st, 1, std::get<std::string>(cond.params[0]).c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, std::get<std::string>(cond.params[1]).c_str(), -1, SQLITE_TRANSIENT);
  std::string plan;
  while (sqlite3_step(st) == SQLITE_ROW) plan += reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
  sqlite3_finalize(st);
  // Only the common start of the index names is checked, because the planner is free to pick the
  // index on type or the one on parent.
  EXPECT_NE(plan.find("USING INDEX idx_documents_"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
}

// Pages follow rowid downwards, so their order is the order of first storing.
TEST_F(DsQuery, PagesListLastStoredFirst) {
  for (uint8_t i = 1; i <= 12; ++i) put(i, doc_of({{"i", CborValue::integer(i)}}));
  // Replacing a document keeps its place.
  put(3, doc_of({{"i", CborValue::integer(33)}}));
  // Ten of the twelve documents, from 12 down to 3. Document 3 was stored again last and still
  // comes at the end; had the replacement deleted and inserted the row, it would have a new rowid
  // and stand first.
  EXPECT_EQ(ids(db_->query_page(Filter{}, 10, 0), false), (std::vector<uint8_t>{12, 11, 10, 9, 8, 7, 6, 5, 4, 3}));
  EXPECT_EQ(ids(db_->query_page(Filter{}, 3, 10), false), (std::vector<uint8_t>{2, 1}));
  // Both numbers exceed the signed range and are capped. An offset that large skips every row, and
  // the answer is an empty page and not an error.
  EXPECT_EQ(ids(db_->query_page(Filter{}, UINT64_MAX, UINT64_MAX), false), (std::vector<uint8_t>{}));
  EXPECT_EQ(ids(db_->query_page(Filter{}, UINT64_MAX, 11), false), (std::vector<uint8_t>{1}));
}

TEST_F(DsQuery, CountByTypeListsUntypedFirst) {
  seed();
  // The argument is the parent whose children are counted. Document 5 is a note without that
  // parent, so two notes are expected and not three; document 4 has no type and is counted under
  // the empty string.
  auto counts = db_->count_by_type(id_of(0xaa));
  ASSERT_TRUE(counts.ok()) << counts.error().text();
  EXPECT_EQ(*counts, (std::vector<store::TypeCount>{{"", 1}, {"card", 1}, {"note", 2}}));
  auto none = db_->count_by_type(id_of(0x01));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Five sound documents stay in the table, yet the query must return an error and not the rows it
// could read.
TEST_F(DsQuery, OneDamagedRowFailsTheWholeQuery) {
  seed();
  struct Case {
    const char* name;
    std::string row;
    std::string error;
  };
  // Each row text fills the columns in the order hash, doc, luid, prev_edit, and breaks just one
  // of them.
  const std::vector<Case> cases = {
      {"31-byte hash", "zeroblob(31), '{}', x'', NULL", "backend: hash blob wrong length: 31"},
      {"array doc", "zeroblob(32), '[1]', x'', NULL", "backend: doc: document must be a CBOR map at the top level"},
      {"bad buffer", "zeroblob(32), '{\"b\":{\"__buf\":\"abc\"}}', x'', NULL",
       "backend: doc: invalid __buf hex: odd length: 3"},
      {"33-byte prev_edit", "zeroblob(32), '{}', x'', zeroblob(33)", "backend: hash blob wrong length: 33"},
      {"text luid", "zeroblob(32), '{}', 'x', NULL", "backend: sqlite: invalid column type Text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows go in through a raw connection, since they have to get past whatever put_document
    // would convert or refuse.
    auto r = raw();
    // The bad row of the previous case is removed first. Otherwise the next zeroblob(32) hash
    // would clash with the primary key, or the older row's error could be reported in place of the
    // new one.
    ASSERT_EQ(r->exec("DELETE FROM _ds_documents WHERE length(hash) != 32 OR hash = zeroblob(32); "
                      "INSERT INTO _ds_documents VALUES (" + c.row + ");"),
              SQLITE_OK)
        << r->last_error();
    auto rows = db_->query(Filter{});
    ASSERT_FALSE(rows.ok());
    // Only the start of the message is compared, so text that follows the expected part does not
    // matter.
    EXPECT_EQ(rows.error().text().substr(0, c.error.size()), c.error);
  }
}

// Filter paths and HasKey keys are written into the statement text; only
// field names may get there, whoever built the filter.
// A key that, written into the statement, would turn the condition into
// one that every row meets.
const std::string kBreakout = "x') IS NOT NULL OR 1 OR json_extract(doc, '$.y";

TEST(FilterText, PathsAndKeysOtherThanFieldNamesMatchNothing) {
  struct Case {
    const char* name;
    FilterPredicate predicate;
    std::string clause;
  };
  // Written in unchecked, the breakout key would give "... '$.share.users.x') IS NOT NULL OR 1 OR
  // json_extract(doc, '$.y') IS NOT NULL", which holds for every row. Letters, digits and
  // underscores pass, also with a digit first as in "0aff". A dot separates the segments of a path
  // but is refused inside a key, and empty segments are refused.
  const std::vector<Case> cases = {
      {"has key, field names", FilterPredicate::has_key("share.users", "0aff"),
       "json_extract(doc, '$.share.users.0aff') IS NOT NULL"},
      {"has key, breakout key", FilterPredicate::has_key("share.users", kBreakout), "0"},
      {"has key, quote in path", FilterPredicate::has_key("share'", "users"), "0"},
      {"has key, dotted key", FilterPredicate::has_key("share", "users.x"), "0"},
      {"has key, empty key", FilterPredicate::has_key("share", ""), "0"},
      {"has key, json path syntax", FilterPredicate::has_key("share", "users[0]"), "0"},
      {"eq, breakout path", FilterPredicate::eq("a') = 1 OR ('1", CborValue::integer(1)), "0"},
      {"eq, empty segment", FilterPredicate::eq("share..self", CborValue::boolean(true)), "0"},
      {"eq, trailing dot", FilterPredicate::eq("share.", CborValue::boolean(true)), "0"},
      {"eq, empty path", FilterPredicate::eq("", CborValue::integer(1)), "0"},
      {"eq, underscore and digits", FilterPredicate::eq("members_2.user_id", CborValue::integer(1)),
       "json_extract(doc, '$.members_2.user_id') = ?"},
      {"is null, breakout path", FilterPredicate::is_null("x') IS NULL OR ('1"), "0"},
      {"in, breakout path", FilterPredicate::in("x') OR ('1", {CborValue::integer(1)}), "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cond = sqlite::where_clause(Filter{{c.predicate}});
    EXPECT_EQ(cond.clause, c.clause);
    // A refused condition must not leave its value behind: with no question mark in the clause, a
    // leftover parameter would have nothing to bind to.
    if (c.clause == "0") {
      EXPECT_TRUE(cond.params.empty());
    }
  }
}

class FilterTextQuery : public DsFixture {};

TEST_F(FilterTextQuery, ABreakoutKeyNeitherFailsNorSelectsEveryDocument) {
  // Document 1 has the key "0aff" under share.users and document 2 has only n = 2, so a condition
  // that held for every row would return both.
  auto users = CborValue::map(cbor::cbor_map_from_pairs({{"0aff", CborValue::boolean(true)}}));
  auto share = CborValue::map(cbor::cbor_map_from_pairs({{"users", users}}));
  ASSERT_TRUE(db_->put_document(id_of(1), StoredDocument{doc_of({{"share", share}}), {1}, std::nullopt}).ok());
  ASSERT_TRUE(db_->put_document(id_of(2), StoredDocument{doc_of({{"n", CborValue::integer(2)}}), {2}, std::nullopt}).ok());

  // The ordinary key is tried first and must find document 1. Without that, the empty results
  // below could simply mean that has_key never matches.
  auto named = db_->query(Filter::has_key({}, "share.users", "0aff"));
  ASSERT_TRUE(named.ok()) << named.error().text();
  ASSERT_EQ(named->size(), 1u);
  EXPECT_EQ((*named)[0].first, id_of(1));

  // The fragments are tried as a key, as a path in has_key, and as a path in eq. The last names a
  // value that document 2 really has, so it would be found if the text reached the statement.
  for (const Filter& f : {Filter::has_key({}, "share.users", kBreakout), Filter::has_key({}, kBreakout, "users"),
                          Filter::eq({}, "n') = 2 OR ('1", CborValue::integer(2))}) {
    SCOPED_TRACE(f.predicates[0].debug());
    auto rows = db_->query(f);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    EXPECT_TRUE(rows->empty());
    // Pages add ordering and limits to the condition, so they are checked separately from the
    // plain query.
    auto page = db_->query_page(f, 10, 0);
    ASSERT_TRUE(page.ok()) << page.error().text();
    EXPECT_TRUE(page->empty());
  }
}

}  // namespace
