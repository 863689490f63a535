/*
 * Checks who may write a document. A permission is parsed from a CBOR value and resolved against a
 * WriteContext, which yields anyone, nobody, a list of identities or a failure with a text;
 * check_permission then reduces this to whether the writer is allowed. The first test runs the
 * built-in rules over a table, the second puts a hook in front of them, and the last covers
 * condition_holds, which matches a map of paths and values against a document and its parent. The
 * writer is kW throughout.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "validator.hpp"

namespace validator {
namespace {

using V = CborValue;
using Entries = std::vector<std::pair<std::string, V>>;

V M(Entries e) { return V::map(cbor::cbor_map_from_pairs(std::move(e))); }
V T(const std::string& s) { return V::text(s); }
V A(std::vector<V> items) { return V::array(std::move(items)); }
Bytes id_of(uint8_t fill) { return Bytes(32, fill); }
V B(const Bytes& b) { return V::bytes(b); }
// Calls value() without a check, so the entries must form a valid Document.
Document doc(Entries e) { return Document::from_value(M(std::move(e))).value(); }

const Bytes kW = id_of(0x01);  // the writer
const Bytes kX = id_of(0x02);
const Bytes kY = id_of(0x03);

// For permissions that are known to parse; a refusal by the parser is not handled here.
Permission parse(const V& v) { return permission::parse_permission(v).value(); }

// Holds both stages of the answer: what the permission resolves to, and whether kW is allowed by
// it.
struct ResolveCase {
  const char* name;
  V permission;
  Document document;
  std::optional<Document> parent;
  PermissionResolution expected;
  bool writer_allowed;
};

// A field of the wrong shape is a failure with a text, whereas an empty array is a valid answer
// that names nobody; both deny the write. Among alternatives a failure is dropped and the others
// still count, so ["missing", "any"] allows everyone.
TEST(PermissionCheckTest, BuiltInResolution) {
  using R = PermissionResolution;
  const Document plain = doc({{"uid", B(kW)}});
  // Asking for admin must give kX and kW. The second entry's uid is text, so userId is used
  // instead; the third has another role; the fourth names no identity and the fifth is not a map,
  // and both are passed over without failing the check. The admin in signers must not show up,
  // because members is present.
  const Document members = doc({{"members", A({M({{"uid", B(kX)}, {"role", T("admin")}}),
                                              M({{"uid", T("not bytes")}, {"userId", B(kW)}, {"role", T("admin")}}),
                                              M({{"id", B(kY)}, {"role", T("member")}}),
                                              M({{"role", T("admin")}}), T("not a map")})},
                                {"signers", A({M({{"uid", B(kY)}, {"role", T("admin")}})})}});
  const Document signers_only = doc({{"signers", A({M({{"uid", B(kY)}, {"role", T("admin")}})})}});
  // members exists but is not an array. The check has to fail here and not turn to signers, where
  // kW would be an admin.
  const Document members_text = doc({{"members", T("x")}, {"signers", A({M({{"uid", B(kW)}, {"role", T("admin")}})})}});
  // Only the boolean true grants a permission: kY has false and the writer kW has the text "true",
  // so kX alone remains.
  const Document perms = doc({{"members", A({M({{"uid", B(kX)}, {"permissions", M({{"invite", V::boolean(true)}})}}),
                                             M({{"uid", B(kY)}, {"permissions", M({{"invite", V::boolean(false)}})}}),
                                             M({{"uid", B(kW)}, {"permissions", M({{"invite", T("true")}})}})})}});
  const Document with_list = doc({{"editors", A({B(kX), B(kW)})}, {"mixed", A({B(kX), T("x")})}, {"empty", A({})},
                                  {"nested", M({{"owner", B(kY)}})}});
  // An array made up of byte strings is a list of identities, while an array with other items is a
  // set of alternatives. Their identities are joined in order without removing duplicates: kX, kY
  // plus the admins kX, kW gives kX, kY, kX, kW.
  std::vector<ResolveCase> cases = {
      {"any", T("any"), plain, std::nullopt, R::anyone(), true},
      {"none", T("none"), plain, std::nullopt, R::nobody(), false},
      {"identity", B(kW), plain, std::nullopt, R::of({kW}), true},
      {"identity list never reads the document", A({B(kX), B(kY)}), plain, std::nullopt, R::of({kX, kY}), false},
      {"uid field", T("uid"), plain, std::nullopt, R::of({kW}), true},
      {"array field", T("editors"), with_list, std::nullopt, R::of({kX, kW}), true},
      {"missing field", T("missing"), with_list, std::nullopt,
       R::failure("Field missing is not a Buffer or Buffer[]"), false},
      {"empty array", T("empty"), with_list, std::nullopt, R::of({}), false},
      {"dotted field", T("nested.owner"), with_list, std::nullopt, R::of({kY}), false},
      {"array with a non-bytes element", T("mixed"), with_list, std::nullopt,
       R::failure("Field mixed is not a Buffer or Buffer[]"), false},
      {"path through a non-map", T("editors.x"), with_list, std::nullopt,
       R::failure("Field editors.x is not a Buffer or Buffer[]"), false},
      {"parent uid", T("^uid"), plain, doc({{"uid", B(kX)}}), R::of({kX}), false},
      {"no parent", T("^uid"), plain, std::nullopt, R::failure("Parent reference ^uid but no parent provided"), false},
      {"bad parent field", T("^title"), plain, doc({{"title", T("t")}}),
       R::failure("Field ^title is not a Buffer or Buffer[]"), false},
      {"role uses members, then uid/userId/id", M({{"role", T("admin")}}), members, std::nullopt, R::of({kX, kW}),
       true},
      {"role over signers", M({{"role", T("admin")}}), signers_only, std::nullopt, R::of({kY}), false},
      {"members not an array does not fall back", M({{"role", T("admin")}}), members_text, std::nullopt,
       R::failure("No members/signers array for role check"), false},
      {"role without arrays", M({{"role", T("admin")}}), plain, std::nullopt,
       R::failure("No members/signers array for role check"), false},
      {"require true only", M({{"require", T("invite")}}), perms, std::nullopt, R::of({kX}), false},
      {"require without arrays", M({{"require", T("invite")}}), plain, std::nullopt,
       R::failure("No members/signers array for permission check"), false},
      {"alternatives: union of identities and role", A({B(kX), B(kY), M({{"role", T("admin")}})}), members,
       std::nullopt, R::of({kX, kY, kX, kW}), true},
      {"alternatives: failure dropped, any allows", A({T("missing"), T("any")}), plain, std::nullopt, R::anyone(), true},
      {"alternatives: empty", A({}), plain, std::nullopt, R::of({}), false},
      {"alternatives: nested", A({T("none"), A({T("uid"), T("^uid")})}), plain, std::nullopt, R::of({kW}), true},
  };
  for (const auto& c : cases) {
    // Points into the case itself, which outlives the context built from it.
    const Document* parent = c.parent ? &*c.parent : nullptr;
    WriteContext ctx = WriteContext::make(kW, parent, c.document, nullptr, false, false);
    Permission p = parse(c.permission);
    // The hook is the first argument here but the last one of check_permission below; null in both
    // means the built-in rules alone decide.
    EXPECT_EQ(resolve_permission(nullptr, p, ctx), c.expected) << c.name;
    EXPECT_EQ(check_permission(p, ctx, nullptr).allowed, c.writer_allowed) << c.name;
  }
}

// Answers from a table keyed by permission kind; records what it was asked.
struct TableHook : PermissionHook {
  std::map<Permission::Kind, PermissionResolution> answers;
  std::vector<Permission::Kind> asked;
  // Records the kind before looking it up, so questions left unanswered are listed too. nullopt
  // means no opinion and hands the permission back to the built-in rules.
  std::optional<PermissionResolution> resolve(const Permission& p, const WriteContext&) override {
    asked.push_back(p.kind);
    auto it = answers.find(p.kind);
    if (it == answers.end()) return std::nullopt;
    return it->second;
  }
};

// The hook is asked before the built-in rules, for the whole permission first and then for each
// alternative inside it. Its answer is final for the permission it was asked about, whether it
// grants, denies or fails.
TEST(PermissionCheckTest, HookAnswersFirst) {
  const Document d = doc({{"uid", B(kW)}});
  WriteContext ctx = WriteContext::make(kW, nullptr, d, nullptr, false, false);
  {
    TableHook hook;
    hook.answers[Permission::Kind::Or] = PermissionResolution::nobody();
    EXPECT_FALSE(check_permission(parse(A({T("any"), T("uid")})), ctx, &hook).allowed);
    // Since the hook settled the Or as a whole, its alternatives any and uid were never put to it,
    // and the any inside could not let the writer in.
    EXPECT_EQ(hook.asked, std::vector<Permission::Kind>{Permission::Kind::Or});
  }
  {
    TableHook hook;  // no opinion anywhere: the built-in rules decide
    EXPECT_TRUE(check_permission(parse(A({T("none"), T("uid")})), ctx, &hook).allowed);
    // The order matters: first the Or, then its alternatives from left to right.
    EXPECT_EQ(hook.asked, (std::vector<Permission::Kind>{Permission::Kind::Or, Permission::Kind::None,
                                                         Permission::Kind::Field}));
  }
  {
    TableHook hook;
    // The built-in rule for any would allow the write, so the denial and its text can only come
    // from the hook.
    hook.answers[Permission::Kind::Any] = PermissionResolution::failure("hook says no");
    auto check = check_permission(parse(T("any")), ctx, &hook);
    EXPECT_FALSE(check.allowed);
    EXPECT_EQ(check.error, "hook says no");
  }
  {
    TableHook hook;  // the hook grants a field the built-in rules would fail
    hook.answers[Permission::Kind::Field] = PermissionResolution::of({kW});
    EXPECT_TRUE(check_permission(parse(T("missing")), ctx, &hook).allowed);
  }
}

// Every entry has to match, so an empty map holds and a single mismatch decides against it. A
// dotted path goes into nested maps, and a leading ^ reads from the parent. Whatever cannot be
// looked up counts as not matching: an absent field differs even from an expected null, a parent
// path fails without a parent, and a non-text key never holds.
TEST(PermissionCheckTest, ConditionHolds) {
  const Document d = doc({{"locked", V::boolean(true)}, {"meta", M({{"state", T("open")}})}});
  const Document parent = doc({{"archived", V::boolean(true)}});
  struct Case {
    const char* name;
    V condition;
    bool with_parent;
    bool holds;
  };
  std::vector<Case> cases = {
      {"empty map", M({}), false, true},
      {"not a map", T("x"), false, false},
      {"match", M({{"locked", V::boolean(true)}}), false, true},
      {"mismatch", M({{"locked", V::boolean(false)}}), false, false},
      {"nested path", M({{"meta.state", T("open")}}), false, true},
      {"missing path", M({{"absent", V::null()}}), false, false},
      {"parent path", M({{"^archived", V::boolean(true)}}), true, true},
      {"parent path without parent", M({{"^archived", V::boolean(true)}}), false, false},
      {"all entries must match", M({{"locked", V::boolean(true)}, {"meta.state", T("closed")}}), false, false},
      {"non-text key", V::map({{V::integer(1), V::integer(1)}}), false, false},
  };
  for (const auto& c : cases) {
    // The parent is passed only where the case asks for it; otherwise null stands for a document
    // without one.
    EXPECT_EQ(condition_holds(c.condition, d, c.with_parent ? &parent : nullptr), c.holds) << c.name;
  }
}

}  // namespace
}  // namespace validator
