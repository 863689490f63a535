// `forum.react` over a real store: the order in which a request is
// checked, what a new statement holds and whom it is shared with, and how
// repeating a statement switches it off and on.
#include <gtest/gtest.h>

#include "document-store/schema_answers.hpp"
#include "forums/statements/contacts.hpp"
#include "forums/statements/schema.hpp"
#include "forums/values.hpp"
#include "statement_support.hpp"

namespace forums::testing {
namespace {

using Args = std::vector<std::pair<std::string, CborValue>>;

const std::string kExpect =
    "expected {uid, key, kind, subjectType, subject: 32 bytes, score?, label?, fallacy?, note?, share?}";

class React : public StatementFixture {
 protected:
  // The post is created before the comment, which needs its hash. Author 1 is the one follower
  // here: a test that lets another author react has to call follow() for them first.
  void SetUp() override {
    StatementFixture::SetUp();
    follow(1, forum_);
    post_ = post(forum_);
    comment_ = comment(forum_, post_);
  }

  // The argument map of author 1 about the post, `fields` replacing or
  // following the usual ones.
  CborValue args(const std::string& kind, Args fields = {}, uint8_t author = 1) const {
    Args all{{"uid", B(user(author))}, {"key", BI(forum_)}, {"kind", T(kind)}, {"subjectType", T("forumPost")},
             {"subject", BI(post_)}};
    for (auto& f : fields) {
      // A field whose name is already there is replaced in its place, so a given subjectType
      // changes the fourth entry and the map still has five. Appending it instead would leave the
      // name in the map twice.
      auto same = std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.first == f.first; });
      if (same != all.end()) same->second = std::move(f.second);
      else all.push_back(std::move(f));
    }
    return A({M(std::move(all))});
  }
  Answered react(const std::string& kind, Args fields = {}, uint8_t author = 1) {
    return ask("forum.react", args(kind, std::move(fields), author));
  }
  // The hash of a successful answer, and whether it says withdrawn.
  std::pair<Id32, bool> done(const Answered& a) {
    // This expectation does not stop the test. After a refusal the early return gives a default
    // pair, so the missing value is not touched.
    EXPECT_TRUE(a.ok()) << a.describe();
    if (!a.ok()) return {};
    const CborValue::Map* m = a.value->as_map();
    // Exactly two fields, in this order. The size is tested before the entries are, since && stops
    // at the first false and a shorter map has no second entry.
    EXPECT_TRUE(m && m->size() == 2 && *(*m)[0].first.as_text() == "hash" && *(*m)[1].first.as_text() == "withdrawn")
        << a.describe();
    auto hash = forums::id_of(a.value->get("hash"));
    const CborValue* w = a.value->get("withdrawn");
    EXPECT_TRUE(hash && w && w->as_bool()) << a.describe();
    return {hash.value_or(Id32{}), w && w->as_bool() && *w->as_bool()};
  }
  // Counts statements of every author and forum, withdrawn ones too, as the filter looks at _type
  // alone. A failed query gives 0 but also fails the test, so an expected 0 cannot pass by
  // accident.
  size_t statement_count() {
    auto rows = store_.query(store::Filter::eq({}, "_type", T("forumStatement")));
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? rows->size() : 0;
  }
  store::Document stored_doc(const Id32& h) { return stored(h).doc; }
  // A field of the statement as it was first rendered: the store keeps
  // documents sorted, its rendering keeps the order written.
  CborValue written(const Id32& h, const std::string& name) {
    std::lock_guard lk(render_.mu);
    // The first upsert of this hash that has the field wins, so a later rewrite of the statement
    // does not change the result. An upsert without the field is passed over and the search goes
    // on.
    for (const auto& batch : render_.batches)
      for (const auto& row : batch)
        if (const auto* up = row.as_upsert(); up && up->table == "forumStatement" && up->hash == h)
          if (const CborValue* v = up->doc.get(name)) return *v;
    return CborValue();
  }
  // The field names of the statement as it was first rendered, up to
  // `write` (what the store adds comes after).
  std::vector<std::string> written_names(const Id32& h) {
    std::lock_guard lk(render_.mu);
    for (const auto& batch : render_.batches)
      for (const auto& row : batch)
        if (const auto* up = row.as_upsert(); up && up->table == "forumStatement" && up->hash == h) {
          std::vector<std::string> names;
          for (const auto& [k, v] : up->doc.entries()) {
            names.push_back(*k.as_text());
            // `write` itself is the last name returned. A rendering without it yields no list at
            // all, so the lists expected further down also prove that the field was written.
            if (names.back() == "write") return names;
          }
        }
    return {};
  }

