/*
 * Registers the sixteen built-in document type declarations in an encrypted store and checks what
 * the store layer then makes of them. The fixture opens a new store for each test, and its helpers
 * turn a declaration into the CBOR answers for write rules and capabilities. Most tests compare
 * such an answer with a value built by the short one-letter functions, usually as debug text so
 * that a failure prints both sides. One test instead creates real documents, so that the limits
 * are judged by the store itself. The later tests walk the answers to check texts, languages and
 * field order.
 */
#include "app/schemas.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "discussions/schema.hpp"
#include "document-store/schema_answers.hpp"
#include "document-store/sqlite.hpp"
#include "document-store/store.hpp"
#include "i18n/catalog.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace schemas_test {
namespace {

using cbor::CborValue;

CborValue T(const char* s) { return CborValue::text(s); }
// Keys are wrapped as text and appended in the order written, without a check for duplicates, so
// an expected map should be listed in the order in which the answer is expected to hold its
// entries.
CborValue M(std::initializer_list<std::pair<const char*, CborValue>> entries) {
  CborValue::Map m;
  for (const auto& [k, v] : entries) m.emplace_back(CborValue::text(k), v);
  return CborValue::map(std::move(m));
}
CborValue A(std::initializer_list<CborValue> items) { return CborValue::array(CborValue::Array(items)); }
// The fill byte matters as well as the length: `B(32)` equals the creator that
// StoreValidatesEveryType passes to `create`, so a `uid` of `B(32)` is the creator's own.
CborValue B(size_t n) { return CborValue::bytes(base::Bytes(n, 0x42)); }
// Each `a` is one byte in UTF-8, so the length is the same in characters and in bytes: `S(8193)`
// is one over a limit of 8,192 by either count.
CborValue S(size_t n) { return CborValue::text(std::string(n, 'a')); }
// Hex of the encoded bytes, so two answers are equal here only if their encodings agree byte for
// byte, and a mismatch can still be read in the test output.
std::string wire(const CborValue& v) { return base::to_hex(cbor::encode_to_vec(v)); }

CborValue role(const char* r) { return M({{"role", T(r)}}); }

// A store over a keyed ds.db holding the sixteen declarations.
class DeclaredTypes : public ::testing::Test {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body, so the tests can use `store_`
  // without checking that it was opened.
  void SetUp() override {
    auto opened = sqlite::SqlitePersistence::open_encrypted(dir_.path() / "ds.db",
                                                             base::SecretBytes<32>(base::Bytes(32, 0x5e).data()));
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    store_ = std::make_shared<store::Store>(std::move(opened).value());
    for (auto& decl : backend::builtin_schemas()) {
      // The name is copied first because the declaration is moved into the store on the next line,
      // and the failure message still needs it.
      std::string name = decl.type;
      auto r = store_->register_schema(std::move(decl), {});
      ASSERT_TRUE(r.ok()) << name << ": " << r.error().text();
    }
  }
  std::shared_ptr<const schema::SchemaDecl> decl(const char* type) {
    // EXPECT and not ASSERT, since the fatal macros return without a value and so can't be used in
    // a function that returns one. The caller gets the pointer either way.
    auto d = store_->schema(type);
    EXPECT_TRUE(d) << type;
    return d;
  }
  CborValue write_rules(const char* type) { return store::write_rules_to_value(*decl(type)); }
  CborValue capabilities(const char* type) { return store::type_capabilities_value(*decl(type)); }
  // Reads one text member from each capability action, in the order of the answer. An action
  // without that member, or with a value that is not text, gives "-", so positions still line up
  // with the actions. The default `key` gives names such as "members.add", while "category" gives
  // values such as "access".
  std::vector<std::string> action_keys(const char* type, const char* member = "key") {
    std::vector<std::string> out;
    // Held in a local because `get` and `as_array` hand out pointers into it. Calling them on a
    // temporary in the loop header would leave the loop reading a destroyed value.
    const CborValue caps = capabilities(type);
    for (const auto& a : *caps.get("actions")->as_array()) {
      const CborValue* v = a.get(member);
      out.push_back(v && v->as_text() ? *v->as_text() : "-");
    }
    return out;
  }

