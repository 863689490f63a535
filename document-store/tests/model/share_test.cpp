// Share visibility: direct rules, tokens, group keys, the parent climb, the
// hook, and the store's default resolver.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sorv-testing/document_builders.hpp"
#include "base/hex.hpp"
#include "share.hpp"
#include "document-store/store.hpp"

using namespace sorv_test;
using cbor::CborValue;
using domain::Document;
using share::VisibilityContext;

namespace {

// The hex of 0xAB contains letters, so the upper-case and lower-case spellings of this peer
// differ, which the users rows below depend on.
const base::Bytes kPeer(32, 0xAB);
const base::Bytes kShareAuthor(32, 0x22);
const base::Id32 kHash = Id(0x33);
const base::Bytes kStar{'*'};

std::string peer_hex() { return base::to_hex(kPeer); }

// Each row runs through both the direct check and the full visibility check with an empty context.
// With no principals, fetcher or hook to widen access, the two must give the same answer.
TEST(DirectRules, Table) {
  struct Case {
    const char* name;
    base::Bytes peer;
    Document doc;
    bool admitted;
  };
  std::string upper = peer_hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Under share, the presence of a key decides and its value does not: public set to false or null
  // still admits, and so does a users entry mapped to false. The users keys match by exact
  // lower-case hex, so "abab..." admits this peer and "ABAB..." does not. A uid of the wrong type
  // is passed over and the other rules still run.
  const std::vector<Case> cases = {
      {"star sees a document without share", kStar, D(), true},
      {"author", kShareAuthor, D({{"uid", B(kShareAuthor)}, {"share", M()}}), true},
      {"peer equal to the document hash", base::Bytes(kHash.begin(), kHash.end()), D(), true},
      {"stranger without share", kPeer, D({{"uid", B(kShareAuthor)}}), false},
      {"public false still public", kPeer, D({{"share", M({{"public", Bool(false)}})}}), true},
      {"public null still public", kPeer, D({{"share", M({{"public", Null()}})}}), true},
      {"users lowercase key", kPeer, D({{"share", M({{"users", M({{peer_hex(), Bool(false)}})}})}}), true},
      {"users uppercase key", kPeer, D({{"share", M({{"users", M({{upper, Bool(true)}})}})}}), false},
      {"users as array", kPeer, D({{"share", M({{"users", A({T(peer_hex())})}})}}), false},
      {"share not a map", kPeer, D({{"share", T("public")}}), false},
      {"empty share", kPeer, D({{"share", M()}}), false},
      {"uid of another kind does not stop the test", kPeer,
       D({{"uid", T("x")}, {"share", M({{"public", Bool(true)}})}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(share::admits_peer_directly(c.peer, kHash, c.doc), c.admitted);
    EXPECT_EQ(share::is_visible_to(c.peer, kHash, c.doc, VisibilityContext{}), c.admitted);
  }
}

TEST(Principals, TokensAndGroupKeys) {
  const Document tokened = D({{"share", M({{"tokens", A({I(1), T("team_a")})}})}});
  VisibilityContext with_token;
  with_token.principals = {"user_x", "team_a"};
  EXPECT_TRUE(share::is_visible_to(kPeer, kHash, tokened, with_token));
  EXPECT_FALSE(share::is_visible_to(kPeer, kHash, tokened, VisibilityContext{}));
  EXPECT_FALSE(share::tokens_match({"team_a"}, D({{"share", M({{"tokens", T("team_a")}})}})));

  int asked = 0;
  VisibilityContext grouped;
  // Counts the calls through asked. The type it receives must come from the document's _type
  // field, since the caller of is_visible_to passes none.
  grouped.share_resolver = [&](const Document&, const base::Id32&, std::optional<std::string_view> type) {
    ++asked;
    EXPECT_EQ(type, std::optional<std::string_view>("group"));
    return std::vector<std::string>{"group_k:admin", "group_k:member"};
  };
  const Document group_doc = D({{"_type", T("group")}});
  grouped.principals = {"group_k:member"};
  EXPECT_TRUE(share::is_visible_to(kPeer, kHash, group_doc, grouped));
  grouped.principals = {};
  EXPECT_FALSE(share::is_visible_to(kPeer, kHash, group_doc, grouped));
  EXPECT_EQ(asked, 1);  // never asked for a requester without principals

  // An empty list on either side matches nothing, and position does not matter: "a" is found
  // although it stands second.
  EXPECT_FALSE(share::ids_intersect({}, {"a"}));
  EXPECT_FALSE(share::ids_intersect({"a"}, {}));
  EXPECT_TRUE(share::ids_intersect({"b", "a"}, {"a"}));
}

// Documents the climb can fetch, counting each fetch.
struct ParentStore {
  std::map<base::Id32, Document> docs;
  std::vector<base::Id32> fetched;
  share::ParentFetcher fetcher() {
    // The returned function holds a pointer to this store, so the store must stay alive and in
    // place for as long as a context uses it.
    return [this](const base::Id32& h) -> std::optional<Document> {
      // Recorded before the lookup, so a parent that is not stored still counts as a fetch.
      fetched.push_back(h);
      auto it = docs.find(h);
      if (it == docs.end()) return std::nullopt;
      return it->second;
    };
  }
};

Document child_of(const CborValue& parent, bool inherit = true) {
  if (!inherit) return D({{"parent", parent}, {"share", M()}});
  return D({{"parent", parent}, {"share", M({{"ref", T("parent")}})}});
}

// Checks the exact fetches as well as the verdict. A malformed parent field must end the climb
// before the store is asked, and so must a hash already visited.
TEST(ParentClimb, Cases) {
  const base::Id32 p1 = Id(0xA1), p2 = Id(0xA2), p3 = Id(0xA3);
  const Document public_doc = D({{"share", M({{"public", Bool(true)}})}});

  struct Case {
    const char* name;
    std::map<base::Id32, Document> stored;
    Document doc;
    bool visible;
    std::vector<base::Id32> fetched;
  };
  // In the cycle row the climb fetches p1, then p2, finds p2 pointing back to p1 and stops, giving
  // {p1, p2} and no admission. In the next row p1 points to kHash, where the climb began, so the
  // starting hash has to count as visited. A p1 with an empty share is itself tested, yet its
  // public parent p2 is not fetched.
  const std::vector<Case> cases = {
      {"public parent", {{p1, public_doc}}, child_of(BI(p1)), true, {p1}},
      {"parent missing from the store", {}, child_of(BI(p1)), false, {p1}},
      {"parent field not 32 bytes", {{p1, public_doc}}, child_of(B(31, 0xA1)), false, {}},
      {"parent field a text", {{p1, public_doc}}, child_of(T(base::to_hex(p1))), false, {}},
      {"no ref parent", {{p1, public_doc}}, child_of(BI(p1), false), false, {}},
      {"grandparent through an inheriting parent",
       {{p1, child_of(BI(p2))}, {p2, public_doc}}, child_of(BI(p1)), true, {p1, p2}},
      {"no grandparent past a parent that does not inherit",
       {{p1, child_of(BI(p2), false)}, {p2, public_doc}}, child_of(BI(p1)), false,
       {p1}},
      {"visible to the parent's author", {{p1, D({{"uid", B(kPeer)}})}}, child_of(BI(p1)), true, {p1}},
      {"a cycle stops",
       {{p1, child_of(BI(p2))}, {p2, child_of(BI(p1))}},
       child_of(BI(p1)), false, {p1, p2}},
      {"a cycle back to the document under test",
       {{p1, child_of(BI(kHash))}}, child_of(BI(p1)), false, {p1}},
      {"three levels", {{p1, child_of(BI(p2))}, {p2, child_of(BI(p3))}, {p3, public_doc}},
       child_of(BI(p1)), true, {p1, p2, p3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParentStore store;
    store.docs = c.stored;
    VisibilityContext ctx;
    ctx.fetch_parent = store.fetcher();
    EXPECT_EQ(share::is_visible_to(kPeer, kHash, c.doc, ctx), c.visible);
    EXPECT_EQ(store.fetched, c.fetched);
  }
}

TEST(ShareHookTest, AskedLastAndOnlyAboutTheDocumentUnderTest) {
  const base::Id32 p1 = Id(0xA1), p2 = Id(0xA2);
  ParentStore store;
  // The two parents point at each other and neither admits the peer, so the climb runs dry and the
  // decision falls to the hook.
  store.docs = {{p1, child_of(BI(p2))}, {p2, child_of(BI(p1))}};
  const Document doc = child_of(BI(p1));

  std::vector<base::Id32> asked_about;
  VisibilityContext ctx;
  ctx.fetch_parent = store.fetcher();
  ctx.share_hook = [&](const CborValue* s, base::ByteView peer, const base::Id32& h, const Document& d) {
    asked_about.push_back(h);
    EXPECT_EQ(*s, M({{"ref", T("parent")}}));
    EXPECT_TRUE(std::equal(peer.begin(), peer.end(), kPeer.begin()));
    EXPECT_EQ(d, doc);
    return true;
  };
  EXPECT_TRUE(share::is_visible_to(kPeer, kHash, doc, ctx));
  EXPECT_EQ(asked_about, std::vector<base::Id32>{kHash});

  // Not asked when a built-in rule admits.
  asked_about.clear();
  EXPECT_TRUE(share::is_visible_to(kStar, kHash, doc, ctx));
  EXPECT_TRUE(asked_about.empty());

  // A document without share hands the hook nothing.
  ctx.share_hook = [](const CborValue* s, base::ByteView, const base::Id32&, const Document&) { return s == nullptr; };
  // The hook returns true only for a null pointer, so the visible result is itself the proof of
  // what was passed.
  EXPECT_TRUE(share::is_visible_to(kPeer, kHash, D(), ctx));
}

// ---- Members, group keys and the default resolver ------------------------------------

store::ShareDecl members_decl(std::vector<std::string> roles = {"owner", "admin", "member"}) {
  // In order: the document field holding the members, the key of the id inside a map entry, the
  // roles to make keys for, and the key of an entry's role.
  return store::ShareDecl{"members", "userId", std::move(roles), std::string("role")};
}

TEST(HexIdList, Members) {
  // Text ids must be 32 bytes written as lower-case hex, hence 64 characters. Byte strings have no
  // such limit: a single byte 0xAB becomes "ab".
  const std::string lower(64, 'a');
  struct Case {
    const char* name;
    CborValue members;
    std::optional<std::vector<store::ShareMember>> expected;
  };
  // Entries without a usable id are dropped and the rest kept: the mixed row has five entries and
  // yields three members. A role that is not text leaves its member in place without a role. When
  // nothing usable remains the result is nullopt, not an empty list.
  const std::vector<Case> cases = {
      {"byte strings of any length", A({B({0xAB}), B(32, 0x01)}),
       std::vector<store::ShareMember>{{"ab", std::nullopt}, {base::to_hex(base::Bytes(32, 1)), std::nullopt}}},
      {"64-char lowercase text", A({T(lower)}), std::vector<store::ShareMember>{{lower, std::nullopt}}},
      {"63-char texts give nothing", A({T(std::string(63, 'a')), T(std::string(63, 'b'))}), std::nullopt},
      {"uppercase hex gives nothing", A({T(std::string(64, 'A'))}), std::nullopt},
      {"maps with and without role", A({M({{"userId", B({1})}, {"role", T("admin")}}), M({{"userId", T(lower)}}),
                                         M({{"userId", B({2})}, {"role", I(1)}}), M({{"id", B({3})}}), I(4)}),
       std::vector<store::ShareMember>{{"01", "admin"}, {lower, std::nullopt}, {"02", std::nullopt}}},
      {"duplicates kept", A({B({1}), B({1})}), std::vector<store::ShareMember>{{"01", std::nullopt}, {"01", std::nullopt}}},
      {"not an array", M(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(domain::hex_id_list(D({{"members", c.members}}), members_decl()), c.expected);
  }
  EXPECT_EQ(domain::hex_id_list(D(), members_decl()), std::nullopt);
}

TEST(ScopeKeys, Forms) {
  const std::string h = base::to_hex(kHash);
  // A key is the type, an underscore, the hash in hex, then a colon and the role, in the order the
  // roles are given. The parentheses around the expected list stop the macro from splitting it at
  // its commas.
  EXPECT_EQ(domain::scope_keys(true, "group", kHash, {"owner", "admin", "member"}),
            (std::vector<std::string>{"group_" + h + ":owner", "group_" + h + ":admin", "group_" + h + ":member"}));
  EXPECT_EQ(domain::scope_keys(true, "group", kHash, {}), std::vector<std::string>{"group_" + h});
  EXPECT_TRUE(domain::scope_keys(false, "group", kHash, {"owner"}).empty());
}

// Returns whatever the test puts in answer and records the roles and type of each group_keys call.
class FakeGroupsHook : public store::ShareGroupsHook {
 public:
  std::vector<std::string> answer;
  std::vector<std::vector<std::string>> roles_seen;
  std::vector<std::optional<std::string>> types_seen;
  std::optional<std::vector<store::ShareMember>> members(const Document&, std::string_view) override {
    return std::nullopt;
  }
  std::vector<std::string> group_keys(const Document&, const base::Id32&, std::optional<std::string_view> type,
                                      const std::vector<std::string>& roles) override {
    roles_seen.push_back(roles);
    types_seen.push_back(type ? std::optional<std::string>(std::string(*type)) : std::nullopt);
    return answer;
  }
};

// The crew field is claimed by both team and zeta, and members by group, so the rows can tell a
// lookup by type from a search by field.
TEST(DefaultResolver, Declarations) {
  store::Store s;
  ASSERT_TRUE(s.register_type("group", store::TypeDef{{}, {}, members_decl()}).ok());
  ASSERT_TRUE(s.register_type("team", store::TypeDef{{}, {}, store::ShareDecl{"crew", "id", {}, std::nullopt}}).ok());
  ASSERT_TRUE(s.register_type("zeta", store::TypeDef{{}, {}, store::ShareDecl{"crew", "id", {"z"}, std::nullopt}}).ok());
  ASSERT_TRUE(s.register_type("plain", store::TypeDef{}).ok());
  auto resolve = store::default_share_resolver(s);
  const std::string h = base::to_hex(kHash);
  const CborValue one_member = A({M({{"userId", B(32, 1)}, {"role", T("member")}})});

  struct Case {
    const char* name;
    Document doc;
    std::optional<std::string_view> type;
    std::vector<std::string> keys;
  };
  // A registered type with a declaration is used directly; otherwise the declarations are searched
  // for one whose member field gives ids. The keys carry the name of the type that matched, not
  // the document's own: _type "other" with a crew list gives "team_" plus the hash, because team
  // sorts before zeta.
  const std::vector<Case> cases = {
      {"every declared role, whatever the members hold", D({{"_type", T("group")}, {"members", one_member}}),
       std::nullopt, {"group_" + h + ":owner", "group_" + h + ":admin", "group_" + h + ":member"}},
      {"type given by the caller", D({{"members", one_member}}), "group",
       {"group_" + h + ":owner", "group_" + h + ":admin", "group_" + h + ":member"}},
      {"no usable member", D({{"_type", T("group")}, {"members", A({T("short")})}}), std::nullopt, {}},
      {"unregistered type falls back to a search", D({{"_type", T("other")}, {"crew", A({B({1})})}}), std::nullopt,
       {"team_" + h}},
      {"registered type without declaration searches too", D({{"_type", T("plain")}, {"members", one_member}}),
       std::nullopt, {"group_" + h + ":owner", "group_" + h + ":admin", "group_" + h + ":member"}},
      {"members field not an array is not a match", D({{"crew", M()}}), std::nullopt, {}},
      {"nothing to say", D({{"title", T("x")}}), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve(c.doc, kHash, c.type), c.keys);
  }
}

TEST(DefaultResolver, SearchOrderIsByNameOnEveryRun) {
  // Two declarations over the same members field: the one whose type name
  // sorts first wins, whatever the order of registration.
  for (bool reversed : {false, true}) {
    // A fresh store for each pass, since a type name can be registered only once.
    store::Store s;
    std::vector<std::string> names = {"beta", "alpha"};
    if (reversed) std::swap(names[0], names[1]);
    for (const auto& n : names) {
      ASSERT_TRUE(s.register_type(n, store::TypeDef{{}, {}, store::ShareDecl{"crew", "id", {}, std::nullopt}}).ok());
    }
    auto keys = store::default_share_resolver(s)(D({{"crew", A({B({1})})}}), kHash, std::nullopt);
    EXPECT_EQ(keys, std::vector<std::string>{"alpha_" + base::to_hex(kHash)});
  }
}

TEST(DefaultResolver, GroupsHookFirst) {
  store::Store s;
  ASSERT_TRUE(s.register_type("group", store::TypeDef{{}, {}, members_decl({"admin", "member"})}).ok());
  auto hook = std::make_shared<FakeGroupsHook>();
  // The test keeps its own pointer to the hook, so later changes to answer are seen by the
  // resolver made from this store.
  s.set_share_groups_hook(hook);
  auto resolve = store::default_share_resolver(s);
  const Document doc = D({{"_type", T("group")}, {"members", A({B({1})})}});

  hook->answer = {"custom"};
  EXPECT_EQ(resolve(doc, kHash, std::nullopt), std::vector<std::string>{"custom"});
  EXPECT_EQ(hook->roles_seen.back(), (std::vector<std::string>{"admin", "member"}));
  EXPECT_EQ(hook->types_seen.back(), std::optional<std::string>("group"));

  // An empty answer does not mean "no keys": the resolver goes on to the declaration.
  hook->answer = {};
  const std::string h = base::to_hex(kHash);
  EXPECT_EQ(resolve(doc, kHash, std::nullopt),
            (std::vector<std::string>{"group_" + h + ":admin", "group_" + h + ":member"}));

  // With neither a type nor a matching member field the hook is still asked, with no roles and no
  // type.
  EXPECT_TRUE(resolve(D({{"x", I(1)}}), kHash, std::nullopt).empty());
  EXPECT_TRUE(hook->roles_seen.back().empty());
  EXPECT_EQ(hook->types_seen.back(), std::nullopt);
}

TEST(DefaultResolver, RegistryCopiesShareTheRegistry) {
  store::Store s;
  store::Store copy = s;
  ASSERT_TRUE(s.register_type("group", store::TypeDef{{}, {}, members_decl()}).ok());
  EXPECT_TRUE(copy.type_def("group").has_value());
  // The refusal must also leave the first definition as it was; an empty TypeDef written over it
  // would drop the share declaration checked below.
  auto again = copy.register_type("group", store::TypeDef{});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "type 'group' is already registered");
  EXPECT_EQ(s.type_def("group")->share, members_decl());
  EXPECT_FALSE(s.type_def("nope").has_value());
}

}  // namespace