  const Id32 forum_ = Id(0xf0);
  Id32 post_, comment_;
};

// Several requests carry two faults, and the message shows which check comes first. "Score" with
// the subject type "post" is told about the kind; author 2 with the share "x" is told about the
// follow. A change in the order of the checks breaks these cases even if each check still works.
TEST_F(React, RefusesInCheckOrder) {
  const Id32 elsewhere = Id(0xf1);
  follow(1, elsewhere);
  const Id32 foreign_post = post(elsewhere);
  const Id32 other_licence_post = post(forum_, {}, other_license());
  // U+00E9 takes two bytes in UTF-8: 1,000 of them make 2,000 bytes, 1,001 make 2,002. The limit
  // of 1,000 must therefore count characters; counting bytes would refuse the note that passes at
  // the end of this test.
  std::string two_byte_1000, two_byte_1001;
  for (int i = 0; i < 1000; ++i) two_byte_1000 += "\u00e9";
  two_byte_1001 = two_byte_1000 + "\u00e9";
  struct Case {
    const char* name;
    CborValue args;
    int64_t code;
    std::string message;
  };
  // The cases go from the request's shape through its kind, subject type and other fields to the
  // follow, the subject and last the share. The share "x" rides along in several: with an unknown
  // subject the answer is still 404, and only with a good subject is it about the share itself.
  const Case cases[] = {
      {"a bare map", args("score", {{"score", I(1)}}).as_array()->front(), 400, kExpect},
      {"a 31-byte key", args("score", {{"key", B(31, 0xf0)}, {"score", I(1)}}), 400, kExpect},
      {"a 31-byte subject", args("score", {{"subject", B(31, 1)}, {"score", I(1)}}), 400, kExpect},
      {"a numeric kind", args("score", {{"kind", I(1)}, {"score", I(1)}}), 400, kExpect},
      {"no uid", A({M({{"key", BI(forum_)}, {"kind", T("score")}, {"subjectType", T("forumPost")},
                       {"subject", BI(post_)}})}),
       400, kExpect},
      {"a kind with a capital", args("Score", {{"subjectType", T("post")}}), 400, "unknown kind"},
      {"an unknown subject type", args("score", {{"subjectType", T("post")}}), 400, "unknown subjectType"},
      {"a mark whose note is spaces", args("mark", {{"note", T("   \t ")}}), 400, "a mark needs a label or a note"},
      {"a score of 0", args("score", {{"score", I(0)}}), 400, "score must be +1 or -1"},
      {"a score as text", args("score", {{"score", T("1")}}), 400, "score must be +1 or -1"},
      {"a score of 2", args("score", {{"score", I(2)}}), 400, "score must be +1 or -1"},
      {"no score", args("score"), 400, "score must be +1 or -1"},
      {"a decision without label", args("decision"), 400, "a decision needs a label"},
      {"an annotation without fallacy", args("annotation", {{"note", T("x")}}), 400, "an annotation needs a fallacy"},
      {"a mark with a score", args("mark", {{"label", T("spam")}, {"score", I(1)}}), 400,
       "score is only for kind score"},
      {"a score with a label", args("score", {{"score", I(1)}, {"label", T("spam")}}), 400,
       "label is only for kinds decision and mark"},
      {"an annotation with a label", args("annotation", {{"fallacy", T("straw_man")}, {"label", T("spam")}}), 400,
       "label is only for kinds decision and mark"},
      {"a decision with a fallacy", args("decision", {{"label", T("spam")}, {"fallacy", T("straw_man")}}), 400,
       "fallacy is only for kind annotation"},
      {"a label with a capital", args("mark", {{"label", T("Spam")}}), 400, "unknown label"},
      {"a label with a space", args("decision", {{"label", T(" spam")}}), 400, "unknown label"},
      {"a fallacy without its underscore", args("annotation", {{"fallacy", T("strawman")}}), 400, "unknown fallacy"},
      {"misleading without note", args("decision", {{"label", T("misleading")}, {"note", T("  ")}}), 400,
       "misleading needs a note saying why"},
      {"1,001 characters after trimming", args("mark", {{"note", T("  " + two_byte_1001 + "\n")}}), 400,
       "note is longer than 1000 characters"},
      {"a score about a person", args("score", {{"subjectType", T("identity")}, {"score", I(1)}}), 400,
       "a person can only be the subject of a mark or a decision"},
      {"an annotation about a person",
       args("annotation", {{"subjectType", T("identity")}, {"fallacy", T("straw_man")}}), 400,
       "a person can only be the subject of a mark or a decision"},
      {"not following", args("score", {{"score", I(1)}, {"share", T("x")}}, 2), 400, "not following this forum"},
      {"not following, about a person", args("mark", {{"subjectType", T("identity")}, {"label", T("spam")}}, 2), 400,
       "not following this forum"},
      {"an unknown subject", args("score", {{"score", I(1)}, {"subject", BI(Id(0x99))}, {"share", T("x")}}), 404,
       "subject not found"},
      {"a comment named a post", args("score", {{"score", I(1)}, {"subject", BI(comment_)}, {"share", T("x")}}), 400,
       "subject is not of subjectType"},
      {"a post named a comment", args("score", {{"score", I(1)}, {"subjectType", T("forumComment")}}), 400,
       "subject is not of subjectType"},
      {"a post of another forum", args("score", {{"score", I(1)}, {"subject", BI(foreign_post)}, {"share", T("x")}}),
       400, "subject is not a contribution of this forum"},
      {"a post under another licence", args("score", {{"score", I(1)}, {"subject", BI(other_licence_post)}}), 400,
       "subject is not a contribution of this forum"},
      {"an unknown share", args("score", {{"score", I(1)}, {"share", T("x")}}), 400,
       "share must be \"self\", \"contacts\" or \"public\", got x"},
      {"an unknown share about a person",
       args("mark", {{"subjectType", T("identity")}, {"label", T("spam")}, {"share", T("everyone")}}), 400,
       "share must be \"self\", \"contacts\" or \"public\", got everyone"},
  };
  for (const auto& c : cases) {
    const Answered a = ask("forum.react", c.args);
    EXPECT_FALSE(a.ok()) << c.name << ": " << a.describe();
    EXPECT_EQ(a.code, c.code) << c.name;
    EXPECT_EQ(a.message, c.message) << c.name;
  }
  EXPECT_EQ(statement_count(), 0u);
  for (const auto& e : take_events()) EXPECT_EQ(e, "answer") << "a refusal signals nothing";

  // What passes at the edges: 1,000 two-byte characters, a score of 1.7.
  EXPECT_TRUE(react("mark", {{"note", T(" " + two_byte_1000 + " ")}}).ok());
  // 1.7 is stored as the integer 1: the fraction is cut off before the check for +1 or -1.
  // Rounding would give 2, which is refused.
  const auto [h, withdrawn] = done(react("score", {{"score", F(1.7)}}));
  EXPECT_FALSE(withdrawn);
  EXPECT_EQ(wire(*stored_doc(h).get("score")), wire(I(1)));
}

