// The page's `search`: how a query becomes tokens, a match expression and a
// ranked statement, how the options fall back, and what a real store,
// written through the render hook, answers.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "document-store/json_bridge.hpp"
#include "document-store/render_sqlite.hpp"
#include "page_store.hpp"
#include "search/query.hpp"
#include "search/search.hpp"
#include "sorv-testing/deadlines.hpp"

namespace backend {
namespace {

using cbor::CborValue;
using sorv_test::A;
using sorv_test::B;
using sorv_test::I;
using sorv_test::M;
using sorv_test::T;
using sorv_test::U;
using Texts = std::vector<std::string>;

// The type clause expected of a plan without a type filter; the table's loop splices it into the
// unfiltered statement like any other clause.
constexpr const char* kAllTypes = "";

// The plan of a call's arguments, read as the method reads them.
base::Result<std::optional<search::Plan>> plan_of(const CborValue& args) {
  // A failed read leaves through the same Result as a failed plan, so the table can check a
  // malformed argument list and a refused scope with the same code and text comparison.
  auto read = search::search_shape().read(args);
  if (!read.ok()) return std::move(read).error();
  return search::plan_search(std::get<0>(read.value()), std::get<1>(read.value()));
}

struct TokenCase {
  std::string query;
  Texts tokens;
  std::string match;  // empty: no token, no search
};

// Tokens are the index's own folded forms; only the last one is a prefix.
TEST(SearchQueryTest, QueriesSplitIntoFoldedTokensAndOneQuotedExpression) {
  // Each token is quoted, tokens are joined by a space, and the star follows the closing quote of
  // the last one: `snake_case` splits at the underscore and gives "snake" "case"*. The control
  // character row passes its length, 13, because building the string from the literal alone would
  // stop at the embedded NUL after 7 characters. The last row splits its literal so that the
  // letters of `bad` are not read as further digits of the hex escape.
  const std::vector<TokenCase> cases = {
      {"hello wor", {"hello", "wor"}, "\"hello\" \"wor\"*"},
      {"don't", {"don", "t"}, "\"don\" \"t\"*"},
      {"snake_case", {"snake", "case"}, "\"snake\" \"case\"*"},
      {"in 2024 report", {"in", "2024", "report"}, "\"in\" \"2024\" \"report\"*"},
      {"a", {"a"}, "\"a\"*"},
      {"hello, ", {"hello"}, "\"hello\"*"},
      {"\xC3\x9Cn\xC3\xAF\x63\xC3\xB6\x64\xC3\xA9 \xCE\x91\xCE\x92\xCE\x93 \xE6\x9D\xB1\xE4\xBA\xAC",
       {"unicode", "\xCE\xB1\xCE\xB2\xCE\xB3", "\xE6\x9D\xB1\xE4\xBA\xAC"},
       "\"unicode\" \"\xCE\xB1\xCE\xB2\xCE\xB3\" \"\xE6\x9D\xB1\xE4\xBA\xAC\"*"},
      {"\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4", {"\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4"},
       "\"\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4\"*"},
      {"   ,", {}, ""},
      {"", {}, ""},
      // The expression's own syntax, spelled by the page, is only words.
      {"\"quoted\" phrase", {"quoted", "phrase"}, "\"quoted\" \"phrase\"*"},
      {"a NEAR(b c, 2)", {"a", "near", "b", "c", "2"}, "\"a\" \"near\" \"b\" \"c\" \"2\"*"},
      {"x AND y OR NOT z", {"x", "and", "y", "or", "not", "z"}, "\"x\" \"and\" \"y\" \"or\" \"not\" \"z\"*"},
      {"pre* ^start title:secret {title body}:x -body",
       {"pre", "start", "title", "secret", "title", "body", "x", "body"},
       "\"pre\" \"start\" \"title\" \"secret\" \"title\" \"body\" \"x\" \"body\"*"},
      {std::string("tab\tnul\0bell\x07", 13), {"tab", "nul", "bell"}, "\"tab\" \"nul\" \"bell\"*"},
      {"ok\xFF\xFE" "bad", {}, ""},  // compared below: no quote can come of it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto tokens = search::query_tokens(c.query);
    ASSERT_TRUE(tokens.ok()) << tokens.error().text;
    // The tokenizer drops quotes, so a token from a page's query cannot close the quoted string it
    // is put into.
    for (const auto& token : tokens.value()) EXPECT_EQ(token.find('"'), std::string::npos);
    // For the row of broken bytes the expected fields are placeholders. It asserts only that
    // tokenizing succeeds and yields something, and must skip the comparison below, which would
    // demand an empty list.
    if (c.query.rfind("ok\xFF", 0) == 0) {
      EXPECT_FALSE(tokens.value().empty());
      continue;
    }
    EXPECT_EQ(tokens.value(), c.tokens);
    // Rows without tokens have no expression to compare; the planner returns no plan for such a
    // query, as the "no token" row further down shows.
    if (!c.tokens.empty()) {
      EXPECT_EQ(search::match_expression(tokens.value()), c.match);
    }
  }
}

// A stray quote in a token stays inside its string.
TEST(SearchQueryTest, AQuoteInATokenIsDoubled) {
  // In the engine's string syntax a doubled quote stands for one literal quote, so a"b becomes
  // "a""b" and remains a single string. The star still goes to the last token only.
  EXPECT_EQ(search::match_expression({"a\"b", "c"}), "\"a\"\"b\" \"c\"*");
}

// The text is compared to the byte, indentation included. In bm25 the first two columns weigh
// nothing and the third counts five times the fourth. The engine's bm25 gives better matches
// smaller values, so the plain ascending order puts the best hit first.
TEST(SearchQueryTest, TheRankedStatementIsTheEnginesTraceOfIt) {
  EXPECT_EQ(search::ranked_statement({"comment", "card"}),
            "SELECT hash, doc_type FROM doc_fts\n"
            "                      WHERE doc_fts MATCH ?1 AND doc_type IN ('comment', 'card')\n"
            "                      ORDER BY bm25(doc_fts, 0.0, 0.0, 5.0, 1.0) LIMIT ?2 OFFSET ?3");
  // Without types the clause vanishes but the space after ?1 stays. The plan test relies on that
  // space to find where a clause belongs.
  EXPECT_EQ(search::ranked_statement({}),
            "SELECT hash, doc_type FROM doc_fts\n"
            "                      WHERE doc_fts MATCH ?1 \n"
            "                      ORDER BY bm25(doc_fts, 0.0, 0.0, 5.0, 1.0) LIMIT ?2 OFFSET ?3");
}

// One row has one of three outcomes, tested in this order: a nonzero code means a refusal, then
// no_search means a plan without a value, and otherwise limit, offset and clause are compared.
struct PlanCase {
  std::string name;
  CborValue args;
  // A plan's limit, offset and type clause; or a refusal's code and text;
  // or no search at all.
  int64_t limit = 20;
  int64_t offset = 0;
  std::string clause;
  int64_t code = 0;
  std::string error;
  bool no_search = false;
};

// The three helpers fill PlanCase by position. Limit and offset have the same type, so swapping
// those fields in the struct would still compile and would quietly exchange the expected values.
PlanCase planned(std::string name, CborValue args, int64_t limit = 20, int64_t offset = 0,
                 std::string clause = kAllTypes) {
  return PlanCase{std::move(name), std::move(args), limit, offset, std::move(clause), 0, "", false};
}
// Both kinds of refusal, a bad argument list and an unsupported scope, carry code 400, so the
// helper fixes it. Limit, offset and clause are not compared for these rows.
PlanCase refused(std::string name, CborValue args, std::string error) {
  return PlanCase{std::move(name), std::move(args), 0, 0, kAllTypes, 400, std::move(error), false};
}
PlanCase nothing(std::string name, CborValue args) {
  return PlanCase{std::move(name), std::move(args), 0, 0, kAllTypes, 0, "", true};
}

TEST(SearchQueryTest, OptionsFallBackAndOnlyTheScopeOrTheArgumentsRefuse) {
  // Puts the options behind a fixed query, so that the planned rows share one match expression and
  // differ only in what the options do.
  const auto with = [](CborValue opts) { return A({T("hello wor"), std::move(opts)}); };
  const std::string global = "search scope \"global\" not supported yet (only \"local\")";
  // A limit of 500 is cut to 50, a negative or textual one falls back to 20, and 0 stays 0. A skip
  // of 2^63 is one more than the largest signed 64-bit integer, so it is clamped to that maximum
  // and cannot turn negative. Unindexed names and values that are not text drop out of types; if
  // none is left, the search is unfiltered rather than empty. The global scope is refused even
  // when the query has no token, so the scope is checked before the shortcut for empty queries.
  const std::vector<PlanCase> cases = {
      planned("defaults", A({T("hello wor")})),
      planned("opts not a map", A({T("hello wor"), T("x")})),
      planned("limit capped", with(M({{"limit", U(500)}})), 50),
      planned("limit negative", with(M({{"limit", I(-1)}})), 20),
      planned("limit as text", with(M({{"limit", T("10")}})), 20),
      planned("limit zero", with(M({{"limit", U(0)}})), 0),
      planned("later limit wins", with(M({{"limit", U(5)}, {"limit", U(7)}})), 7),
      planned("skip negative", with(M({{"skip", I(-5)}})), 20, 0),
      planned("skip ten", with(M({{"skip", U(10)}})), 20, 10),
      planned("skip beyond the engine's integers", with(M({{"skip", U(std::numeric_limits<uint64_t>::max())}})), 20,
              std::numeric_limits<int64_t>::max()),
      planned("skip 2^63", with(M({{"skip", U(uint64_t{1} << 63)}})), 20, std::numeric_limits<int64_t>::max()),
      planned("types keep indexed names", with(M({{"types", A({T("comment"), T("workspace")})}})), 20, 0,
              "AND doc_type IN ('comment')"),
      planned("types of no indexed name", with(M({{"types", A({T("workspace")})}}))),
      planned("types empty", with(M({{"types", A({})}}))),
      planned("types as text", with(M({{"types", T("comment")}}))),
      planned("types repeated", with(M({{"types", A({T("comment"), I(3), T("comment")})}})), 20, 0,
              "AND doc_type IN ('comment', 'comment')"),
      planned("types case counts", with(M({{"types", A({T("Comment"), T("card")})}})), 20, 0,
              "AND doc_type IN ('card')"),
      planned("scope as number", with(M({{"scope", I(7)}}))),
      planned("scope local", with(M({{"scope", T("local")}}))),
      refused("scope global", with(M({{"scope", T("global")}})), global),
      refused("scope global, no token", A({T("  ,"), M({{"scope", T("global")}})}), global),
      refused("scope escaped", with(M({{"scope", T("a\"b\\c\td\ne\rf\x01g\x7fh\xC2\x85i\xC3\xA9")}})),
              "search scope \"a\\\"b\\\\c\\td\\ne\\rf\\u{1}g\\u{7f}h\\u{85}i\xC3\xA9\" not supported yet (only \"local\")"),
      nothing("no token", A({T("   ,")})),
      refused("args a map", M({{"q", T("x")}}), "args must be array"),
      refused("args empty", A({}), "expected [query: string, opts?]"),
      refused("query a number", A({I(5)}), "expected [query: string, opts?]"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_of(c.args);
    if (c.code) {
      ASSERT_FALSE(plan.ok());
      EXPECT_EQ(plan.error().code, c.code);
      EXPECT_EQ(plan.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(plan.ok()) << plan.error().text;
    if (c.no_search) {
      // Success without a plan is an outcome of its own: the arguments were fine, but there is
      // nothing to look for.
      EXPECT_FALSE(plan.value().has_value());
      continue;
    }
    ASSERT_TRUE(plan.value().has_value());
    EXPECT_EQ(plan.value()->match, "\"hello\" \"wor\"*");
    EXPECT_EQ(plan.value()->limit, c.limit);
    EXPECT_EQ(plan.value()->offset, c.offset);
    // The expected statement is the unfiltered one with the clause inserted right after "?1 ",
    // whose length is the 3. The two calls build separate strings: one is modified, the other only
    // supplies the position.
    EXPECT_EQ(plan.value()->sql, search::ranked_statement({}).replace(
                                     search::ranked_statement({}).find("?1 ") + 3, 0, c.clause));
  }
}

// A store written through the render hook, searched through the page's
// server.
class SearchTest : public ::testing::Test {
 protected:
  // Serves both as the uid field of each document and as the identity passed to create, so the
  // documents are written by their own author.
  const base::Bytes ann_ = base::Bytes(32, 0xa1);

  base::Id32 discussion(const std::string& name, const std::string& description, uint64_t time) {
    const CborValue write = M({{"*", T("uid")},
                               {"$delete", T("uid")},
                               {"$child", M({{"comment", M({{"$create", T("any")}, {"*", T("uid")}})}})}});
    return page_.create("discussion",
                        M({{"uid", B(ann_)},
                           {"time", U(time)},
                           {"name", T(name)},
                           {"description", T(description)},
                           {"write", write}}),
                        ann_);
  }
  base::Id32 comment(const base::Id32& parent, const std::string& text, uint64_t time) {
    return page_.create(
        "comment", M({{"uid", B(ann_)}, {"time", U(time)}, {"parent", sorv_test::BI(parent)}, {"comment", T(text)}}),
        ann_);
  }

  // Without options the argument list has one element instead of an empty second one, so these
  // calls also exercise the short form.
  testing::PageAnswer search(const std::string& query, std::optional<CborValue> opts = std::nullopt) {
    std::vector<CborValue> args{T(query)};
    if (opts) args.push_back(std::move(*opts));
    return page_.call("search", A(std::move(args)));
  }
  // Each hit's name, or its comment text.
  static Texts labels(const CborValue::Array& hits) {
    Texts out;
    for (const auto& h : hits) {
      const CborValue* v = h.get("name") ? h.get("name") : h.get("comment");
      out.push_back(v && v->as_text() ? *v->as_text() : "<none>");
    }
    return out;
  }
  Texts found(const std::string& query, std::optional<CborValue> opts = std::nullopt) {
    return labels(testing::items(search(query, std::move(opts))));
  }
  std::string hex(const base::Id32& h) { return base::to_hex(base::ByteView(h)); }

  testing::PageStore page_;
};

struct FindCase {
  std::string query;
  std::optional<CborValue> opts;
  Texts expected;
};

TEST_F(SearchTest, TitlesOutrankBodiesAndTheLastWordIsAPrefix) {
  // The word budget stands in the name here and only in the description of the next discussion, so
  // the order of the two hits shows the column weights at work.
  const auto review = discussion("Budget review", "quarterly numbers", 1);
  discussion("Team lunch", "budget for the lunch", 2);
  discussion("M\xC3\xBCller visit", "caf\xC3\xA9 near the station", 3);
  comment(review, "budget draft attached", 4);
  const auto discussions = M({{"types", A({T("discussion")})}});
  // All words must match, but only the last may be a prefix. "review budg" finds the review, while
  // "budg review" finds nothing, because budg is then a whole word that no text contains. The type
  // filter keeps the comment, which also says budget, out of the ranking rows.
  const std::vector<FindCase> cases = {
      {"budget", discussions, {"Budget review", "Team lunch"}},
      {"BUDG", discussions, {"Budget review", "Team lunch"}},
      {"review budg", discussions, {"Budget review"}},
      {"budg review", discussions, {}},
      {"muller", std::nullopt, {"M\xC3\xBCller visit"}},
      {"cafe", std::nullopt, {"M\xC3\xBCller visit"}},
      {"budget", M({{"types", A({T("comment")})}}), {"budget draft attached"}},
      {"budget", M({{"types", A({T("card")})}}), {}},
      {"budget", M({{"limit", U(1)}, {"types", A({T("discussion")})}}), {"Budget review"}},
      {"budget", M({{"skip", U(1)}, {"types", A({T("discussion")})}}), {"Team lunch"}},
      {"nothing-like-it", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + (c.opts ? " " + c.opts->debug() : ""));
    EXPECT_EQ(found(c.query, c.opts), c.expected);
  }
  // Unfiltered, both discussions and the comment match. Only the count is checked, since the
  // comment's place among them is not what this test fixes.
  EXPECT_EQ(found("budget").size(), 3u);
}

// Whatever the page types, the expression stays words: no query is a
// syntax error of the engine.
TEST_F(SearchTest, HostileQueriesAnswerAsWords) {
  discussion("Budget review", "title secret near", 1);
  // These rows assert only that the call succeeds. Several of them have no match, which is an
  // empty answer and not an error.
  for (const std::string q :
       {"\"", "\"budget", "budget\"", "NEAR(budget review)", "budget AND", "OR", "NOT budget", "*", "budget*", "^budget",
        "title:budget", "{title}:budget", "-title:x", "budget + review", "(budget", "\x01\x02", "\xFF\xFE\xFD",
        "budget\xC3"}) {
    SCOPED_TRACE(q);
    auto a = search(q);
    EXPECT_TRUE(a.ok()) << a.describe();
  }
  // The query becomes "title" "budget"*, two required words. It finds the document because title
  // is a word of its description and budget one of its name.
  EXPECT_EQ(found("title:budget"), Texts{"Budget review"});
  EXPECT_EQ(found("\"budget"), Texts{"Budget review"});
}

TEST_F(SearchTest, AHitHoldsItsHashItsRenderedFieldsAndItsType) {
  const auto review = discussion("Budget review", "", 1);
  const auto note = comment(review, "budget draft attached", 2);
  auto hits = testing::items(search("draft"));
  ASSERT_EQ(hits.size(), 1u);
  const auto* entries = hits[0].as_map();
  ASSERT_TRUE(entries);
  // With at least two entries the first and the last are different ones, which the positions
  // checked next and the inner range taken at the end depend on.
  ASSERT_GE(entries->size(), 2u);
  EXPECT_EQ(entries->front().first, T("hash"));
  EXPECT_EQ(entries->front().second, sorv_test::BI(note));
  EXPECT_EQ(entries->back().first, T("docType"));
  EXPECT_EQ(entries->back().second, T("comment"));
  const CborValue* parent = hits[0].get("parent");
  ASSERT_TRUE(parent && parent->as_bytes());
  EXPECT_EQ(*parent, sorv_test::BI(review));

  auto stored = page_.rendered().rows("SELECT content FROM \"" + render_sqlite::table_name("comment") +
                                      "\" WHERE hash = x'" + hex(note) + "'");
  ASSERT_EQ(stored.size(), 1u);
  auto content = schema_validator::json_text_to_value(stored[0][0]);
  ASSERT_TRUE(content.ok());
  // What remains after dropping the hash at the front and docType at the back must equal the
  // stored content, so a hit neither adds nor loses a rendered field.
  CborValue::Map middle(entries->begin() + 1, entries->end() - 1);
  EXPECT_EQ(CborValue::map(middle), content.value());
}

TEST_F(SearchTest, PagesFollowTheUnpagedOrder) {
  const auto plans = discussion("Plans", "", 1);
  // Each text holds its own number, for example "note 7xxx note" for 7, so a skipped, repeated or
  // shifted row shows up in the compared labels.
  for (int i = 0; i < 25; ++i) comment(plans, "note " + std::to_string(i) + std::string(i % 4, 'x') + " note", 10 + i);
  const auto all = found("note", M({{"limit", U(50)}}));
  ASSERT_EQ(all.size(), 25u);
  // The expected pages are slices of the full list. Skip 20 with limit 10 returns the 5 that
  // remain, a negative skip starts at 0 with the default of 20, and any skip from 25 up, clamped
  // ones included, gives an empty page and no error.
  const struct {
    CborValue opts;
    Texts expected;
  } cases[] = {
      {M({{"skip", U(10)}, {"limit", U(10)}}), Texts(all.begin() + 10, all.begin() + 20)},
      {M({{"skip", U(20)}, {"limit", U(10)}}), Texts(all.begin() + 20, all.end())},
      {M({{"skip", I(-5)}}), Texts(all.begin(), all.begin() + 20)},
      {M({{"limit", U(500)}}), all},
      {M({{"skip", U(25)}}), {}},
      {M({{"skip", U(std::numeric_limits<uint64_t>::max())}}), {}},
      {M({{"skip", U(uint64_t{1} << 63)}}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts.debug());
    EXPECT_EQ(found("note", c.opts), c.expected);
  }
}

TEST_F(SearchTest, AHitWhoseRowIsGoneIsLeftOut) {
  const auto review = discussion("Budget review", "", 1);
  const auto gone = comment(review, "budget gone", 2);
  comment(review, "budget kept", 3);
  // The statement names only the comment table and leaves doc_fts alone, so the index can still
  // offer a hit whose content can no longer be read.
  page_.rendered().exec("DELETE FROM \"" + render_sqlite::table_name("comment") + "\" WHERE hash = x'" + hex(gone) +
                        "'");
  EXPECT_EQ(found("budget", M({{"types", A({T("comment")})}})), Texts{"budget kept"});
}

TEST_F(SearchTest, AMissingIndexIsAFailure) {
  discussion("Budget review", "", 1);
  page_.rendered().exec("DROP TABLE doc_fts");
  auto a = search("budget");
  // A failure of the engine is reported as 500, with the engine's own message behind a "search: "
  // prefix.
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.message, "search: no such table: doc_fts");
  // No token, no database: still an empty list.
  EXPECT_TRUE(testing::items(search(" ,")).empty());
}

TEST_F(SearchTest, OnlyASearchWithTokensWaitsForTheDatabaseLock) {
  discussion("Budget review", "", 1);
  const auto& db = page_.rendered().db();
  const auto deadline = std::chrono::steady_clock::now() + sorv_test::scaled(std::chrono::seconds(10));
  auto held = db->mutex().lock();

  // This call has to finish while the test itself holds the lock. If a query without tokens
  // touched the database, it would wait here for a lock that is released only further down.
  auto empty = page_.call("search", A({T("   ,")}));
  EXPECT_TRUE(empty.ok() && empty.value->as_array() && empty.value->as_array()->empty()) << empty.describe();

  // Sent without waiting for the answer, which cannot come before the unlock below.
  const uint64_t id = page_.send("search", A({T("budget")}));
  while (db->mutex().waiters() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // The loop above also ends at the deadline, so this check tells a search that queued for the
  // lock from one that never reached it.
  ASSERT_GE(db->mutex().waiters(), 1u);
  EXPECT_EQ(page_.frame_count(id), 0u);
  // The unlock must precede the reading of the answer; in the other order the test would wait for
  // a search that is itself waiting for the test.
  held.unlock();
  EXPECT_EQ(labels(testing::items(page_.answer(id))), Texts{"Budget review"});
}

}  // namespace
}  // namespace backend
