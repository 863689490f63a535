// Edit filters against a document, and positional paths bound to the
// elements they found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorv-testing/document_builders.hpp"
#include "document-store/operators.hpp"

using namespace sorv_test;
using cbor::CborValue;
using domain::Document;
using operators::FilterError;
using operators::PositionalBinding;
using store::Filter;
using store::FilterPredicate;

namespace {

// Two distinct 32-byte user ids. Their fill bytes differ, so a predicate on one cannot match the
// other.
const CborValue kA = B(32, 0x41);
const CborValue kX = B(32, 0x58);

Document members_doc() {
  // kX appears at index 1 and again at index 2, so a search has to choose. The info map stores b
  // before a, as settings does, which lets the cases compare the same reordered map inside and
  // outside an element search.
  return D({{"title", T("x")},
            {"members", A({M({{"userId", kA}}), M({{"userId", kX}, {"info", M({{"b", I(2)}, {"a", I(1)}})}}),
                           M({{"userId", kX}})})},
            {"settings", M({{"b", I(2)}, {"a", I(1)}})}});
}

Filter with_hash(std::vector<FilterPredicate> preds) {
  // The hash predicate comes first, yet the documents in these tests have no hash field. A case
  // can only hold because match_edit_filter does not compare an equality predicate on hash with
  // the document.
  Filter f = Filter::hash_eq({}, Id(1));
  for (auto& p : preds) f.predicates.push_back(std::move(p));
  return f;
}

TEST(MatchEditFilter, Outcomes) {
  struct Case {
    const char* name;
    Document doc;
    std::vector<FilterPredicate> preds;
    // Each binding pairs the path of an array with the index of the element that a search found
    // there.
    std::vector<PositionalBinding> bindings;  // when it holds
    std::string error;                         // empty when it holds
  };
  const Document doc = members_doc();
  // A segment is an index only in plain form, so 2 selects an element and 01 is searched for as a
  // key. Only a search yields a binding; an explicit index yields none. A map reached by path
  // matches in any entry order, but inside a search it must match exactly. Predicates run in
  // order, so a mismatch in the first hides an unsupported kind in the second.
  const std::vector<Case> cases = {
      {"hash only", doc, {}, {}, ""},
      {"title equal", doc, {FilterPredicate::eq("title", T("x"))}, {}, ""},
      {"title differs", doc, {FilterPredicate::eq("title", T("y"))}, {}, "filter mismatch: 'title' does not match"},
      {"no title", D(), {FilterPredicate::eq("title", T("x"))}, {},
       "filter mismatch: 'title' does not match: no field 'title'"},
      {"element search binds the first", doc, {FilterPredicate::eq("members.userId", kX)}, {{"members", 1}}, ""},
      {"index walks one element", doc, {FilterPredicate::eq("members.2.userId", kX)}, {}, ""},
      {"index out of range", D({{"members", A({M({{"userId", kA}}), M({{"userId", kX}})})}}),
       {FilterPredicate::eq("members.2.userId", kX)}, {},
       "filter mismatch: 'members.2.userId' does not match: index 2 out of range"},
      {"01 is a key, so a search", doc, {FilterPredicate::eq("members.01.userId", kX)}, {},
       "filter mismatch: 'members.01.userId' does not match: no element of 'members' matches"},
      {"through a text", D({{"title", T("t")}}), {FilterPredicate::eq("title.lang", T("en"))}, {},
       "filter mismatch: 'title.lang' does not match: 'lang' traverses a non-container"},
      {"maps at the end match in any order", doc, {FilterPredicate::eq("settings", M({{"a", I(1)}, {"b", I(2)}}))},
       {}, ""},
      {"element search compares exactly", doc, {FilterPredicate::eq("members.info", M({{"a", I(1)}, {"b", I(2)}}))},
       {}, "filter mismatch: 'members.info' does not match: no element of 'members' matches"},
      {"element search in an empty array", D({{"members", A()}}), {FilterPredicate::eq("members.userId", kX)}, {},
       "filter mismatch: 'members.userId' does not match: no element of 'members' matches"},
      {"IsNull refused", doc, {FilterPredicate::is_null("title")}, {},
       "invalid filter: edit filters support only equality predicates, got IsNull(\"title\")"},
      {"earlier mismatch reported first", doc,
       {FilterPredicate::eq("title", T("y")), FilterPredicate::is_null("title")}, {},
       "filter mismatch: 'title' does not match"},
      {"In refused", doc, {FilterPredicate::in("title", {T("x"), I(1)})}, {},
       "invalid filter: edit filters support only equality predicates, got In(\"title\", [Text(\"x\"), Integer(1)])"},
      {"two searches of one array", doc,
       {FilterPredicate::eq("members.userId", kX), FilterPredicate::eq("members.userId", kA)},
       {{"members", 1}, {"members", 0}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = operators::match_edit_filter(c.doc, with_hash(c.preds));
    // The two outcomes exclude each other: a case that holds is checked for its bindings,
    // including that there are none, and a failing one for its full text.
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, c.bindings);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(MatchEditFilter, NonEqOnHashIsRefusedToo) {
  Filter f;
  // Only equality on hash is passed over. Any other kind on that path is refused as invalid, not
  // reported as a mismatch.
  f.predicates.push_back(FilterPredicate::has_key("hash", "x"));
  auto r = operators::match_edit_filter(D(), f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FilterError::Kind::Invalid);
}

TEST(ResolvePositional, Paths) {
  // members is bound twice to show that the first binding wins: $ becomes 3, not 5.
  const std::vector<PositionalBinding> bound = {{"members", 3}, {"members", 5}, {"team.x", 0}};
  struct Case {
    std::string path;
    std::string result;  // or the error text
    bool ok;
  };
  // Only a segment that is exactly $ is positional, so $x passes through unchanged. The whole path
  // before $ must equal a bound array path, and a binding for members does not serve team.members.
  // A second $ is an error even when the first could be resolved.
  const std::vector<Case> cases = {
      {"members.$.role", "members.3.role", true},
      {"members.$", "members.3", true},
      {"title", "title", true},
      {"members.$x.role", "members.$x.role", true},
      {"team.members.$.role",
       "invalid filter: cannot resolve $ in 'team.members.$.role': no filter predicate matched an element of "
       "'team.members'",
       false},
      {"$.role", "invalid filter: cannot resolve $ at root of path '$.role'", false},
      {"members.$.tags.$", "invalid filter: at most one positional $ per path: 'members.$.tags.$'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = operators::resolve_positional(c.path, bound);
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.ok() ? *r : r.error().text(), c.result);
  }
}

TEST(ResolvePositional, WithoutBindingsAPositionalPathFails) {
  // An empty list of bindings is no special case: the path fails with the same text as one whose
  // array was not searched.
  auto r = operators::resolve_positional("members.$.role", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "invalid filter: cannot resolve $ in 'members.$.role': no filter predicate matched an element of "
            "'members'");
}

TEST(ResolvePositional, AliasedUpdateBindsEndToEnd) {
  // The page writes members:@:role; the filter finds the member; the bound
  // program changes that member only.
  const Document doc = members_doc();
  auto bindings = operators::match_edit_filter(doc, with_hash({FilterPredicate::eq("members.userId", kX)}));
  ASSERT_TRUE(bindings.ok());
  // Parsing rewrites @ to $ and : to a dot, so the key is members.$.role by the time it is
  // rebound. Rebinding before parsing would not find the segment.
  auto u = operators::parse_update(M({{"@set", M({{"members:@:role", T("admin")}})}}));
  ASSERT_TRUE(u.ok());
  auto rebound = operators::rebind_update_entry(u->set, *bindings);
  ASSERT_TRUE(rebound.ok());
  // rebind_update_entry returns a new map. It has to be stored back, because apply_update reads
  // the paths from u.
  u->set = std::move(*rebound);
  EXPECT_EQ(u->set.begin()->first, "members.1.role");
  // The list form resolves against the same bindings and leaves paths without $ as they are.
  auto paths = operators::resolve_positional_paths({"members.$.x", "title"}, *bindings);
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(*paths, (std::vector<std::string>{"members.1.x", "title"}));

  auto out = operators::apply_update(doc, *u);
  ASSERT_TRUE(out.ok());
  const CborValue& members = *(*out)->get("members");
  EXPECT_EQ(members.as_array()->at(1).get("role")->as_text()->c_str(), std::string("admin"));
  // The element at index 2 has the same userId, so its missing role shows that the binding picks
  // one element and not all that match.
  EXPECT_EQ(members.as_array()->at(2).get("role"), nullptr);
}

}  // namespace