TEST_F(React, StoreFailuresAreAnswered) {
  counted_->fail("get_document");
  Answered a = react("score", {{"score", I(1)}});
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.message.rfind("subject lookup: ", 0), 0u) << a.message;
  counted_->fail("");

  signer_->failure = "no signature";
  a = react("score", {{"score", I(1)}});
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.message.rfind("forum.react: ", 0), 0u) << a.message;
  signer_->failure.clear();
  EXPECT_EQ(statement_count(), 0u);

  // A contact lookup that fails answers its text; a lookup is made only
  // for the contacts share.
  core_.fail("identity.list", 503, "core busy");
  // An annotation without a share goes to the contacts and so asks the core, whose 503 comes back
  // as a 500 with the core's text in it.
  a = react("annotation", {{"fallacy", T("straw_man")}});
  EXPECT_EQ(a.code, 500);
  EXPECT_NE(a.message.find("core busy"), std::string::npos) << a.message;
  // The core still fails here. A score is public by default, needs no contacts and is stored all
  // the same, so the count of lookups stays at the annotation's one.
  EXPECT_TRUE(react("score", {{"score", I(1)}}).ok());
  EXPECT_EQ(core_.calls("identity.list"), 1);
  EXPECT_EQ(statement_count(), 1u);
}

// Without a share in the request the kind decides: a score is public, a mark is for its author
// alone, an annotation goes to the contacts, and a decision goes to the contacts when it is about
// a person but is public on a post.
TEST_F(React, NewStatementsHoldTheirFieldsAndDefaultShares) {
  // User 3 is named twice and before 2, so that sorting the contacts or keeping the double would
  // show in the share below.
  identities({1}, {3, 2, 3});
  // No document is stored under this hash. A person is accepted as a subject without one, where a
  // post would be answered with "subject not found".
  const Id32 person = Id(0x09);
  const auto [decision, w1] = done(react("decision", {{"subjectType", T("identity")}, {"subject", BI(person)},
                                                       {"label", T("spam")}}));
  EXPECT_EQ(written_names(decision), (std::vector<std::string>{"uid", "forum", "kind", "subjectType", "subject",
                                                                "label", "effect", "share", "write"}));
  const store::Document d = stored_doc(decision);
  EXPECT_EQ(wire(*d.get("effect")), wire(T("hide")));
  EXPECT_EQ(wire(written(decision, "share")),
            wire(M({{"users", M({{store::to_hex(user(3)), M()}, {store::to_hex(user(2)), M()}})}})))
      << "contacts in the core's order, each once, without the user's own";
  EXPECT_EQ(wire(*d.get("write")), wire(store::write_rules_to_value(statements::forum_statement_schema())));
  // A new statement has no such field at all; the first withdrawal adds it, and switching back on
  // sets it to false.
  EXPECT_EQ(d.get("withdrawn"), nullptr);

  const auto [score, w2] = done(react("score", {{"score", I(-1)}}));
  EXPECT_EQ(written_names(score),
            (std::vector<std::string>{"uid", "forum", "kind", "subjectType", "subject", "score", "share", "write"}));
  EXPECT_EQ(wire(*stored_doc(score).get("share")), wire(M({{"public", M()}})));
  EXPECT_EQ(wire(*stored_doc(score).get("score")), wire(I(-1)));

  const auto [mark, w3] = done(react("mark", {{"label", T("misleading")}, {"note", T("  why \n")}}));
  EXPECT_EQ(written_names(mark), (std::vector<std::string>{"uid", "forum", "kind", "subjectType", "subject", "label",
                                                            "note", "share", "write"}));
  EXPECT_EQ(wire(*stored_doc(mark).get("share")), wire(M({{"self", Bool(true)}})));
  EXPECT_EQ(wire(*stored_doc(mark).get("note")), wire(T("why")));

  const auto [decision_on_post, w4] = done(react("decision", {{"label", T("off_topic")}}));
  EXPECT_EQ(wire(*stored_doc(decision_on_post).get("effect")), wire(T("collapse")));
  EXPECT_EQ(wire(*stored_doc(decision_on_post).get("share")), wire(M({{"public", M()}})));

  // No contacts now. The annotation still gets a users share, an empty one, and does not fall back
  // to public or self.
  identities({1}, {});
  const auto [annotation, w5] = done(react("annotation", {{"subjectType", T("forumComment")},
                                                           {"subject", BI(comment_)}, {"fallacy", T("straw_man")}}));
  EXPECT_EQ(written_names(annotation), (std::vector<std::string>{"uid", "forum", "kind", "subjectType", "subject",
                                                                  "fallacy", "share", "write"}));
  EXPECT_EQ(wire(*stored_doc(annotation).get("share")), wire(M({{"users", M()}})));

  const auto [shared_mark, w6] = done(react("mark", {{"label", T("spam")}, {"share", T("public")}}));
  EXPECT_EQ(wire(*stored_doc(shared_mark).get("share")), wire(M({{"public", M()}})));
  EXPECT_FALSE(w1 || w2 || w3 || w4 || w5 || w6);
}

