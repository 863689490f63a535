// Update programs: parsing into an Update and application to a document.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "sorv-testing/document_builders.hpp"
#include "document-store/operators.hpp"

using namespace sorv_test;
using cbor::CborValue;
using domain::Document;
using operators::AddToSetArg;
using operators::OperatorError;
using operators::Update;

namespace {

// ---- Parsing --------------------------------------------------------------------

TEST(ParseUpdate, EveryRefusalText) {
  struct Case {
    const char* name;
    CborValue update;
    std::string text;
  };
  // The aliases are rewritten before the shapes are checked, so the messages name $push and a.b
  // where the input had @push and a:b. negative(n) stands for -1 - n: with n = 2^63 that is
  // -9223372036854775809, one below the lowest 64-bit signed value. The message prints the full
  // number, which needs more than 64 bits.
  const std::vector<Case> cases = {
      {"top-level array", A({M()}), "invalid update shape: update must be a CBOR map"},
      {"top-level text", T("x"), "invalid update shape: update must be a CBOR map"},
      {"tagged map", CborValue::tag(55799, M()), "invalid update shape: update must be a CBOR map"},
      {"integer operator key", MK({{T("$set"), M({{"a", I(1)}})}, {I(7), I(5)}}),
       "invalid update shape: update operator key must be text, got Integer(7)"},
      {"$unset given an array", M({{"$unset", A({T("a")})}}), "invalid update shape: $unset must be a CBOR map"},
      {"$set given a text", M({{"$set", T("a")}}), "invalid update shape: $set must be a CBOR map"},
      {"aliased operator reported after rewriting", M({{"@push", I(1)}}),
       "invalid update shape: $push must be a CBOR map"},
      {"non-text path", M({{"$pull", MK({{I(3), I(1)}})}}),
       "invalid update shape: $pull key must be text, got Integer(3)"},
      {"byte-string path", M({{"$addToSet", MK({{B({1}), I(1)}})}}),
       "invalid update shape: $addToSet key must be text, got Bytes(h'01')"},
      {"$inc float", M({{"$inc", M({{"n", F(1.0)}})}}), "invalid update shape: $inc.n must be an integer"},
      {"$inc text", M({{"$inc", M({{"a:b", T("1")}})}}), "invalid update shape: $inc.a.b must be an integer"},
      {"$inc 2^63", M({{"$inc", M({{"n", U(9223372036854775808ull)}})}}),
       "invalid update shape: $inc.n value 9223372036854775808 doesn't fit in i64"},
      {"$inc -2^63-1", M({{"$inc", M({{"n", CborValue::negative(9223372036854775808ull)}})}}),
       "invalid update shape: $inc.n value -9223372036854775809 doesn't fit in i64"},
      {"$inc -2^64", M({{"$inc", M({{"n", CborValue::negative(UINT64_MAX)}})}}),
       "invalid update shape: $inc.n value -18446744073709551616 doesn't fit in i64"},
      {"$pullAll text", M({{"$pullAll", M({{"tags", T("x")}})}}),
       "invalid update shape: $pullAll.tags must be an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = operators::parse_update(c.update);
    ASSERT_FALSE(u.ok());
    // Every refusal by the parser shares one kind, so only the text tells the cases apart.
    EXPECT_EQ(u.error().kind, OperatorError::Kind::Invalid);
    EXPECT_EQ(u.error().text(), c.text);
  }
}

TEST(ParseUpdate, ApplicationErrorTexts) {
  EXPECT_EQ(OperatorError::inc_non_numeric("n").text(), "$inc on non-numeric field 'n'");
  EXPECT_EQ(OperatorError::push_non_array("tags").text(), "$push on non-array field 'tags'");
  EXPECT_EQ(OperatorError::add_to_set_non_array("tags").text(), "$addToSet on non-array field 'tags'");
  // debug_fmt prints the variant name and its quoted payload. For the application errors the
  // payload is the field path alone.
  EXPECT_EQ(OperatorError::invalid("x").debug_fmt(), "Invalid(\"x\")");
  EXPECT_EQ(OperatorError::push_non_array("t").debug_fmt(), "PushNonArray(\"t\")");
}

TEST(ParseUpdate, Shapes) {
  struct Case {
    const char* name;
    CborValue update;
    Update expected;
  };
  // The list is filled step by step because an expected Update is built by assigning its fields,
  // not from a braced list. Fields not assigned must stay empty, since whole Updates are compared.
  std::vector<Case> cases;
  cases.push_back({"empty map", M(), Update{}});
  {
    Update u;
    // Only operator keys are read. The ordinary field title beside $set is neither an error nor
    // part of the result.
    u.set["a"] = I(1);
    cases.push_back({"plain field names are skipped", M({{"$set", M({{"a", I(1)}})}, {"title", I(5)}}), u});
  }
  {
    Update u;
    // The dotted path remains one flat key after the rewrite. It is split only when the update is
    // applied.
    u.set["profile.name"] = T("x");
    cases.push_back({"aliases in operator and path", M({{"@set", M({{"profile:name", T("x")}})}}), u});
  }
  {
    Update u;
    // The rewrite also covers map keys inside the values being set, so a stored key cannot keep an
    // @ or : there.
    u.set["links"] = M({{"a$b", I(1)}, {"c.d", I(2)}});
    cases.push_back({"aliases inside values", M({{"$set", M({{"links", M({{"a@b", I(1)}, {"c:d", I(2)}})}})}}), u});
  }
  {
    Update u;
    // The rewrite does not go into tagged values, so the key a@b under the tag survives. This is
    // the counterpart of the case before it.
    u.set["t"] = CborValue::tag(1, M({{"a@b", I(1)}}));
    cases.push_back({"tags are left alone", M({{"$set", M({{"t", CborValue::tag(1, M({{"a@b", I(1)}}))}})}}), u});
  }
  {
    Update u;
    // Only the keys count, so a value of false still removes the field.
    u.unset = {"a"};
    cases.push_back({"$unset ignores values", M({{"$unset", M({{"a", Bool(false)}})}}), u});
  }
  {
    Update u;
    // unset is a list and not a set: naming a path twice is kept as two removals.
    u.unset = {"a", "a"};
    cases.push_back({"$unset keeps duplicates", M({{"$unset", M({{"a", I(1)}, {"a", I(2)}})}}), u});
  }
  // Only the boolean true sets a flag. The integer 1 and the text yes are ignored without an
  // error.
  cases.push_back({"flags only from true",
                   M({{"$delete", Bool(false)}, {"$delete", I(1)}, {"$restore", T("yes")}}), Update{}});
  {
    Update u;
    u.del = true;
    u.restore = true;
    cases.push_back({"flags", M({{"$delete", Bool(true)}, {"@restore", Bool(true)}}), u});
  }
  {
    Update u;
    // The lowest signed value is still accepted. The refusal tests above start one below it.
    u.inc["n"] = INT64_MIN;
    cases.push_back({"$inc -2^63 fits", M({{"$inc", M({{"n", I(INT64_MIN)}})}}), u});
  }
  {
    Update u;
    // An array under $each is taken as the list of elements to add, and other keys in the same map
    // are dropped.
    u.add_to_set["tags"] = AddToSetArg::each({T("a"), T("b")});
    cases.push_back({"$each with other keys",
                     M({{"$addToSet", M({{"tags", M({{"$each", A({T("a"), T("b")})}, {"x", I(1)}})}})}}), u});
  }
  {
    Update u;
    // When $each does not hold an array, the whole map becomes a single element to add.
    u.add_to_set["tags"] = AddToSetArg::one(M({{"$each", T("a")}}));
    cases.push_back({"$each not an array", M({{"$addToSet", M({{"tags", M({{"$each", T("a")}})}})}}), u});
  }
  {
    Update u;
    // An empty list still takes the $each form, so nothing is to be added, not one empty element.
    u.add_to_set["tags"] = AddToSetArg::each({});
    cases.push_back({"$each empty", M({{"$addToSet", M({{"tags", M({{"$each", A()}})}})}}), u});
  }
  {
    Update u;
    // $each has its special meaning under $addToSet only. Under $push the map is kept as the one
    // value to append.
    u.push["tags"] = M({{"$each", A({T("x")})}});
    cases.push_back({"$each is plain under $push", M({{"$push", M({{"tags", M({{"$each", A({T("x")})}})}})}}), u});
  }
  {
    Update u;
    // The two $set maps are merged path by path: a goes from 1 to 2, and b is added.
    u.set["a"] = I(2);
    u.set["b"] = I(3);
    cases.push_back({"operator given twice merges, later wins",
                     M({{"$set", M({{"a", I(1)}})}, {"$set", M({{"a", I(2)}, {"b", I(3)}})}}), u});
  }
  {
    Update u;
    u.pull_all["tags"] = {T("a"), T("b")};
    cases.push_back({"$pullAll", M({{"$pullAll", M({{"tags", A({T("a"), T("b")})}})}}), u});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = operators::parse_update(c.update);
    ASSERT_TRUE(u.ok()) << u.error().text();
    // Comparing the whole Update also catches an operator that was filled by mistake.
    EXPECT_EQ(*u, c.expected);
  }
}

TEST(ParseUpdate, PathsAreOrderedByBytes) {
  // The dot is 0x2e and sorts before b at 0x62, so a.b comes before ab. The input order does not
  // matter, which gives equal programs the same order of application.
  auto u = operators::parse_update(M({{"$set", M({{"b", I(1)}, {"ab", I(2)}, {"a.b", I(3)}, {"a", I(4)}})}}));
  ASSERT_TRUE(u.ok());
  std::vector<std::string> order;
  for (const auto& [p, v] : u->set) order.push_back(p);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a.b", "ab", "b"}));
}

TEST(ParseUpdate, CallerValueUnchanged) {
  const CborValue original = M({{"@set", M({{"a:b", I(1)}})}});
  // The rewriting of aliases must work on the parser's own data: the value passed in still holds
  // @set and a:b afterwards.
  CborValue copy = original;
  ASSERT_TRUE(operators::parse_update(copy).ok());
  EXPECT_EQ(copy, original);
}

// ---- Application ---------------------------------------------------------------------

// Parses and applies; the program must parse.
base::Expected<std::optional<Document>, OperatorError> run(const Document& doc, const CborValue& program) {
  auto u = operators::parse_update(program);
  EXPECT_TRUE(u.ok()) << u.error().text();
  // The result has two layers: an error is a refusal, and a success without a document means that
  // the update deletes it.
  return operators::apply_update(doc, *u);
}

TEST(ApplyUpdate, Results) {
  // The two ids differ in every byte, so the $pull case can remove one member and keep the other.
  const CborValue X = B(32, 0x58);
  const CborValue A_ = B(32, 0x41);
  struct Case {
    const char* name;
    Document doc;
    CborValue program;
    // The comparison covers entry order and duplicates, so a case also fixes where a new or
    // changed field ends up.
    CborValue expected;
  };
  // The combined cases fix the order of work: $inc, then $set, then $unset, and $pull before
  // $push. With [x, y, x], pulling x leaves [y], and pushing it gives [y, x]; the other order
  // would leave only [y]. $set builds maps for absent segments but does nothing when a scalar, a
  // null, or a bad index is in the way. A map under $pull is a condition on the fields it lists,
  // so a member with an extra role still matches and an empty map matches every element.
  const std::vector<Case> cases = {
      {"empty update copies", D({{"a", I(1)}}), M(), M({{"a", I(1)}})},
      {"$set creates nested maps", D({{"x", I(0)}}), M({{"$set", M({{"a.b.c", I(1)}})}}),
       M({{"x", I(0)}, {"a", M({{"b", M({{"c", I(1)}})}})}})},
      {"$set through a scalar is skipped", D({{"a", I(5)}}), M({{"$set", M({{"a.b.c", I(1)}})}}), M({{"a", I(5)}})},
      {"$set through null is skipped", D({{"a", Null()}}), M({{"$set", M({{"a.b", I(1)}})}}), M({{"a", Null()}})},
      {"$set by index",
       D({{"members", A({M({{"role", T("member")}})})}}), M({{"$set", M({{"members.0.role", T("admin")}})}}),
       M({{"members", A({M({{"role", T("admin")}})})}})},
      {"bad indices change nothing", D({{"members", A({M({{"role", T("m")}})})}}),
       M({{"$set", M({{"members.00.role", T("x")}, {"members.+0.role", T("x")}, {"members.-1.role", T("x")},
                      {"members.5.role", T("x")}})}}),
       M({{"members", A({M({{"role", T("m")}})})}})},
      {"$set cannot write an array slot", D({{"tags", A({T("a")})}}), M({{"$set", M({{"tags.0", T("x")}})}}),
       M({{"tags", A({T("a")})}})},
      {"$set keeps the position of the first duplicate", D({{"t", I(1)}, {"u", I(0)}, {"t", I(2)}}),
       M({{"$set", M({{"t", I(3)}})}}), M({{"t", I(3)}, {"u", I(0)}, {"t", I(2)}})},
      {"$unset removes only the first duplicate", D({{"a", M({{"b", I(1)}, {"b", I(2)}})}}),
       M({{"$unset", M({{"a.b", T("")}})}}), M({{"a", M({{"b", I(2)}})}})},
      {"$unset in an array changes nothing", D({{"tags", A({T("a")})}}), M({{"$unset", M({{"tags.0", T("")}})}}),
       M({{"tags", A({T("a")})}})},
      {"$inc on missing", D(), M({{"$inc", M({{"n", I(2)}})}}), M({{"n", I(2)}})},
      {"$inc adds", D({{"n", I(40)}}), M({{"$inc", M({{"n", I(2)}})}}), M({{"n", I(42)}})},
      {"$inc to the lowest value", D({{"n", I(-1)}}), M({{"$inc", M({{"n", I(INT64_MIN + 1)}})}}),
       M({{"n", I(INT64_MIN)}})},
      {"$set wins over $inc", D({{"n", I(1)}}), M({{"$inc", M({{"n", I(1)}})}, {"$set", M({{"n", I(10)}})}}),
       M({{"n", I(10)}})},
      {"$set then $unset removes", D(), M({{"$set", M({{"n", I(1)}})}, {"$unset", M({{"n", T("")}})}}), M()},
      {"$push creates", D(), M({{"$push", M({{"tags", T("x")}})}}), M({{"tags", A({T("x")})}})},
      {"$push appends $each as one element", D({{"tags", A()}}),
       M({{"$push", M({{"tags", M({{"$each", A({T("x"), T("y")})}})}})}}),
       M({{"tags", A({M({{"$each", A({T("x"), T("y")})}})})}})},
      {"$pull then $push leaves one copy at the end", D({{"tags", A({T("x"), T("y"), T("x")})}}),
       M({{"$pull", M({{"tags", T("x")}})}, {"$push", M({{"tags", T("x")}})}}), M({{"tags", A({T("y"), T("x")})}})},
      {"$pullAll", D({{"tags", A({T("a"), T("c"), T("b"), T("a")})}}),
       M({{"$pullAll", M({{"tags", A({T("a"), T("b")})}})}}), M({{"tags", A({T("c")})}})},
      {"$pull by condition", D({{"members", A({M({{"userId", A_}}), M({{"userId", X}, {"role", T("m")}})})}}),
       M({{"$pull", M({{"members", M({{"userId", X}})}})}}), M({{"members", A({M({{"userId", A_}})})}})},
      {"$pull condition walks nested maps",
       D({{"members", A({M({{"profile", M({{"name", T("Ann")}})}}), M({{"profile", M({{"name", T("Bo")}})}})})}}),
       M({{"$pull", M({{"members", M({{"profile.name", T("Ann")}})}})}}),
       M({{"members", A({M({{"profile", M({{"name", T("Bo")}})}})})}})},
      {"$pull empty condition empties", D({{"tags", A({T("a"), I(1)})}}), M({{"$pull", M({{"tags", M()}})}}),
       M({{"tags", A()}})},
      {"$pull on missing or scalar", D({{"t", T("x")}}),
       M({{"$pull", M({{"tags", T("x")}, {"t", T("x")}})}}), M({{"t", T("x")}})},
      {"$addToSet present", D({{"tags", A({T("x")})}}), M({{"$addToSet", M({{"tags", T("x")}})}}),
       M({{"tags", A({T("x")})}})},
      {"$addToSet $each [y,y,x] on [x]", D({{"tags", A({T("x")})}}),
       M({{"$addToSet", M({{"tags", M({{"$each", A({T("y"), T("y"), T("x")})}})}})}}),
       M({{"tags", A({T("x"), T("y")})}})},
      {"$addToSet $each on missing drops duplicates", D(),
       M({{"$addToSet", M({{"tags", M({{"$each", A({T("a"), T("a")})}})}})}}), M({{"tags", A({T("a")})}})},
      {"$addToSet maps match in any order", D({{"s", A({M({{"b", I(2)}, {"a", I(1)}})})}}),
       M({{"$addToSet", M({{"s", M({{"a", I(1)}, {"b", I(2)}})}})}}), M({{"s", A({M({{"b", I(2)}, {"a", I(1)}})})}})},
      {"$addToSet arrays match in order only", D({{"s", A({A({I(2), I(1)})})}}),
       M({{"$addToSet", M({{"s", A({I(1), I(2)})}})}}), M({{"s", A({A({I(2), I(1)}), A({I(1), I(2)})})}})},
      {"$addToSet integer and float differ", D({{"s", A({I(1)})}}), M({{"$addToSet", M({{"s", F(1.0)}})}}),
       M({{"s", A({I(1), F(1.0)})}})},
      {"empty path sets the empty key", D(), M({{"$set", M({{"", I(1)}, {"a.", I(2)}})}}),
       M({{"", I(1)}, {"a", M({{"", I(2)}})}})},
      {"envelope fields are not protected", D({{"uid", B(32, 1)}}), M({{"$unset", M({{"uid", T("")}})}}), M()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // run takes the document by const reference and returns a new one, so the cases can stay
    // const.
    auto r = run(c.doc, c.program);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Success alone is not enough, since a deletion also succeeds without a document. This must
    // hold before the value is read.
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->value(), c.expected) << (*r)->value().debug();
  }
}

TEST(ApplyUpdate, Refusals) {
  struct Case {
    const char* name;
    Document doc;
    CborValue program;
    std::string text;
  };
  // Overflow is reported apart from a wrong type. The stored value 2^64 - 1 is an integer but does
  // not fit the signed range, so even adding -1 is refused as overflow. For a nested target the
  // message carries the full path a.n, not just the last segment.
  const std::vector<Case> cases = {
      {"$inc on float", D({{"n", F(1.5)}}), M({{"$inc", M({{"n", I(1)}})}}), "$inc on non-numeric field 'n'"},
      {"$inc on text", D({{"n", T("4")}}), M({{"$inc", M({{"n", I(1)}})}}), "$inc on non-numeric field 'n'"},
      {"$push on text", D({{"tags", T("a")}}), M({{"$push", M({{"tags", T("x")}})}}),
       "$push on non-array field 'tags'"},
      {"$addToSet on map", D({{"tags", M()}}), M({{"$addToSet", M({{"tags", T("x")}})}}),
       "$addToSet on non-array field 'tags'"},
      {"$inc past the top", D({{"n", I(INT64_MAX)}}), M({{"$inc", M({{"n", I(1)}})}}),
       "$inc overflows signed 64-bit range at field 'n'"},
      {"$inc past the bottom", D({{"n", I(INT64_MIN)}}), M({{"$inc", M({{"n", I(-1)}})}}),
       "$inc overflows signed 64-bit range at field 'n'"},
      {"$inc on a stored value beyond i64", D({{"n", U(UINT64_MAX)}}), M({{"$inc", M({{"n", I(-1)}})}}),
       "$inc overflows signed 64-bit range at field 'n'"},
      {"nested path is reported whole", D({{"a", M({{"n", T("x")}})}}), M({{"$inc", M({{"a.n", I(1)}})}}),
       "$inc on non-numeric field 'a.n'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy is taken before the call so that the last check can show that a refused update left
    // the document untouched.
    const Document before = c.doc;
    auto r = run(c.doc, c.program);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(c.doc, before);
  }
}

TEST(ApplyUpdate, OverflowRefusalIsTheSameEveryTime) {
  // Every peer replays edits; the refusal, like a result, must not vary.
  const Document doc = D({{"n", I(INT64_MAX - 1)}});
  auto u = operators::parse_update(M({{"$inc", M({{"n", I(2)}})}}));
  ASSERT_TRUE(u.ok());
  for (int i = 0; i < 3; ++i) {
    auto r = operators::apply_update(doc, *u);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, OperatorError::Kind::IncOverflow);
  }
}

TEST(ApplyUpdate, DeleteWinsOverEverything) {
  // The $inc alone would be refused because n is a text. The deletion is decided first, so that
  // error does not appear.
  auto r = run(D({{"n", T("x")}}), M({{"$inc", M({{"n", I(1)}})}, {"$delete", Bool(true)}}));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

TEST(ApplyUpdate, UpdateCanBeAppliedAgain) {
  auto u = operators::parse_update(M({{"$push", M({{"tags", T("x")}})}}));
  ASSERT_TRUE(u.ok());
  // Applying does not use up the Update. The first run creates tags with one x, and the second
  // appends another, so replaying a $push is not idempotent.
  auto once = operators::apply_update(D(), *u);
  // The first star unwraps the success and the second the optional document.
  auto twice = operators::apply_update(**once, *u);
  EXPECT_EQ((*twice)->value(), M({{"tags", A({T("x"), T("x")})}}));
}

TEST(ValuesMatch, Rules) {
  struct Case {
    const char* name;
    CborValue a, b;
    bool match;
  };
  // Floats follow ordinary comparison: 0.0 matches -0.0, and NaN does not match itself. Maps are
  // compared by size as well as entries: {a:1} and {a:1, a:1} would otherwise match, since each
  // entry finds a partner. The order-free comparison stops at a tag, where the content must be
  // exactly equal.
  const std::vector<Case> cases = {
      {"zero and negative zero", F(0.0), F(-0.0), true},
      {"NaN", F(std::nan("")), F(std::nan("")), false},
      {"integer and float", I(1), F(1.0), false},
      {"maps in any order", M({{"a", I(1)}, {"b", I(2)}}), M({{"b", I(2)}, {"a", I(1)}}), true},
      {"maps of different size", M({{"a", I(1)}}), M({{"a", I(1)}, {"a", I(1)}}), false},
      {"arrays in order", A({I(1), I(2)}), A({I(2), I(1)}), false},
      {"maps inside tags compare exactly", CborValue::tag(1, M({{"a", I(1)}, {"b", I(2)}})),
       CborValue::tag(1, M({{"b", I(2)}, {"a", I(1)}})), false},
      {"text and bytes", T("a"), B({'a'}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(operators::values_match(c.a, c.b), c.match);
  }
}

TEST(SplitPath, KeepsEmptySegments) {
  // The number of segments is the number of dots plus one, so an empty path still has one segment.
  // This is why $set on an empty path writes the field with the empty key, and why a. reaches an
  // empty key inside a.
  EXPECT_EQ(operators::split_path(""), (std::vector<std::string>{""}));
  EXPECT_EQ(operators::split_path("a."), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(operators::split_path("a..b"), (std::vector<std::string>{"a", "", "b"}));
}

}  // namespace