  // Declared before the store, so it is destroyed after it: members go in reverse order, and the
  // fixture lets go of the database before its directory.
  sorv_test::TempDir dir_;
  std::shared_ptr<store::Store> store_;
};

// The order is checked on the list of declarations itself. The store is asked for the count alone,
// which shows that sixteen separate names were registered.
TEST_F(DeclaredTypes, SixteenTypesInRegistrationOrder) {
  std::vector<std::string> types;
  for (const auto& d : backend::builtin_schemas()) types.push_back(d.type);
  EXPECT_EQ(types, (std::vector<std::string>{"profile", "discussion", "comment", "card", "channel", "videoPost", "album",
                                             "playlist", "presentation", "invite", "subscription", "workspace",
                                             "workspacePublic", "readCursor", "appState", "hostState"}));
  EXPECT_EQ(store_->schema_names().size(), 16u);
}

// Pins who may do what in each listed type. Changing a rule in a declaration must fail here until
// the expected table is changed as well.
TEST_F(DeclaredTypes, WriteRules) {
  const CborValue uid = T("uid"), puid = T("^uid");
  const CborValue admin = role("admin"), member = role("member"), owner = role("owner");
  const CborValue admins_manage = M({{"allow", admin}, {"add", admin}, {"remove", admin}});
  // Differs from `admins_manage` in two ways: the document's `uid` is named beside the admins, and
  // plain members appear under `add` but not under `allow` or `remove`.
  const CborValue item_list = M({{"allow", A({uid, admin})}, {"add", A({uid, admin, member})}, {"remove", A({uid, admin})}});
  // Builds the rules a workspace sets for one child type: four fixed entries and, when `items` is
  // given, a fifth for that type's list. Discussion passes none and keeps four, which is where the
  // counts 5 and 4 in CapabilityActionsInOrder come from.
  auto workspace_child = [&](std::optional<std::pair<const char*, CborValue>> items) {
    CborValue c = M({{"$create", A({owner, admin, member})},
                     {"$delete", A({uid, puid, owner, admin})},
                     {"*", uid},
                     {"members", admin}});
    // The list entry follows `members`, as it does in the top-level rules of album and
    // presentation.
    if (items) c.as_map()->emplace_back(T(items->first), items->second);
    return c;
  };
  struct Case {
    const char* type;
    CborValue rules;
  };
  // `M({})` expects a rules answer that is present but empty, as for card, appState and hostState.
  // That differs from subscription, whose one rule names who may delete.
  const std::vector<Case> cases = {
      {"comment", M({{"$delete", uid},
                     {"$child", M({{"comment", M({{"$create", T("any")}, {"$delete", A({uid, puid})}, {"*", uid}})}})},
                     {"*", uid},
                     {"write", uid}})},
      {"channel", M({{"$delete", A({uid, admin})},
                     {"$child", M({{"videoPost", M({{"$create", A({uid, admin, member})},
                                                    {"$delete", A({puid, admin})},
                                                    {"*", puid}})}})},
                     {"*", A({uid, admin})},
                     {"members", admins_manage},
                     {"uid", uid},
                     {"write", uid}})},
      {"invite", M({{"$delete", A({uid, T("invitee")})}, {"*", uid}, {"profileHash", T("invitee")}, {"status", T("invitee")}})},
      {"subscription", M({{"$delete", uid}})},
      {"appState", M({})},
      {"hostState", M({})},
      {"readCursor", M({{"$delete", uid}, {"*", uid}})},
      {"discussion", M({{"$delete", A({puid, admin})},
                        {"$child", M({{"comment", M({{"$create", A({admin, member})},
                                                     {"$delete", A({uid, puid, admin})},
                                                     {"*", uid}})}})},
                        {"*", A({puid, admin})},
                        {"members", admins_manage},
                        {"settings", admin},
                        {"uid", uid}})},
      {"presentation", M({{"$delete", A({uid, admin})},
                          {"*", A({uid, admin})},
                          {"members", admins_manage},
                          {"slides", item_list},
                          {"uid", uid}})},
      {"workspace", M({{"$delete", A({puid, admin})},
                       {"$child", M({{"album", workspace_child(std::pair{"photos", item_list})},
                                     {"discussion", workspace_child(std::nullopt)},
                                     {"playlist", workspace_child(std::pair{"tracks", item_list})},
                                     {"presentation", workspace_child(std::pair{"slides", item_list})}})},
                       {"*", A({puid, admin})},
                       {"members", admins_manage},
                       {"uid", uid},
                       {"write", A({uid, owner})}})},
      {"album", M({{"$delete", A({uid, admin})},
                   {"*", A({uid, admin})},
                   {"members", admins_manage},
                   {"photos", item_list},
                   {"uid", uid}})},
      {"profile", M({{"$delete", uid}, {"*", uid}})},
      {"card", M({})},
  };
  for (const auto& c : cases) EXPECT_EQ(write_rules(c.type).debug(), c.rules.debug()) << c.type;
}

TEST_F(DeclaredTypes, CapabilityActionsInOrder) {
  // Nested rules are flattened into dotted keys in the order of the rule map: `$child`, then
  // `comment`, then `$create` becomes "$child.comment.$create". A rule with `add` and `remove`
  // gives three actions, the bare name standing for `allow`.
  EXPECT_EQ(action_keys("discussion"),
            (std::vector<std::string>{"$delete", "$child.comment.$create", "$child.comment.$delete", "$child.comment.*",
                                      "*", "members", "members.add", "members.remove", "settings", "uid"}));
  // The nine categories match, in order, `$delete`, `*`, the three actions of `members`, the three
  // of `slides`, and `uid`. Handing over the `uid` is thus ranked with deletion as "danger".
  EXPECT_EQ(action_keys("presentation", "category"),
            (std::vector<std::string>{"danger", "content", "access", "access", "access", "content", "content",
                                      "content", "danger"}));

  const auto workspace = action_keys("workspace");
  // The 26 are 19 child actions (5 + 4 + 5 + 5) and 7 of the workspace's own: `$delete`, `*`,
  // three for `members`, `uid` and `write`. The check is fatal because `front` and `back` need a
  // list that is not empty.
  ASSERT_EQ(workspace.size(), 26u);
  EXPECT_EQ(workspace.front(), "$delete");
  EXPECT_EQ(workspace.back(), "write");
  // A list rule inside a child counts as one action here, not three: album has `$create`,
  // `$delete`, `*`, `members` and `photos`. The closing dot in the prefix keeps one type name from
  // matching a longer one that starts with it.
  for (const auto& [child, count] : std::vector<std::pair<std::string, size_t>>{
           {"album", 5}, {"discussion", 4}, {"playlist", 5}, {"presentation", 5}}) {
    EXPECT_EQ(std::count_if(workspace.begin(), workspace.end(),
                            [&](const std::string& k) { return k.rfind("$child." + child + ".", 0) == 0; }),
              static_cast<long>(count))
        << child;
  }
  const CborValue workspace_caps = capabilities("workspace");
  for (const auto& a : *workspace_caps.get("actions")->as_array()) {
    const std::string key = *a.get("key")->as_text();
    // The three suffixes tested in this loop are each eight characters long, hence the shared 8.
    // The size test comes first because the subtraction is unsigned and would wrap for a short key
    // such as "uid". In "$child.album.members", 20 characters, the comparison starts at 12.
    if (key.size() > 8 && key.compare(key.size() - 8, 8, ".members") == 0 && key.rfind("$child.", 0) == 0) {
      EXPECT_EQ(a.get("label")->debug(),
                M({{"en", T("Manage members")}, {"fi", T("Hallitse j\u00e4seni\u00e4")}}).debug())
          << key;
    }
    if (key.size() > 8 && key.compare(key.size() - 8, 8, ".$create") == 0) {
      EXPECT_TRUE(a.get("description")) << key;
    }
    // The prefix test limits this to the children's deletions. These have an icon and a category
    // but neither a description nor a confirmation text.
    if (key.rfind("$child.", 0) == 0 && key.size() > 8 && key.compare(key.size() - 8, 8, ".$delete") == 0) {
      EXPECT_EQ(*a.get("icon")->as_text(), "trash");
      EXPECT_EQ(*a.get("category")->as_text(), "danger");
      EXPECT_FALSE(a.get("description") || a.get("confirm")) << key;
    }
  }
}

// Covers three outcomes: a public policy with a licence and a description, a private one, and no
// `share` entry at all. The last is asserted as absence, so a declaration that gains a policy by
// mistake fails too.
TEST_F(DeclaredTypes, SharePolicies) {
  const CborValue profile = capabilities("profile");
  ASSERT_TRUE(profile.get("share"));
  EXPECT_EQ(profile.get("share")->get("public")->debug(), M({{"license", T("SRL")}}).debug());
  EXPECT_EQ(profile.get("share")->get("description")->debug(),
            M({{"en", T("Profiles are public so they sync to all peers")},
               {"fi", T("Profiilit ovat julkisia, joten ne synkronoituvat kaikille vertaisille")}})
                .debug());
  for (const char* type : {"subscription", "readCursor", "appState", "hostState"}) {
    const CborValue caps = capabilities(type);
    const CborValue* share = caps.get("share");
    ASSERT_TRUE(share) << type;
    // The entry must be present and true. A `private` entry of false would fail, not count as a
    // policy.
    EXPECT_TRUE(share->get("private") && *share->get("private")->as_bool()) << type;
    EXPECT_FALSE(share->get("public") || share->get("ref")) << type;
  }
  for (const char* type : {"discussion", "comment", "card", "channel", "workspace", "invite"})
    EXPECT_FALSE(capabilities(type).get("share")) << type;
}

// Cases from the declarations' limits; each document is created through the
// store, so the compiled schema is what judges it.
TEST_F(DeclaredTypes, StoreValidatesEveryType) {
  using Fields = std::vector<std::pair<std::string, CborValue>>;
  // Holds nothing beyond hash, name and type, which makes it the accepted file of the "videoPost
  // file without duration" case.
  const CborValue file = M({{"hash", B(32)}, {"name", T("a.png")}, {"type", T("image/png")}});
  struct Case {
    const char* what;
    const char* type;
    Fields fields;
    bool valid;
  };
  // Limits are tested from both sides where the exact edge matters: 8,192 passes and 8,193 fails,
  // and likewise 128 and 129, 64 and 65. For captions the accepted side, 512, sits in the case of
  // the photo without a file, so that row checks two things at once.
  const std::vector<Case> cases = {
      {"comment of 8,192 characters", "comment", {{"comment", S(8192)}}, true},
      {"comment of 8,193 characters", "comment", {{"comment", S(8193)}}, false},
      {"comment without its text", "comment", {}, false},
      {"card with its four required fields", "card",
       {{"ref", B(32)}, {"refType", T("channel")}, {"title", T("t")}, {"standard", T("v1")}}, true},
      {"card without standard", "card", {{"ref", B(32)}, {"refType", T("channel")}, {"title", T("t")}}, false},
      {"channel member with role owner", "channel",
       {{"name", T("n")}, {"members", A({M({{"userId", B(32)}, {"role", T("owner")}})})}}, false},
      {"channel member without role", "channel", {{"name", T("n")}, {"members", A({M({{"userId", B(32)}})})}}, true},
      {"workspace member with role owner", "workspace",
       {{"name", T("n")}, {"members", A({M({{"userId", B(32)}, {"role", T("owner")}})})}}, true},
      {"workspace member with role guest", "workspace",
       {{"name", T("n")}, {"members", A({M({{"userId", B(32)}, {"role", T("guest")}})})}}, false},
      {"album caption of 513", "album", {{"name", T("n")}, {"photos", A({M({{"caption", S(513)}})})}}, false},
      {"album photo without file", "album", {{"name", T("n")}, {"photos", A({M({{"caption", S(512)}})})}}, true},
      {"track without title", "playlist", {{"name", T("n")}, {"tracks", A({M({{"artist", T("x")}})})}}, false},
      {"invite status maybe", "invite",
       {{"context", B(32)}, {"contextType", T("discussion")}, {"invitee", B(32)}, {"status", T("maybe")}}, false},
      {"invite without status", "invite", {{"context", B(32)}, {"contextType", T("discussion")}, {"invitee", B(32)}}, true},
      {"readCursor lastReadTime as text", "readCursor", {{"discussionHash", B(32)}, {"lastReadTime", T("1")}}, false},
      {"readCursor", "readCursor", {{"discussionHash", B(32)}, {"lastReadTime", CborValue::uinteger(5)}}, true},
      {"appState settings as a list", "appState",
       {{"v", CborValue::uinteger(1)}, {"app", T("quorin")}, {"settings", A({})}}, false},
      {"appState settings as any map", "appState",
       {{"v", CborValue::uinteger(1)}, {"app", T("quorin")}, {"settings", M({{"x", A({})}})}}, true},
      {"hostState facts.os a number", "hostState",
       {{"v", CborValue::uinteger(1)}, {"hid", B(32)}, {"facts", M({{"os", CborValue::uinteger(5)}})}}, false},
      {"hostState extra fact", "hostState",
       {{"v", CborValue::uinteger(1)}, {"hid", B(32)}, {"facts", M({{"os", T("linux")}, {"cpu", T("x")}})}}, true},
      {"hostState hid of 31 bytes", "hostState", {{"v", CborValue::uinteger(1)}, {"hid", B(31)}}, false},
      {"discussion name of 129", "discussion", {{"name", S(129)}}, false},
      {"discussion name of 128", "discussion", {{"name", S(128)}}, true},
      {"discussion avatar without type", "discussion",
       {{"name", T("n")}, {"avatar", M({{"hash", B(32)}, {"name", T("a")}})}}, false},
      {"presentation tag of 65", "presentation", {{"name", T("n")}, {"tags", A({S(65)})}}, false},
      {"presentation tag of 64", "presentation", {{"name", T("n")}, {"tags", A({S(64)})}}, true},
      {"slide without element", "presentation",
       {{"name", T("n")}, {"slides", A({M({{"id", T("s")}, {"position", M({})}})})}}, false},
      {"slide with any element", "presentation",
       {{"name", T("n")}, {"slides", A({M({{"id", T("s")}, {"position", M({})}, {"element", M({{"x", A({})}})}})})}},
       true},
      {"workspace profileHash of 31 bytes", "workspace",
       {{"name", T("n")}, {"members", A({M({{"userId", B(32)}, {"profileHash", B(31)}})})}}, false},
      {"alwaysOn without sid", "workspace",
       {{"name", T("n")}, {"alwaysOn", A({M({{"uid", B(32)}, {"hid", B(32)}})})}}, false},
      {"alwaysOn complete", "workspace",
       {{"name", T("n")}, {"alwaysOn", A({M({{"uid", B(32)}, {"hid", B(32)}, {"sid", B(32)}})})}}, true},
      {"videoPost file without hash", "videoPost",
       {{"title", T("t")}, {"description", T("d")}, {"videoFile", M({{"name", T("v")}, {"type", T("video/mp4")}})}},
       false},
      {"videoPost file without duration", "videoPost",
       {{"title", T("t")}, {"description", T("d")}, {"videoFile", file}}, true},
      {"subscription", "subscription", {{"channelHash", B(32)}}, true},
      {"workspacePublic logo without name", "workspacePublic",
       {{"org", B(32)}, {"name", T("n")}, {"standard", T("v1")}, {"logo", M({{"hash", B(32)}, {"type", T("x")}})}},
       false},
      {"profile uid-sized image hash of 33", "profile", {{"image", M({{"hash", B(33)}, {"name", T("a")}, {"type", T("b")}})}},
       false},
      {"undeclared top-level field", "profile", {{"alias", T("me")}, {"nickname", T("undeclared")}}, true},
  };
  // Counts up per case, so the documents differ in `seq` even where their other fields are alike.
  uint64_t seq = 0;
  for (const auto& c : cases) {
    // The three common fields come first and the case adds its own. "comment without its text"
    // therefore still carries `uid`, `time` and `seq`, and the missing text is what gets it
    // refused.
    Fields fields{{"uid", B(32)}, {"time", CborValue::uinteger(1000)}, {"seq", CborValue::uinteger(++seq)}};
    fields.insert(fields.end(), c.fields.begin(), c.fields.end());
    // The creator is the same 32 bytes as the `uid` field, so the two agree and the fields of the
    // case are what decides the result.
    auto r = store_->create(c.type, store::Document(cbor::cbor_map_from_pairs(std::move(fields))), base::Bytes(32, 0x42));
    EXPECT_EQ(r.ok(), c.valid) << c.what << (r.ok() ? "" : ": " + r.error().text());
    // An expected refusal must also be of the Schema kind. Without this, a document turned down
    // for some other reason would pass as proof that its limit works.
    if (!r.ok() && !c.valid) {
      EXPECT_EQ(r.error().kind(), store::StoreError::Kind::Schema) << c.what << ": " << r.error().text();
    }
  }
}

// Locale tag -> text; a field that happens to be named "label" or
// "description" is a map of another shape.
bool is_label_map(const CborValue& v) {
  // `{"en": "Name"}` qualifies. The descriptor of a field called "description" does not, because
  // its own keys, such as "label", are not two characters long.
  if (!v.as_map()) return false;
  for (const auto& [k, t] : *v.as_map()) {
    if (!k.as_text() || k.as_text()->size() != 2 || !t.as_text()) return false;
  }
  // An empty map gets here and counts as a label map. That is needed: it is how a text missing
  // from the catalogues shows up, and it must be collected for the language test to fail on it.
  return true;
}

// Every text a declaration reports: each LabelMap found under a text key at
// any depth of the page's answers.
void collect_texts(const CborValue& v, const std::string& path, std::vector<std::pair<std::string, CborValue>>& out) {
  // Walks maps and lists and appends each label map with its path, such as
  // "discussion.fields.name.label" or "discussion.actions[0].label". Other values end the walk,
  // being neither a map nor a list.
  static const std::set<std::string> text_keys = {"label", "description", "placeholder", "confirm"};
  if (const auto* m = v.as_map()) {
    for (const auto& [k, e] : *m) {
      const std::string key = k.as_text() ? *k.as_text() : "?";
      if (text_keys.count(key) && is_label_map(e)) {
        out.emplace_back(path + "." + key, e);
      } else {
        // Also taken for a text key whose value is not a label map. The discussion's field named
        // "description" is entered this way, and its own label is found one level down.
        collect_texts(e, path + "." + key, out);
      }
    }
  } else if (const auto* a = v.as_array()) {
    for (size_t i = 0; i < a->size(); ++i) collect_texts((*a)[i], path + "[" + std::to_string(i) + "]", out);
  }
}

// Expects a value that has passed `is_label_map`, since the keys are read as text without a check.
// A set makes the comparison independent of the order of the languages.
std::set<std::string> tags(const CborValue& texts) {
  std::set<std::string> out;
  for (const auto& [k, v] : *texts.as_map()) out.insert(*k.as_text());
  return out;
}

// Puts the type's own label under `meta` and its field descriptions under `fields`, so a single
// walk by `collect_texts` covers both.
CborValue get_answer(const schema::SchemaDecl& d) {
  return M({{"meta", schema::ui_label_value(d)}, {"fields", schema::fields_value(d.fields)}});
}

TEST_F(DeclaredTypes, EveryTextIsInTheCataloguesInTheExpectedLanguages) {
  for (const auto& name : store_->schema_names()) {
    auto d = decl(name.c_str());
    std::vector<std::pair<std::string, CborValue>> texts;
    collect_texts(get_answer(*d), name, texts);
    collect_texts(capabilities(name.c_str()), name, texts);
    // Without this, a type for which no text is found would pass, since the loop below would have
    // nothing to check.
    ASSERT_FALSE(texts.empty()) << name;
    for (const auto& [path, t] : texts) {
      // The invite's rules declare no texts; the page is given their keys.
      if (name == "invite" && path.find(".actions[") != std::string::npos) continue;
      const auto langs = tags(t);
      // A key missing from the catalogues would give an empty map here.
      EXPECT_TRUE(langs.count("en")) << path;
      // The set must match exactly, so a text with an extra language fails as well as one that
      // lacks Finnish.
      EXPECT_EQ(langs, (std::set<std::string>{"en", "fi"})) << path;
    }
  }
  // The loop above looks at language tags alone. These two comparisons pin the wording itself,
  // once for a type and once for a field.
  EXPECT_EQ(decl("workspace")->label, (schema::LabelMap{{"en", "Workspace"}, {"fi", "Työtila"}}));
  EXPECT_EQ(decl("workspace")->fields.at("alwaysOn").label, (schema::LabelMap{{"en", "Always-on devices"},
                                                                              {"fi", "Aina päällä olevat laitteet"}}));
}

TEST_F(DeclaredTypes, DiscussionTextsAndFieldOrder) {
  auto d = decl("discussion");
  const CborValue answer = get_answer(*d);
  EXPECT_EQ(answer.get("meta")->get("label")->debug(), M({{"en", T("Discussion")}, {"fi", T("Keskustelu")}}).debug());
  EXPECT_EQ(answer.get("fields")->get("name")->get("label")->debug(), M({{"en", T("Name")}, {"fi", T("Nimi")}}).debug());
  const CborValue caps = capabilities("discussion");
  EXPECT_EQ(caps.get("fields")->get("name")->get("placeholder")->debug(),
            M({{"en", T("Discussion name...")}, {"fi", T("Keskustelun nimi...")}}).debug());
  // The members list names the table and key column of its temporal form: `discussion_members`,
  // keyed by `userId`.
  EXPECT_EQ(caps.get("fields")->get("members")->get("temporal")->debug(),
            M({{"table", T("discussion_members")}, {"key", T("userId")}}).debug());
  // The field order holds for all registered types and is plain byte order, as `std::string`
  // compares. Upper case sorts before lower case, so "lastReadTime" would come before "lastname".
  for (const auto& name : store_->schema_names()) {
    std::vector<std::string> fields;
    const CborValue get = get_answer(*decl(name.c_str()));
    for (const auto& [k, v] : *get.get("fields")->as_map()) fields.push_back(*k.as_text());
    EXPECT_TRUE(std::is_sorted(fields.begin(), fields.end())) << name;
  }
  std::vector<std::string> fields;
  for (const auto& [k, v] : *answer.get("fields")->as_map()) fields.push_back(*k.as_text());
  // The exact list also shows what is left out: `uid` has a write rule in this type but is not
  // among the reported fields.
  EXPECT_EQ(fields, (std::vector<std::string>{"avatar", "description", "members", "name", "settings"}));
}

// Answers carry all their languages at once, so switching the interface language must not change a
// byte. Both answers are joined into one string and compared as encoded bytes.
TEST_F(DeclaredTypes, AnswersDoNotFollowTheInterfaceLanguage) {
  const std::string before = wire(capabilities("discussion")) + wire(get_answer(*decl("discussion")));
  i18n::set_locale("fi");
  const std::string after = wire(capabilities("discussion")) + wire(get_answer(*decl("discussion")));
  // Builds the declaration anew while Finnish is active. The stored one was made in SetUp, before
  // the switch, and so could not show a text that is fixed to the current language at building
  // time.
  const std::string rebuilt = wire(store::type_capabilities_value(discussions::discussion_schema()));
  // The language is set by a free function and outlives this test, so it is put back before the
  // comparisons and whatever runs next.
  i18n::set_locale("en");
  EXPECT_EQ(before, after);
  EXPECT_EQ(wire(capabilities("discussion")), rebuilt);
}

}  // namespace
}  // namespace schemas_test