// A repeat finds the author's statement again by its kind, subject and label and rewrites it under
// the hash it had. The scores below go +1 on, +1 off, +1 on, then -1, which changes the value and
// leaves the statement on.
TEST_F(React, RepeatingSwitchesAStatementOffAndOn) {
  // Every success, a withdrawal too, signals once before it answers.
  const std::vector<std::string> notified{"peer.notify", "answer"};
  const auto [h, w1] = done(react("score", {{"score", I(1)}}));
  // take_events() also empties the list, so each check sees the events since the one before.
  EXPECT_EQ(take_events(), notified);
  EXPECT_EQ(done(react("score", {{"score", I(1)}})), std::make_pair(h, true));
  EXPECT_EQ(take_events(), notified);
  EXPECT_EQ(wire(*stored_doc(h).get("withdrawn")), wire(Bool(true)));
  EXPECT_EQ(done(react("score", {{"score", I(1)}})), std::make_pair(h, false));
  EXPECT_EQ(wire(*stored_doc(h).get("withdrawn")), wire(Bool(false)));
  // The other score is no repeat. It has the same key, so the hash stays h, but the stored 1
  // becomes -1 and nothing is withdrawn. One author thus keeps one score on a post.
  EXPECT_EQ(done(react("score", {{"score", I(-1)}})), std::make_pair(h, false));
  EXPECT_EQ(wire(*stored_doc(h).get("score")), wire(I(-1)));
  EXPECT_EQ(wire(*stored_doc(h).get("withdrawn")), wire(Bool(false)));
  EXPECT_FALSE(w1);
  take_events();

  // A mark: off, then on again with the new note and the new share.
  const auto [m, w2] = done(react("mark", {{"label", T("spam")}, {"note", T("first")}}));
  EXPECT_FALSE(w2);
  EXPECT_EQ(done(react("mark", {{"label", T("spam")}})), std::make_pair(m, true));
  EXPECT_EQ(done(react("mark", {{"label", T("spam")}, {"note", T("second")}, {"share", T("public")}})),
            std::make_pair(m, false));
  EXPECT_EQ(wire(*stored_doc(m).get("note")), wire(T("second")));
  EXPECT_EQ(wire(*stored_doc(m).get("share")), wire(M({{"public", M()}})));
  // Off and on without a note keeps the stored one.
  EXPECT_EQ(done(react("mark", {{"label", T("spam")}})), std::make_pair(m, true));
  EXPECT_EQ(done(react("mark", {{"label", T("spam")}, {"share", T("public")}})), std::make_pair(m, false));
  EXPECT_EQ(wire(*stored_doc(m).get("note")), wire(T("second")));
  // Another label is another statement; so is the same label as a decision.
  EXPECT_NE(done(react("mark", {{"label", T("abusive")}})).first, m);
  EXPECT_NE(done(react("decision", {{"label", T("spam")}})).first, m);
  EXPECT_EQ(take_events(), (std::vector<std::string>{"peer.notify", "answer", "peer.notify", "answer", "peer.notify",
                                                     "answer", "peer.notify", "answer", "peer.notify", "answer",
                                                     "peer.notify", "answer", "peer.notify", "answer"}));

  // A mark with only a note has no key: it always creates.
  const auto [n1, w3] = done(react("mark", {{"note", T("a note")}}));
  const auto [n2, w4] = done(react("mark", {{"note", T("a note")}}));
  EXPECT_NE(n1, n2);
  EXPECT_FALSE(w3 || w4);

  // Another author's statement with the same key is theirs alone.
  follow(2, forum_);
  // Author 1's stored score is -1 already. If the author were no part of the key, this -1 would
  // count as a repeat and answer withdrawn true.
  EXPECT_EQ(done(react("score", {{"score", I(-1)}}, 2)).second, false);
  EXPECT_EQ(wire(*stored_doc(h).get("score")), wire(I(-1)));
  EXPECT_EQ(done(react("score", {{"score", I(-1)}})), std::make_pair(h, true));
}

