// The forum document types: the `write` maps their documents carry, and
// what the store accepts and refuses under their declarations.
#include <gtest/gtest.h>

#include "forum_support.hpp"

namespace forums::testing {
namespace {

// The rule for a field that is settled when the document is created: it names uid, but immutable
// keeps even the author from changing it later. A plain "uid" in the tables below marks a field
// that the author may go on editing.
CborValue fixed() { return M({{"allow", T("uid")}, {"immutable", Bool(true)}}); }

TEST(ForumTypes, RenderTheirWriteRules) {
  struct Case {
    schema::SchemaDecl decl;
    CborValue write;
  };
  // Only the follow has a "$delete" rule, and all its other fields are fixed, so it can be removed
  // but not altered. Posts, comments and statements have no "$delete"; their authors set withdrawn
  // instead. What ties a document to its place, such as forum, post, replyTo or subject, is fixed,
  // while its text and judgement stay editable.
  const Case cases[] = {
      {forum_follow_schema(),
       M({{"$delete", T("uid")},
          {"description", fixed()},
          {"followedAt", fixed()},
          {"forum", fixed()},
          {"license", fixed()},
          {"title", fixed()}})},
      {forum_post_schema(),
       M({{"body", T("uid")},
          {"crossOf", fixed()},
          {"forum", fixed()},
          {"license", fixed()},
          {"title", T("uid")},
          {"withdrawn", T("uid")}})},
      {forum_comment_schema(),
       M({{"body", T("uid")},
          {"forum", fixed()},
          {"license", fixed()},
          {"post", fixed()},
          {"replyTo", fixed()},
          {"withdrawn", T("uid")}})},
      {statements::forum_statement_schema(),
       M({{"effect", T("uid")},
          {"fallacy", T("uid")},
          {"forum", fixed()},
          {"kind", fixed()},
          {"label", T("uid")},
          {"note", T("uid")},
          {"score", T("uid")},
          {"subject", fixed()},
          {"subjectType", fixed()},
          {"withdrawn", T("uid")}})},
  };
  // The whole maps are compared, so a rule added to a declaration fails here just as a missing or
  // changed one does, and the table must be updated with it.
  for (const auto& c : cases) EXPECT_EQ(wire(store::write_rules_to_value(c.decl)), wire(c.write)) << c.decl.type;
}

TEST(ForumTypes, CarryTheirTextsAndSharing) {
  const auto post = forum_post_schema();
  // The label maps are compared whole, so adding a language or rewording a text also means
  // changing this test.
  EXPECT_EQ(post.label, (schema::LabelMap{{"en", "Forum post"}, {"fi", "Foorumiviesti"}}));
  EXPECT_EQ(post.icon, "forum");
  EXPECT_EQ(post.fields.at("crossOf").ref_doc, "forumPost");
  EXPECT_EQ(post.rules.at("title").label, (schema::LabelMap{{"en", "Edit post"}, {"fi", "Muokkaa viestiä"}}));
  EXPECT_EQ(post.rules.at("title").category, schema::ActionCategory::Content);
  // A post declares no sharing of its own, while a follow does and is private only. The cases that
  // create documents choose their shares accordingly.
  EXPECT_FALSE(post.share);
  const auto follow = forum_follow_schema();
  // ASSERT, because the next line reads through the optional.
  ASSERT_TRUE(follow.share);
  EXPECT_TRUE(follow.share->private_only);
  EXPECT_FALSE(follow.icon);
  const auto statement = statements::forum_statement_schema();
  EXPECT_TRUE(statement.fields.at("kind").required);
  EXPECT_FALSE(statement.fields.at("label").required);
  // Checks the first entry, so the order of the declared labels matters here and not just their
  // presence.
  EXPECT_EQ(statement.fields.at("label").values->front(), "worth_reading");
}

// Adds nothing to the fixture. The tests that need a store get a suite name of their own, since
// gtest does not let TEST and TEST_F share one.
class ForumTypesInStore : public ForumFixture {};

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(ForumTypesInStore, AcceptAndRefuseNewDocuments) {
  const Id32 forum = Id(0xf0);
  const Id32 p = post(forum);
  // Starts from a statement that is valid without a score or a label and appends the fields under
  // test, so a refusal can be traced to what the case added.
  auto statement = [&](Fields extra) {
    Fields f{{"forum", BI(forum)}, {"kind", T("score")}, {"subjectType", T("forumPost")}, {"subject", BI(p)}};
    for (auto& e : extra) f.push_back(std::move(e));
    return f;
  };
  // Works on a copy, so the shared base fields stay whole for the other cases.
  auto without = [](Fields f, const std::string& name) {
    std::erase_if(f, [&](const auto& e) { return e.first == name; });
    return f;
  };
  struct Case {
    const char* name;
    std::string type;
    Fields fields;
    bool accepted;
  };
  // The bases leave out the title and the body, because those are what most cases vary.
  const Fields post_base{{"forum", BI(forum)}, {"license", BI(license())}};
  const Fields comment_base{{"forum", BI(forum)}, {"license", BI(license())}, {"post", BI(p)}};
  // Appends without replacing. A case that needs another value for a base field must list all its
  // fields itself, as the one with the 31-byte forum does.
  auto with = [](Fields f, Fields more) {
    for (auto& e : more) f.push_back(std::move(e));
    return f;
  };
  // Limits are tested on both sides: a post title of 300 passes and 301 fails, a comment body of
  // 10000 passes and 10001 fails. The title of 300 is made of a letter that takes two bytes in
  // UTF-8, 600 bytes in all, so the limit counts characters. Empty text is judged by field:
  // refused for a post's title and a comment's body, accepted for a post's body and a follow's
  // title. Labels are matched by case, so "Spam" is refused where "spam" passes, and undeclared
  // fields are let through.
  const Case cases[] = {
      {"post without body", "forumPost", with(post_base, {{"title", T("t")}}), true},
      {"post with empty body", "forumPost", with(post_base, {{"title", T("t")}, {"body", T("")}}), true},
      {"post title of 300", "forumPost", with(post_base, {{"title", T(repeat("\u00e9", 300))}}), true},
      {"post title of 301", "forumPost", with(post_base, {{"title", T(repeat("a", 301))}}), false},
      {"post with empty title", "forumPost", with(post_base, {{"title", T("")}}), false},
      {"post with a 31-byte forum", "forumPost",
       {{"forum", B(31, 1)}, {"license", BI(license())}, {"title", T("t")}}, false},
      {"post with extra fields", "forumPost", with(post_base, {{"title", T("t")}, {"extra", I(1)}}), true},
      {"comment with empty body", "forumComment", with(comment_base, {{"body", T("")}}), false},
      {"comment body of 10000", "forumComment", with(comment_base, {{"body", T(repeat("b", 10000))}}), true},
      {"comment body of 10001", "forumComment", with(comment_base, {{"body", T(repeat("b", 10001))}}), false},
      {"comment without post", "forumComment", with(without(comment_base, "post"), {{"body", T("b")}}), false},
      {"score -1", "forumStatement", statement({{"score", I(-1)}}), true},
      {"score 1", "forumStatement", statement({{"score", I(1)}}), true},
      {"score 1.5", "forumStatement", statement({{"score", F(1.5)}}), false},
      {"score -2", "forumStatement", statement({{"score", I(-2)}}), false},
      {"no score", "forumStatement", statement({}), true},
      {"a known label", "forumStatement", statement({{"label", T("spam")}}), true},
      {"an unknown label", "forumStatement", statement({{"label", T("Spam")}}), false},
      {"missing kind", "forumStatement", without(statement({}), "kind"), false},
      {"unknown effect", "forumStatement", statement({{"effect", T("delete")}}), false},
      {"follow with empty title", "forumFollow",
       {{"forum", BI(forum)}, {"title", T("")}, {"license", BI(license())}}, true},
      {"follow title of 121", "forumFollow",
       {{"forum", BI(forum)}, {"title", T(repeat("t", 121))}, {"license", BI(license())}}, false},
      {"follow without license", "forumFollow", {{"forum", BI(forum)}, {"title", T("t")}}, false},
  };
  for (const auto& c : cases) {
    // Follows are declared private only, so they get a share with oneself and the other types the
    // public one. That way the outcome turns on the fields and not on the share.
    const auto share = c.type == "forumFollow" ? M({{"self", Bool(true)}}) : public_share();
    auto created = create(c.type, 1, c.fields, share);
    EXPECT_EQ(created.ok(), c.accepted) << c.name << (created.ok() ? "" : ": " + created.error().text());
  }
}

TEST_F(ForumTypesInStore, OnlyTheAuthorEditsAndOnlyFollowsAreDeleted) {
  const Id32 forum = Id(0xf0);
  const Id32 p = post(forum);
  const Id32 c = comment(forum, p);
  // Identity 1 is the author here as in the cases below, where 2 stands for anyone else.
  const Id32 s = must(create("forumStatement", 1,
                             {{"forum", BI(forum)}, {"kind", T("mark")}, {"subjectType", T("forumPost")},
                              {"subject", BI(p)}, {"label", T("spam")}},
                             public_share()));
  const Id32 f = follow(1, forum);
  struct Case {
    const char* name;
    uint8_t author;
    Id32 target;
    CborValue update;
    bool accepted;
  };
  // The edits run in order on the same four documents, and accepted ones stay in effect for the
  // rows after them. The refusals are of two kinds: another identity touching a field that is the
  // author's, and the author touching a field that is fixed, such as a post's forum or a
  // statement's subject.
  const Case cases[] = {
      {"author edits the title", 1, p, M({{"$set", M({{"title", T("new")}})}}), true},
      {"author withdraws the post", 1, p, M({{"$set", M({{"withdrawn", Bool(true)}})}}), true},
      {"another edits the title", 2, p, M({{"$set", M({{"title", T("theirs")}})}}), false},
      {"author moves the post to another forum", 1, p, M({{"$set", M({{"forum", BI(Id(0xf1))}})}}), false},
      {"author edits the comment body", 1, c, M({{"$set", M({{"body", T("new")}})}}), true},
      {"author changes the comment's post", 1, c, M({{"$set", M({{"post", BI(Id(0x99))}})}}), false},
      {"author changes the statement's subject", 1, s, M({{"$set", M({{"subject", BI(Id(0x98))}})}}), false},
      {"author withdraws the statement", 1, s, M({{"$set", M({{"withdrawn", Bool(true)}})}}), true},
      {"author changes the follow's title", 1, f, M({{"$set", M({{"title", T("other")}})}}), false},
  };
  for (const auto& cs : cases) {
    auto r = edit(cs.author, cs.target, cs.update);
    EXPECT_EQ(r.ok(), cs.accepted) << cs.name << (r.ok() ? "" : ": " + r.error().text());
  }
  struct Deletion {
    const char* name;
    uint8_t author;
    Id32 target;
    bool accepted;
  };
  // The author's deletion of the follow must come last. Were the follow already gone, the refusal
  // of the other identity would no longer show that the rule on "$delete" was applied. The three
  // refusals in between concern the author's own documents, whose types have no such rule.
  const Deletion deletions[] = {
      {"another deletes the follow", 2, f, false},
      {"author deletes the post", 1, p, false},
      {"author deletes the comment", 1, c, false},
      {"author deletes the statement", 1, s, false},
      {"author deletes the follow", 1, f, true},
  };
  for (const auto& d : deletions) {
    auto r = store_.delete_document(user(d.author), d.target);
    // The error is read only when the call failed, as a successful result has none to print.
    EXPECT_EQ(r.ok(), d.accepted) << d.name << (r.ok() ? "" : ": " + r.error().text());
  }
}

}  // namespace
}  // namespace forums::testing
