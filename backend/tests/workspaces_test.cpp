// Workspaces as the page reads them (`workspace.list`, `workspace.get`) and
// publishes their public face (`workspacePublic.ensure`), over a real store
// rendering into `rendered.db`; and the publish rule and the pickers of the
// public face's values on their own.
#include <gtest/gtest.h>

#include <algorithm>

#include "page_store.hpp"
#include "workspaces/public_face.hpp"

namespace backend {
namespace workspaces_test {
namespace {

using cbor::CborValue;
using sorv_test::A;
using sorv_test::B;
using sorv_test::I;
using sorv_test::M;
using sorv_test::Null;
using sorv_test::T;
using sorv_test::U;
using sorv_test::wire;
using testing::PageAnswer;
using testing::items;
using testing::PageStore;
using testing::texts_of;

const base::Bytes kOwner(32, 0xa1), kAdmin(32, 0xa2), kMember(32, 0xa3), kStranger(32, 0xa4);

CborValue bytes(const base::Id32& id) { return CborValue::bytes(base::ByteView(id)); }
CborValue member(const base::Bytes& user, std::string role) { return M({{"userId", B(user)}, {"role", T(role)}}); }
// Every reference has the same hash, so tests tell files apart by name.
CborValue file_ref(std::string name) { return M({{"hash", B(32, 0x77)}, {"name", T(name)}, {"type", T("image/png")}}); }

// ---- The publish rule ---------------------------------------------------------

TEST(PublishRights, OwnerOrAnOwnerOrAdminMember) {
  const base::Bytes me(32, 1), other(32, 2);
  struct Case {
    const char* what;
    CborValue workspace;
    bool allowed;
  };
  // Roles are compared exactly, so `Admin` or `owner` with a trailing space gives no right, and
  // ids count only as byte strings, not as the same id in hexadecimal text. A role belongs to the
  // entry it stands in: the caller's entry without one gains nothing from the admin beside it.
  // When `uid` is there twice the first decides, so a second one naming the caller does not help.
  const Case cases[] = {
      {"the creator, not listed as a member", M({{"uid", B(me)}, {"members", A({member(other, "admin")})}}), true},
      {"an admin member", M({{"uid", B(other)}, {"members", A({member(other, "owner"), member(me, "admin")})}}), true},
      {"an owner member", M({{"uid", B(other)}, {"members", A({member(me, "owner")})}}), true},
      {"a plain member", M({{"uid", B(other)}, {"members", A({member(me, "member")})}}), false},
      {"a role of another case", M({{"uid", B(other)}, {"members", A({member(me, "Admin")})}}), false},
      {"a role with a trailing space", M({{"uid", B(other)}, {"members", A({member(me, "owner ")})}}), false},
      {"a userId that is text", M({{"members", A({M({{"userId", T(base::to_hex(me))}, {"role", T("admin")}})})}}),
       false},
      {"the caller without a role beside an admin",
       M({{"members", A({M({{"userId", B(me)}}), member(other, "admin")})}}), false},
      {"an owner given as text", M({{"uid", T(base::to_hex(me))}}), false},
      {"the first uid decides", M({{"uid", B(other)}, {"uid", B(me)}}), false},
      {"members that are no array", M({{"members", member(me, "admin")}}), false},
      {"no map", T("workspace"), false},
  };
  for (const auto& c : cases) {
    // The error is a plain text, which `workspacePublic.ensure` later answers word for word.
    auto r = workspaces::check_publish_rights(c.workspace, me);
    EXPECT_EQ(r.ok(), c.allowed) << c.what;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "only the workspace owner or an admin may publish its public face") << c.what;
    }
  }
}

// ---- The pickers ------------------------------------------------------------------

TEST(PublicFaceFields, TextsAreTrimmedAndBlankOnesAbsent) {
  struct Case {
    CborValue map;
    std::optional<std::string> picked;
  };
  // Trimming covers Unicode white space as well as ASCII. A value that is blank after trimming
  // counts as not given, and the search goes on to the next entry with the same key: a single
  // space followed by `second` picks `second`. A value that is no text is absent too and is not
  // converted.
  const Case cases[] = {
      {M({{"name", T("  word  ")}}), "word"},
      {M({{"name", T("\t\n two words \r")}}), "two words"},
      {M({{"name", T("\xe3\x80\x80x\xc2\xa0\xe2\x80\xa8")}}), "x"},  // ideographic, no-break and line separator
      {M({{"name", T("\xe2\x80\x8bx")}}), "\xe2\x80\x8bx"},          // a zero-width space is no white space
      {M({{"name", T("   ")}}), std::nullopt},
      {M({{"name", T("")}}), std::nullopt},
      {M({{"name", I(5)}}), std::nullopt},
      {M({{"other", T("x")}}), std::nullopt},
      {M({{"name", T(" ")}, {"name", T("second")}}), "second"},
      {T("name"), std::nullopt},
  };
  // Both functions have to agree on every case here.
  for (const auto& c : cases) {
    EXPECT_EQ(workspaces::trimmed_text_field(c.map, "name"), c.picked) << wire(c.map);
    EXPECT_EQ(workspaces::non_empty_text_field(c.map, "name"), c.picked) << wire(c.map);
  }
}

TEST(PublicFaceFields, AFileReferenceNeedsHashNameAndType) {
  // Null and an integer will do as values because only the presence of the three keys is checked,
  // not their types. The reference is handed on whole, extra keys included.
  const CborValue whole = M({{"hash", Null()}, {"name", I(1)}, {"type", T("t")}, {"extra", T("kept")}});
  struct Case {
    CborValue map;
    std::optional<CborValue> picked;
  };
  // Unlike the text fields, only the first `logo` is looked at: text there means no reference,
  // even with a whole one after it.
  const Case cases[] = {
      {M({{"logo", whole}}), whole},
      {M({{"logo", M({{"hash", B(32, 1)}, {"name", T("n")}})}}), std::nullopt},
      {M({{"logo", T("logo.png")}}), std::nullopt},
      {M({{"logo", T("first")}, {"logo", whole}}), std::nullopt},
      {A({whole}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = workspaces::file_ref_field(c.map, "logo");
    EXPECT_EQ(got.has_value(), c.picked.has_value()) << wire(c.map);
    if (got && c.picked) {
      EXPECT_EQ(wire(*got), wire(*c.picked));
    }
  }
}

TEST(PublicFaceFields, PublicMembersKeepUsableEntriesOnly) {
  const base::Bytes user(32, 5), other(32, 6);
  struct Case {
    const char* what;
    CborValue options;
    std::optional<CborValue> members;
  };
  // Each entry is built anew from `userId`, `title` and `profileHash` in that order, whatever the
  // order in the input, and other keys are dropped. An unusable profile hash costs only that key,
  // but an entry without a `userId` of 32 bytes is dropped entirely. Within an entry the first
  // usable value counts: the 64-byte id is passed over for the 32-byte one, and the title 3 for
  // `b`. If nothing is left, the result is absent and not an empty array.
  const Case cases[] = {
      {"title kept, short profile hash and other keys dropped, short user dropped",
       M({{"publicMembers", A({M({{"userId", B(user)}, {"title", T("Chair")}, {"profileHash", B(31, 1)},
                                  {"extra", T("x")}}),
                               M({{"userId", B(10, 1)}})})}}),
       A({M({{"userId", B(user)}, {"title", T("Chair")}})})},
      {"a full entry, its keys in their order",
       M({{"publicMembers", A({M({{"profileHash", B(32, 9)}, {"title", T("T")}, {"userId", B(user)}})})}}),
       A({M({{"userId", B(user)}, {"title", T("T")}, {"profileHash", B(32, 9)}})})},
      {"a userId of text, of 16 and of 20 bytes",
       M({{"publicMembers", A({M({{"userId", T("u")}}), M({{"userId", B(16, 1)}}), M({{"userId", B(20, 1)}}),
                               M({{"userId", B(other)}})})}}),
       A({M({{"userId", B(other)}})})},
      {"the first usable userId of an entry",
       M({{"publicMembers", A({M({{"userId", B(64, 1)}, {"userId", B(user)}, {"title", I(3)}, {"title", T("b")}})})}}),
       A({M({{"userId", B(user)}, {"title", T("b")}})})},
      {"nothing usable", M({{"publicMembers", A({M({{"userId", B(10, 1)}}), T("x")})}}), std::nullopt},
      {"no array", M({{"publicMembers", M({{"userId", B(user)}})}}), std::nullopt},
      {"no options map", A(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = workspaces::public_members(c.options);
    EXPECT_EQ(got.has_value(), c.members.has_value()) << c.what;
    if (got && c.members) {
      EXPECT_EQ(wire(*got), wire(*c.members)) << c.what;
    }
  }
}

// ---- Reading workspaces ---------------------------------------------------------

class WorkspacesTest : public ::testing::Test {
 protected:
  // A workspace of `owner` created at `time` (its createdAt).
  base::Id32 workspace(const base::Bytes& owner, uint64_t time, std::vector<std::pair<std::string, CborValue>> more = {}) {
    std::vector<std::pair<std::string, CborValue>> fields{{"uid", B(owner)}, {"time", U(time)},
                                                          {"name", T("w" + std::to_string(time))}};
    for (auto& [key, value] : more) {
      // A field in `more` replaces the default of the same key in place. Appending it would put
      // the key into the map twice, and the readers of these maps treat repeated keys in different
      // ways.
      auto same = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
      if (same != fields.end())
        same->second = std::move(value);
      else
        fields.emplace_back(key, std::move(value));
    }
    return page_.create("workspace", M(std::move(fields)), owner);
  }

  // Calls `workspacePublic.ensure`.
  PageAnswer ensure(const base::Bytes& uid, const base::Id32& org, CborValue options = M()) {
    // The options have to be sent even when there is nothing to say, since a call with two
    // arguments is refused; hence the empty map as the default.
    return page_.call("workspacePublic.ensure", A({B(uid), bytes(org), std::move(options)}));
  }

  // The stored public document an answer names.
  store::Document public_doc(const PageAnswer& a) {
    // These expectations do not stop the test, so the code after them has to cope with a failed
    // answer; without a stored document it returns an empty one.
    EXPECT_TRUE(a.ok()) << a.code << " " << a.message;
    const CborValue* h = a.ok() ? a.value->get("public") : nullptr;
    base::Id32 id{};
    if (h && h->as_bytes() && h->as_bytes()->size() == 32) std::copy_n(h->as_bytes()->begin(), 32, id.begin());
    auto got = page_.store().get(id);
    EXPECT_TRUE(got.ok() && got->has_value());
    return got.ok() && *got ? **got : store::Document();
  }

  size_t notifies() const {
    // Counts from the start of the test, so a test with several calls compares against a count
    // taken just before the call.
    auto s = page_.signals();
    return static_cast<size_t>(std::count(s.begin(), s.end(), "peer.notify"));
  }

  PageStore page_;
};

TEST_F(WorkspacesTest, ListsTheNewestOfOneIdentityAPageAtATime) {
  for (uint64_t t = 1; t <= 60; ++t) workspace(kOwner, t);
  // The stranger's workspace is the newest of all, so a list that did not filter by identity would
  // start with `w100`.
  workspace(kStranger, 100);
  auto names = [](int from, int to) {
    std::vector<std::string> out;
    for (int t = from; t >= to; --t) out.push_back("w" + std::to_string(t));
    return out;
  };
  struct Case {
    std::optional<CborValue> options;
    std::vector<std::string> names;
  };
  // Each option falls back on its own: a limit of text gives the default of 50 but leaves `skip`
  // in force, so 58 skipped of 60 leaves `w2` and `w1`. A `skip` of 5 with a `limit` of 10 starts
  // at `w55` and ends at `w46`.
  const Case cases[] = {
      {std::nullopt, names(60, 11)},
      {M({{"limit", I(10)}, {"skip", I(5)}}), names(55, 46)},
      {M({{"limit", I(-1)}}), names(60, 11)},
      {M({{"limit", T("3")}, {"skip", I(58)}}), names(2, 1)},
      {T("not options"), names(60, 11)},
  };
  for (const auto& c : cases) {
    CborValue::Array args{B(kOwner)};
    if (c.options) args.push_back(*c.options);
    auto listed = items(page_.call("workspace.list", CborValue::array(args)));
    EXPECT_EQ(texts_of(listed, "name"), c.names) << (c.options ? wire(*c.options) : "no options");
  }
  EXPECT_EQ(items(page_.call("workspace.list", A({B(kMember)}))).size(), 0u);
}

TEST_F(WorkspacesTest, RowsThatAreNotJsonAreLeftOutWithOneLine) {
  workspace(kOwner, 7, {});
  // `luid` is set to the owner, so the row is among those the list has to consider although its
  // content cannot be read.
  page_.rendered().exec("INSERT INTO workspace (hash, luid, content) VALUES (x'01', x'" + base::to_hex(kOwner) +
                        "', 'not json')");
  sorv_test::CaptureStderr err;
  EXPECT_EQ(items(page_.call("workspace.list", A({B(kOwner)}))).size(), 1u);
  EXPECT_EQ(err.lines(), std::vector<std::string>{"workspace.list: rows whose content is not JSON left out"});
}

TEST_F(WorkspacesTest, AnswersHashFirstAndLeavesOutRowsThatDoNotConvert) {
  // The two rows written by hand below have the created times 9 and 8, so they would stand ahead
  // of this one at 7.
  const base::Id32 h = workspace(kOwner, 7, {{"description", T("d")}});
  // Rows no document could have written: JSON the engine reads but the
  // converter refuses, and a byte string of bad hexadecimal.
  page_.rendered().exec(
      "INSERT INTO workspace (hash, luid, content) VALUES "
      "(x'01', x'" + base::to_hex(kOwner) + "', '{name:''loose'', createdAt: 9,}'), "
      "(x'02', x'" + base::to_hex(kOwner) + "', '{\"name\":{\"__buf\":\"zz\"},\"createdAt\":8}')");

  auto listed = items(page_.call("workspace.list", A({B(kOwner)})));
  ASSERT_EQ(listed.size(), 1u);
  const auto& entries = *listed[0].as_map();
  EXPECT_EQ(*entries[0].first.as_text(), "hash");
  EXPECT_EQ(wire(entries[0].second), wire(bytes(h)));

  auto got = page_.call("workspace.get", A({bytes(h)}));
  ASSERT_TRUE(got.ok());
  // Both methods have to give the same map for the same workspace, key order included.
  EXPECT_EQ(wire(*got.value), wire(listed[0]));

  struct Case {
    CborValue args;
    int64_t code;
    std::string message;
  };
  // A hash of the wrong length is looked up like any other and not found, so it gives 404 and not
  // 400. The one-byte hash names the row with the bad hexadecimal: the list can leave that row
  // out, but `workspace.get` has nothing else to answer and fails with 500. That message is
  // checked by its prefix below, hence the empty text here.
  const Case cases[] = {
      {A({B(32, 0xee)}), 404, "Workspace not found"},
      {A({B(31, 0xee)}), 404, "Workspace not found"},
      {A({B(base::Bytes{0x02})}), 500, ""},
      {A(), 400, "expected [uid: bytes]"},
      {A({T("hash")}), 400, "expected [uid: bytes]"},
      {M({{"hash", bytes(h)}}), 400, "args must be array"},
  };
  for (const auto& c : cases) {
    auto a = page_.call("workspace.get", c.args);
    EXPECT_EQ(a.code, c.code) << wire(c.args);
    if (c.code == 500) {
      EXPECT_EQ(a.message.rfind("decode: ", 0), 0u) << a.message;
    } else {
      EXPECT_EQ(a.message, c.message) << wire(c.args);
    }
  }
  for (const auto& args : {A(), A({Null()}), M()}) {
    auto a = page_.call("workspace.list", args);
    EXPECT_EQ(a.code, 400);
    EXPECT_EQ(a.message, args.is_map() ? "args must be array" : "expected [uid: bytes]");
  }
}

// ---- Publishing -------------------------------------------------------------------

TEST_F(WorkspacesTest, PublishCreatesOnceThenUpdatesTheSameDocument) {
  const base::Id32 org = workspace(kOwner, 1, {{"name", T("  Team  ")}});
  auto first = ensure(kOwner, org);
  ASSERT_TRUE(first.ok()) << first.message;
  EXPECT_EQ(*first.value->as_map()->at(0).first.as_text(), "outcome");
  EXPECT_EQ(*first.value->get("outcome")->as_text(), "created");
  EXPECT_EQ(first.value->as_map()->size(), 2u);
  // Creating the workspace through the fixture adds no notification of its own; the one counted
  // belongs to the publish.
  EXPECT_EQ(notifies(), 1u);

  store::Document doc = public_doc(first);
  EXPECT_EQ(*doc.get("name")->as_text(), "Team");
  EXPECT_EQ(*doc.get("standard")->as_text(), "workspacePublic@1");
  EXPECT_EQ(*doc.doc_type(), "workspacePublic");
  EXPECT_EQ(wire(*doc.get("org")), wire(bytes(org)));
  EXPECT_EQ(wire(*doc.get("uid")), wire(B(kOwner)));
  EXPECT_EQ(wire(*doc.get("share")), wire(M({{"public", M({{"license", T("SRL")}})}})));
  EXPECT_EQ(wire(*doc.get("write")->get("*")), wire(T("uid")));
  EXPECT_EQ(wire(*doc.get("write")->get("$delete")), wire(T("uid")));
  // There are exactly these two rules, and both name the `uid`, so no rule mentions a role or a
  // member.
  EXPECT_EQ(doc.get("write")->as_map()->size(), 2u);
  for (const char* absent : {"description", "logo", "publicMembers"}) EXPECT_FALSE(doc.get(absent)) << absent;

  // A second call replaces the same document; what the options no longer
  // give is gone from it.
  auto with_members = ensure(kOwner, org, M({{"publicMembers", A({M({{"userId", B(kAdmin)}})})}}));
  // The field has to be there first, or its absence after the next call would prove nothing.
  EXPECT_TRUE(public_doc(with_members).get("publicMembers"));
  auto second = ensure(kOwner, org);
  EXPECT_FALSE(public_doc(second).get("publicMembers"));
  for (const auto* a : {&with_members, &second}) {
    ASSERT_TRUE(a->ok()) << a->message;
    EXPECT_EQ(*a->value->get("outcome")->as_text(), "updated");
    EXPECT_EQ(wire(*a->value->get("public")), wire(*first.value->get("public")));
  }
  // One for the creation and one for each of the two updates.
  EXPECT_EQ(notifies(), 3u);
}

TEST_F(WorkspacesTest, PublishTakesOptionsFirstThenTheWorkspace) {
  const base::Id32 named = workspace(kOwner, 1, {{"name", T(" Guild ")}, {"description", T(" About us ")},
                                                 {"avatar", file_ref("avatar.png")}});
  // This name is blank after trimming, so there is none to take from the workspace.
  const base::Id32 blank = workspace(kOwner, 2, {{"name", T("   ")}});
  struct Case {
    const char* what;
    base::Id32 org;
    CborValue options;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> logo;  // the reference's name
  };
  // Each value is chosen on its own: a usable option wins, then the workspace's value, then for
  // the name alone the word `Workspace`. Options that are no map count as none given. The
  // workspace keeps its picture in `avatar` and the public face has it as `logo`, so the fallback
  // also changes the key. A logo option without `type` is no file reference and is passed over
  // like a blank text.
  const Case cases[] = {
      {"the workspace's values", named, M(), "Guild", "About us", "avatar.png"},
      {"options as text", named, T("options"), "Guild", "About us", "avatar.png"},
      {"options as null", named, Null(), "Guild", "About us", "avatar.png"},
      {"options win", named,
       M({{"name", T(" Public ")}, {"description", T("Open")}, {"logo", file_ref("logo.png")}}), "Public", "Open",
       "logo.png"},
      {"blank options and a logo without type fall back", named,
       M({{"name", T("  ")}, {"description", T("")}, {"logo", M({{"hash", B(32, 1)}, {"name", T("x")}})}}), "Guild",
       "About us", "avatar.png"},
      {"a blank workspace name", blank, M(), "Workspace", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    store::Document doc = public_doc(ensure(kOwner, c.org, c.options));
    EXPECT_EQ(*doc.get("name")->as_text(), c.name) << c.what;
    const CborValue* description = doc.get("description");
    EXPECT_EQ(description ? std::optional<std::string>(*description->as_text()) : std::nullopt, c.description)
        << c.what;
    const CborValue* logo = doc.get("logo");
    EXPECT_EQ(logo ? std::optional<std::string>(*logo->get("name")->as_text()) : std::nullopt, c.logo) << c.what;
  }
}

TEST_F(WorkspacesTest, OnlyTheOwnerOrAnAdminPublishes) {
  const base::Id32 org =
      workspace(kOwner, 1, {{"members", A({member(kOwner, "owner"), member(kAdmin, "admin"), member(kMember, "member")})}});
  // The discussion belongs to the owner, so its refusal comes from the type of the document and
  // not from a lack of rights.
  const base::Id32 discussion = page_.create("discussion", M({{"uid", B(kOwner)}, {"time", U(2)}, {"name", T("d")}}), kOwner);
  struct Case {
    const char* what;
    base::Bytes uid;
    base::Id32 org;
    std::string message;  // empty: published
  };
  const Case cases[] = {
      {"the owner", kOwner, org, ""},
      {"an admin", kAdmin, org, ""},
      {"a member", kMember, org, "only the workspace owner or an admin may publish its public face"},
      {"a stranger", kStranger, org, "only the workspace owner or an admin may publish its public face"},
      {"a discussion", kOwner, discussion, "document is not a workspace"},
      {"no document", kOwner, sorv_test::Id(0x5c), "workspace not found"},
  };
  for (const auto& c : cases) {
    const size_t before = notifies();
    auto a = ensure(c.uid, c.org);
    // A refused publish must not notify peers, while a successful one notifies exactly once.
    if (c.message.empty()) {
      EXPECT_TRUE(a.ok()) << c.what << ": " << a.message;
      EXPECT_EQ(notifies(), before + 1) << c.what;
    } else {
      // These refusals are answered with 500; arguments of the wrong shape get 400 instead.
      EXPECT_EQ(a.code, 500) << c.what;
      EXPECT_EQ(a.message, c.message) << c.what;
      EXPECT_EQ(notifies(), before) << c.what;
    }
  }
}

TEST_F(WorkspacesTest, PublishRefusesMalformedArguments) {
  const base::Id32 org = workspace(kOwner, 1);
  struct Case {
    CborValue args;
    std::string message;
  };
  // There are three messages: for arguments that are no array, for a missing or wrongly typed one
  // among the three, and for a hash of the wrong length. The third argument has to be present, but
  // a value that is no map is accepted as giving no options.
  const Case cases[] = {
      {M({{"uid", B(kOwner)}}), "expected [uid, orgHash, options]"},
      {T("args"), "expected [uid, orgHash, options]"},
      {A({B(kOwner), bytes(org)}), "expected [uid: bytes, orgHash: bytes, options: map]"},
      {A({T("uid"), bytes(org), M()}), "expected [uid: bytes, orgHash: bytes, options: map]"},
      {A({B(kOwner), T("org"), M()}), "expected [uid: bytes, orgHash: bytes, options: map]"},
      {A({B(kOwner), B(31, 1), M()}), "org hash must be 32 bytes"},
  };
  for (const auto& c : cases) {
    auto a = page_.call("workspacePublic.ensure", c.args);
    EXPECT_EQ(a.code, 400) << wire(c.args);
    EXPECT_EQ(a.message, c.message) << wire(c.args);
  }
  EXPECT_EQ(notifies(), 0u);
}

TEST_F(WorkspacesTest, AnotherPublishersFaceOfTheSameWorkspaceIsLeftAlone) {
  // A public face of this workspace by someone else, as it arrives from a
  // peer: the caller's write rules give no right to replace it.
  const base::Id32 org = workspace(kOwner, 1, {{"name", T("Team")}});
  // The document names the same workspace in `org`, so a search by `org` alone could come upon it.
  // Its write rules name its own `uid`, the stranger.
  const base::Id32 theirs = page_.create(
      "workspacePublic",
      M({{"uid", B(kStranger)}, {"org", bytes(org)}, {"name", T("Squatted")}, {"standard", T("workspacePublic@1")},
         {"write", M({{"*", T("uid")}, {"$delete", T("uid")}})}}),
      kStranger);

  auto first = ensure(kOwner, org);
  ASSERT_TRUE(first.ok()) << first.message;
  EXPECT_EQ(*first.value->get("outcome")->as_text(), "created");
  EXPECT_NE(wire(*first.value->get("public")), wire(bytes(theirs)));
  // With both documents in the store, the second call has to find the caller's own and not the
  // stranger's.
  auto second = ensure(kOwner, org);
  ASSERT_TRUE(second.ok()) << second.message;
  EXPECT_EQ(*second.value->get("outcome")->as_text(), "updated");
  EXPECT_EQ(wire(*second.value->get("public")), wire(*first.value->get("public")));

  auto kept = page_.store().get(theirs);
  ASSERT_TRUE(kept.ok() && kept->has_value());
  EXPECT_EQ(*(*kept)->get("name")->as_text(), "Squatted");
}

TEST_F(WorkspacesTest, PublicMembersOfAnotherLengthDoNotFailThePublish) {
  const base::Id32 org = workspace(kOwner, 1);
  // An id of 20 bytes drops that one entry; the other entry is kept and the publish goes on.
  auto a = ensure(kOwner, org,
                  M({{"publicMembers", A({M({{"userId", B(20, 3)}, {"title", T("Guest")}}),
                                          M({{"userId", B(kAdmin)}, {"title", T("Chair")}})})}}));
  ASSERT_TRUE(a.ok()) << a.message;
  // The document is held in a variable because `kept` points into it.
  const store::Document doc = public_doc(a);
  const CborValue* kept = doc.get("publicMembers");
  ASSERT_TRUE(kept && kept->as_array() && kept->as_array()->size() == 1u);
  EXPECT_EQ(wire(*kept->as_array()->front().get("userId")), wire(B(kAdmin)));
  EXPECT_EQ(wire(*kept->as_array()->front().get("title")), wire(T("Chair")));
}

}  // namespace
}  // namespace workspaces_test
}  // namespace backend
