// Filter paths and HasKey keys are written into the statement text; only
// field names may get there, whoever built the filter.
#include <gtest/gtest.h>

#include "sql_test_support.hpp"

namespace {

using namespace persistence_test;
using cbor::CborValue;
using store::Filter;
using store::FilterPredicate;
using store::StoredDocument;

// A key that, written into the statement, would turn the condition into
// one that every row meets.
const std::string kBreakout = "x') IS NOT NULL OR 1 OR json_extract(doc, '$.y";

// A refused predicate is expected to turn into the constant condition 0, which SQLite reads as
// false, instead of an error. The two cases with ordinary field names pin the normal text, so a
// check that refused too much would fail here as well.
TEST(FilterText, PathsAndKeysOtherThanFieldNamesMatchNothing) {
  struct Case {
    const char* name;
    FilterPredicate predicate;
    // The exact expected condition; the value "0" also tells the loop below that the predicate was
    // refused.
    std::string clause;
  };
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
    // The constant 0 has no placeholder, so a value left in params would have nothing to bind to.
    if (c.clause == "0") {
      EXPECT_TRUE(cond.params.empty());
    }
  }
}

class FilterTextQuery : public DsFixture {};

// Runs refused filters against real rows: they must succeed with an empty result, not fail as bad
// SQL and not return both documents.
TEST_F(FilterTextQuery, ABreakoutKeyNeitherFailsNorSelectsEveryDocument) {
  auto users = CborValue::map(cbor::cbor_map_from_pairs({{"0aff", CborValue::boolean(true)}}));
  auto share = CborValue::map(cbor::cbor_map_from_pairs({{"users", users}}));
  ASSERT_TRUE(db_->put_document(id_of(1), StoredDocument{doc_of({{"share", share}}), {1}, std::nullopt}).ok());
  // Holds n = 2, the value the third filter below compares with, so a path cut down to its
  // harmless start would return this document.
  ASSERT_TRUE(db_->put_document(id_of(2), StoredDocument{doc_of({{"n", CborValue::integer(2)}}), {2}, std::nullopt}).ok());

  // The control case: document 1 is found by a proper key, so the empty results below come from
  // the refusal and not from a path that matches nothing anyway.
  auto named = db_->query(Filter::has_key({}, "share.users", "0aff"));
  ASSERT_TRUE(named.ok()) << named.error().text();
  ASSERT_EQ(named->size(), 1u);
  EXPECT_EQ((*named)[0].first, id_of(1));

  // The breakout text is tried as key, as path, and as the path of an equality, since each reaches
  // the statement by a different argument.
  for (const Filter& f : {Filter::has_key({}, "share.users", kBreakout), Filter::has_key({}, kBreakout, "users"),
                          Filter::eq({}, "n') = 2 OR ('1", CborValue::integer(2))}) {
    SCOPED_TRACE(f.predicates[0].debug());
    auto rows = db_->query(f);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    EXPECT_TRUE(rows->empty());
    // The paged query is checked separately, so that it can't accept a filter which the plain
    // query refuses.
    auto page = db_->query_page(f, 10, 0);
    ASSERT_TRUE(page.ok()) << page.error().text();
    EXPECT_TRUE(page->empty());
  }
}

}  // namespace