// An entry counts as the user's own when its privkey is the boolean true; other entries with a
// byte-string uid are contacts, in list order and each once.
TEST(ContactLookup, ReadsTheCoresIdentityList) {
  sorv_test::ScriptedCore core;
  auto services = std::make_shared<services::Services>();
  services->app = core.link;
  const Bytes own = sorv_test::uid_of(1), a = sorv_test::uid_of(2), b = sorv_test::uid_of(3);
  // The first entry is own; b and then a are contacts, since the text "true" is no boolean; the
  // second b is dropped; a text uid, the number 5 and a map without uid are skipped. The uid of
  // one byte stays, as its length is not checked.
  core.set("identity.list", A({M({{"uid", B(own)}, {"privkey", Bool(true)}}), M({{"uid", B(b)}}),
                               M({{"uid", B(a)}, {"privkey", T("true")}}), M({{"uid", B(b)}, {"privkey", Bool(false)}}),
                               M({{"uid", T("text")}}), I(5), M({{"name", T("no uid")}}),
                               M({{"uid", B(Bytes{7})}})}));
  auto found = statements::contact_uids(services);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->contacts, (std::vector<Bytes>{b, a, Bytes{7}}));
  EXPECT_EQ(found->own, (std::unordered_set<std::string>{std::string(own.begin(), own.end())}));

  // The second lookup sees the new answer, so nothing is kept from the first. A lone map is an
  // error, even with a good uid in it, and not a list of one.
  core.set("identity.list", M({{"uid", B(a)}}));
  found = statements::contact_uids(services);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), "identity.list: not an array");

  services->app = nullptr;
  found = statements::contact_uids(services);
  ASSERT_FALSE(found.ok());
  EXPECT_FALSE(found.error().empty());
}

}  // namespace
}  // namespace forums::testing
