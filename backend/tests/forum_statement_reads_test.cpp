// Reading statements: which rows of a forum load, which loaded statements
// stand, and what `forum.statements` and `forum.notes` answer from them.
#include <gtest/gtest.h>

#include "forums/statements/loading.hpp"
#include "forums/values.hpp"
#include "statement_support.hpp"

namespace forums::testing {
namespace {

using statements::LoadedStatement;

// The hashes of statements, in order.
template <typename List>
std::vector<Id32> hashes(const List& list) {
  std::vector<Id32> out;
  for (const LoadedStatement& s : list) out.push_back(s.fields.hash);
  return out;
}

using Times = std::pair<int64_t, int64_t>;
Times times(const LoadedStatement& s) { return {s.created_at, s.updated_at}; }

class StatementReads : public StatementFixture {
 protected:
  std::vector<LoadedStatement> load(const Id32& forum) {
    auto loaded = statements::load_forum_statements(store_, rendered_.db(), forum, license());
    EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error());
    return loaded.ok() ? std::move(loaded).value() : std::vector<LoadedStatement>{};
  }
};

// A statement loads when its subject is an item the forum shows and is of the type it names, or
// when it is about a person. So 01, 02, 09 and 0b stay.
TEST_F(StatementReads, LoadOnlyWhatTheForumShows) {
  const Id32 forum = Id(0xf0), elsewhere = Id(0xf1);
  const Id32 p = post(forum);
  const Id32 c = comment(forum, p);
  const Id32 foreign = post(forum, {}, other_license());
  const Id32 on_dropped = comment(forum, Id(0x66));
  const Id32 other_forum_post = post(elsewhere);
  const Id32 person = Id(0x77);

  put_statement(0x01, 2, forum, "score", "forumPost", p, "\"score\":1,\"createdAt\":5");
  put_statement(0x02, 2, forum, "mark", "forumComment", c, "\"label\":\"spam\"");
  // 03 and 04 name the wrong type for a subject that is there. 05 is about a post under another
  // licence, 06 about a comment whose post does not exist, 07 about another forum's post, and 08
  // was itself made in that other forum.
  put_statement(0x03, 2, forum, "score", "forumPost", c, "\"score\":1");
  put_statement(0x04, 2, forum, "score", "forumComment", p, "\"score\":1");
  put_statement(0x05, 2, forum, "score", "forumPost", foreign, "\"score\":1");
  put_statement(0x06, 2, forum, "mark", "forumComment", on_dropped, "\"label\":\"spam\"");
  put_statement(0x07, 2, forum, "score", "forumPost", other_forum_post, "\"score\":1");
  put_statement(0x08, 2, elsewhere, "score", "forumPost", other_forum_post, "\"score\":1");
  put_statement(0x09, 2, forum, "mark", "identity", person,
                "\"label\":\"spam\",\"createdAt\":7,\"updatedAt\":9.75");
  // The type for people is "identity"; "person" is unknown and is not loaded, though the subject
  // is the same.
  put_statement(0x0a, 2, forum, "mark", "person", person, "\"label\":\"spam\"");
  put_statement(0x0b, 2, forum, "mark", "identity", person, "\"createdAt\":11,\"updatedAt\":\"late\"");
  // Rows the read passes over: a short hash, content that is no JSON
  // object, a subject that is no hash.
  const std::string f = "\"forum\":" + buf(forum);
  put_row("forumStatement", Bytes(31, 0x0c),
          "{" + f + ",\"kind\":\"mark\",\"subjectType\":\"identity\",\"subject\":" + buf(person) + "}");
  // The trailing comma passes SQLite's JSON functions, which read JSON5, so the row is found by
  // its forum and must be skipped when its content is parsed.
  put_row("forumStatement", Bytes(32, 0x0d), "{" + f + ",\"kind\":\"mark\",}");
  put_row("forumStatement", Bytes(32, 0x0e),
          "{" + f + ",\"kind\":\"mark\",\"subjectType\":\"identity\",\"subject\":{\"__buf\":\"0102\"}}");

  const auto loaded = load(forum);
  EXPECT_EQ(hashes(loaded), (std::vector<Id32>{Id(0x01), Id(0x02), Id(0x09), Id(0x0b)}));
  ASSERT_EQ(loaded.size(), 4u);
  // Times: createdAt alone, neither, a float updatedAt, one of another kind.
  EXPECT_EQ(times(loaded[0]), Times(5, 5));
  EXPECT_EQ(times(loaded[1]), Times(0, 0));
  // 9.75 is cut to 9. In the next row the text "late" is no number, so the update time falls back
  // to the creation time, 11, as it does when the field is missing.
  EXPECT_EQ(times(loaded[2]), Times(7, 9));
  EXPECT_EQ(times(loaded[3]), Times(11, 11));
  // The document keeps its byte strings.
  EXPECT_EQ(wire(*loaded[0].document.get("uid")), wire(B(user(2))));
  EXPECT_EQ(loaded[0].fields.score, 1);

  // A person is a subject in a forum that has no item at all.
  put_statement(0x20, 2, Id(0xf2), "mark", "identity", person, "\"label\":\"spam\"");
  EXPECT_EQ(hashes(load(Id(0xf2))), (std::vector<Id32>{Id(0x20)}));
  EXPECT_TRUE(load(Id(0xf3)).empty());
}

TEST_F(StatementReads, TheReadKeepsItsStatementPrepared) {
  load(Id(0xf0));
  // The cache is searched by the exact text, the line break and the 14 spaces of the second line
  // included. Laying out the query differently in the loader, even without changing its meaning,
  // makes this lookup miss.
  const std::string text = "SELECT hash, content FROM forumStatement\n" + std::string(14, ' ') +
                           "WHERE json_extract(content, '$.forum.__buf') = ?1";
  auto guard = rendered_.db()->mutex().lock();
  EXPECT_NE(rendered_.db()->statements().find(text), nullptr);
}

TEST_F(StatementReads, AFailedReadIsAnError) {
  rendered_.exec("DROP TABLE forumStatement");
  auto loaded = statements::load_forum_statements(store_, rendered_.db(), Id(0xf0), license());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "forumStatement: no such table: forumStatement");
  // With both tables gone the answer names forumComment: the forum's items are read before the
  // statements, as a subject is judged by them.
  rendered_.exec("DROP TABLE forumComment");
  loaded = statements::load_forum_statements(store_, rendered_.db(), Id(0xf0), license());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "forumComment: no such table: forumComment");
}

// A loaded statement of `author` about Id(`subject`) with its hash Id(`tag`).
LoadedStatement statement(uint8_t tag, uint8_t author, const std::string& kind, uint8_t subject,
                          std::optional<std::string> slot, int64_t updated, bool withdrawn = false) {
  LoadedStatement s;
  s.fields.hash = Id(tag);
  s.fields.uid = sorv_test::uid_of(author);
  s.fields.kind = kind;
  s.fields.subject = Id(subject);
  // slot is the part of the key that hangs on the kind: the fallacy of an annotation, the label of
  // a decision or mark, nothing for a score, where it is ignored. std::nullopt makes an annotation
  // or mark without a key.
  if (kind == "annotation") s.fields.fallacy = slot;
  else if (kind != "score") s.fields.label = slot;
  s.fields.withdrawn = withdrawn;
  s.updated_at = updated;
  return s;
}

// The key is author, kind, subject and label or fallacy. Per key the latest by updated_at is
// chosen first and is then left out if withdrawn; the other way round, an older statement would
// come back to life when its successor is withdrawn.
TEST(StandingStatements, TheLatestUnwithdrawnOnePerKeyStands) {
  struct Case {
    const char* name;
    std::vector<LoadedStatement> loaded;
    std::vector<uint8_t> standing;
  };
  // Expected lists are in output order: statements without a key first, as they were listed, then
  // the others by rising hash. In the last case 9 and 8 lead and 1 follows. In the tie the first
  // row, 5, stays though 4 has the smaller hash, so a later row needs a greater time to replace an
  // earlier one.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"the later of two scores",
       {statement(1, 1, "score", 9, "", 1), statement(2, 1, "score", 9, "", 2)}, {2}},
      {"the later of two scores, met first",
       {statement(1, 1, "score", 9, "", 2), statement(2, 1, "score", 9, "", 1)}, {1}},
      {"a tie keeps the first row", {statement(5, 1, "score", 9, "", 3), statement(4, 1, "score", 9, "", 3)}, {5}},
      {"a withdrawn latest hides the older",
       {statement(1, 1, "score", 9, "", 1), statement(2, 1, "score", 9, "", 2, true)}, {}},
      {"a withdrawn older one is passed by",
       {statement(1, 1, "score", 9, "", 1, true), statement(2, 1, "score", 9, "", 2)}, {2}},
      {"a decision and a mark with one label",
       {statement(2, 1, "mark", 9, "spam", 1), statement(1, 1, "decision", 9, "spam", 1)}, {1, 2}},
      {"two labels of one author",
       {statement(1, 1, "mark", 9, "spam", 2), statement(2, 1, "mark", 9, "abusive", 1)}, {1, 2}},
      {"two fallacies of one author",
       {statement(1, 1, "annotation", 9, "straw_man", 2), statement(2, 1, "annotation", 9, "ad_hominem", 1)}, {1, 2}},
      {"two authors, two subjects",
       {statement(3, 1, "score", 9, "", 1), statement(2, 2, "score", 9, "", 5), statement(1, 1, "score", 8, "", 1)},
       {1, 2, 3}},
      {"keyless ones first, in list order, unless withdrawn",
       {statement(1, 1, "score", 9, "", 1), statement(9, 1, "mark", 9, std::nullopt, 1),
        statement(7, 1, "mark", 9, std::nullopt, 1, true), statement(8, 1, "annotation", 9, std::nullopt, 1)},
       {9, 8, 1}},
  };
  for (const auto& c : cases) {
    std::vector<Id32> want;
    for (uint8_t t : c.standing) want.push_back(Id(t));
    EXPECT_EQ(hashes(statements::latest_statements(c.loaded)), want) << c.name;
  }
}

TEST(StatementEntries, StartWithTheHashAndCarryWithdrawnAsABoolean) {
  LoadedStatement s;
  s.fields.hash = Id(0x42);
  s.fields.uid = sorv_test::uid_of(2);
  // This document has no withdrawn, so false is added at the end. Its own hash field stays as a
  // second entry; a reader has to take the first.
  s.document = M({{"uid", B(sorv_test::uid_of(2))}, {"hash", T("inside")}, {"kind", T("mark")}});
  EXPECT_EQ(wire(statements::statement_entry(s)), wire(M({{"hash", BI(Id(0x42))},
                                                          {"uid", B(sorv_test::uid_of(2))},
                                                          {"hash", T("inside")},
                                                          {"kind", T("mark")},
                                                          {"withdrawn", Bool(false)}})));
  EXPECT_FALSE(statements::note_entry(s).has_value());

  // The text "yes" is not the boolean true and becomes false in its place. The document has no uid
  // now, so the one in the note entry must come from the fields.
  s.document = M({{"withdrawn", T("yes")}, {"note", T("why")}});
  s.fields.note = "why";
  EXPECT_EQ(wire(statements::statement_entry(s)),
            wire(M({{"hash", BI(Id(0x42))}, {"withdrawn", Bool(false)}, {"note", T("why")}})));
  EXPECT_EQ(wire(*statements::note_entry(s)), wire(M({{"uid", B(sorv_test::uid_of(2))}, {"note", T("why")}})));
}

// ---- forum.statements --------------------------------------------------------

class Summaries : public StatementReads {
 protected:
  // User 1 follows and is the core's own identity; 2 and 3 are contacts. Users other than 1 do not
  // follow the forum, which does not keep their statements from counting.
  void SetUp() override {
    StatementReads::SetUp();
    follow(1, forum_);
    p_ = post(forum_);
    identities({1}, {2, 3});
  }
  CborValue args(const std::vector<Id32>& subjects, uint8_t who = 1) const {
    CborValue::Array list;
    for (const Id32& s : subjects) list.push_back(BI(s));
    return A({M({{"uid", B(user(who))}, {"key", BI(forum_)}, {"subjects", CborValue::array(std::move(list))}})});
  }
  // The full summary of a subject nobody spoke about. It is compared through wire(), so the order
  // of the fields counts as well as their values.
  static CborValue zero(const Id32& subject) {
    return M({{"subject", BI(subject)}, {"scoreUp", I(0)}, {"scoreDown", I(0)}, {"myScore", I(0)},
              {"labels", A()}, {"fallacies", A()}, {"mine", A()}});
  }
  static CborValue note(uint8_t author, const std::string& text) {
    return M({{"uid", B(user(author))}, {"note", T(text)}});
  }
  static CborValue label(const std::string& name, int64_t count, bool mine, std::vector<uint8_t> contacts,
                         std::vector<CborValue> notes) {
    CborValue::Array by;
    for (uint8_t c : contacts) by.push_back(B(user(c)));
    return M({{"label", T(name)}, {"count", I(count)}, {"mine", Bool(mine)}, {"byContacts", CborValue::array(by)},
              {"notes", A(std::move(notes))}});
  }
  // The hashes of a summary's `mine` entries, each checked to start with
  // `hash` and to say it is not withdrawn.
  static std::vector<Id32> mine_of(const CborValue& summary) {
    std::vector<Id32> out;
    for (const CborValue& e : *summary.get("mine")->as_array()) {
      const CborValue::Map& m = *e.as_map();
      EXPECT_EQ(*m.front().first.as_text(), "hash");
      EXPECT_EQ(wire(*e.get("withdrawn")), wire(Bool(false)));
      out.push_back(*forums::id_of(&m.front().second));
    }
    return out;
  }
  // The scene: user 1 follows; 2 and 3 are contacts; 4, 5, 6 strangers.
  void speak() {
    const std::string sp = "\"createdAt\":1";
    // Votes: 1 and 2 up, 4 down. The 0 of user 5 is neither, and the withdrawn 1 of user 6 does
    // not stand, so the totals are 2 up and 1 down.
    put_statement(0x10, 1, forum_, "score", "forumPost", p_, "\"score\":1");
    put_statement(0x11, 2, forum_, "score", "forumPost", p_, "\"score\":1");
    put_statement(0x12, 4, forum_, "score", "forumPost", p_, "\"score\":-1");
    put_statement(0x13, 5, forum_, "score", "forumPost", p_, "\"score\":0");
    put_statement(0x14, 6, forum_, "score", "forumPost", p_, "\"score\":1,\"withdrawn\":true");
    // Decisions: spam by 1, 2 and 4, off_topic by 4, 5 and 6, abusive by 3, made_up by 5. One
    // author may hold several labels on one post, as 4 and 5 do. The sensitive one of user 1 is
    // withdrawn and must appear nowhere.
    put_statement(0x20, 1, forum_, "decision", "forumPost", p_, "\"label\":\"spam\",\"note\":\"mine\"");
    put_statement(0x21, 2, forum_, "decision", "forumPost", p_, "\"label\":\"spam\",\"note\":\"c2\"");
    put_statement(0x22, 4, forum_, "decision", "forumPost", p_, "\"label\":\"spam\"");
    put_statement(0x23, 3, forum_, "decision", "forumPost", p_, "\"label\":\"abusive\"");
    put_statement(0x24, 4, forum_, "decision", "forumPost", p_, "\"label\":\"off_topic\"");
    put_statement(0x25, 5, forum_, "decision", "forumPost", p_, "\"label\":\"off_topic\"");
    put_statement(0x26, 6, forum_, "decision", "forumPost", p_, "\"label\":\"off_topic\"");
    put_statement(0x27, 5, forum_, "decision", "forumPost", p_, "\"label\":\"made_up\"");
    put_statement(0x28, 1, forum_, "decision", "forumPost", p_, "\"label\":\"sensitive\",\"withdrawn\":true");
    put_statement(0x29, 2, forum_, "mark", "forumPost", p_, "\"label\":\"worth_reading\"");
    put_statement(0x2a, 1, forum_, "mark", "forumPost", p_, "\"label\":\"worth_reading\"");
    put_statement(0x30, 4, forum_, "annotation", "forumPost", p_, "\"fallacy\":\"straw_man\",\"note\":\"see\"");
    put_statement(0x31, 1, forum_, "annotation", "forumPost", p_, "\"fallacy\":\"ad_hominem\"");
    put_statement(0x32, 6, forum_, "annotation", "forumPost", p_, "\"fallacy\":\"our_own\"");
    put_statement(0x40, 1, forum_, "mark", "identity", person_, "\"label\":\"spam\"");
  }

  const Id32 forum_ = Id(0xf0);
  const Id32 person_ = Id(0x77);
  Id32 p_;
};

TEST_F(Summaries, CountStandingStatementsPerSubject) {
  speak();
  // p_ is asked for twice, with a hash in between that nothing is stored under. That one is
  // answered with zeros, not refused as forum.react would do.
  const Answered a = ask("forum.statements", args({p_, Id(0x55), p_, person_}));
  ASSERT_TRUE(a.ok()) << a.describe();
  const CborValue::Array& list = *a.value->as_array();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(wire(list[0]), wire(list[2])) << "a subject asked twice is answered twice";
  EXPECT_EQ(wire(list[1]), wire(zero(Id(0x55))));

  const CborValue& s = list[0];
  EXPECT_EQ(wire(*s.get("subject")), wire(BI(p_)));
  EXPECT_EQ(wire(*s.get("scoreUp")), wire(I(2)));
  EXPECT_EQ(wire(*s.get("scoreDown")), wire(I(1)));
  EXPECT_EQ(wire(*s.get("myScore")), wire(I(1)));
  // Sorted by count, the highest first, then by name: off_topic before spam at 3, abusive before
  // made_up at 1. byContacts leaves out strangers and the reader, whom `mine` stands for: of 1, 2
  // and 4 for spam it has 2.
  EXPECT_EQ(wire(*s.get("labels")), wire(A({label("off_topic", 3, false, {}, {}),
                                            label("spam", 3, true, {2}, {note(1, "mine"), note(2, "c2")}),
                                            label("abusive", 1, false, {3}, {}),
                                            label("made_up", 1, false, {}, {})})));
  // Each fallacy has one author here, and they come in order of name. Unlike byContacts, `by`
  // names strangers and the reader as well.
  EXPECT_EQ(wire(*s.get("fallacies")),
            wire(A({M({{"fallacy", T("ad_hominem")}, {"by", A({B(user(1))})}, {"notes", A()}}),
                    M({{"fallacy", T("our_own")}, {"by", A({B(user(6))})}, {"notes", A()}}),
                    M({{"fallacy", T("straw_man")}, {"by", A({B(user(4))})}, {"notes", A({note(4, "see")})}})})));
  // The reader's own standing statements of any kind, marks too, by rising hash. The withdrawn 28
  // is missing, and 40 is about the person and so belongs to list[3].
  EXPECT_EQ(mine_of(s), (std::vector<Id32>{Id(0x10), Id(0x20), Id(0x2a), Id(0x31)}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : *s.as_map()) keys.push_back(*k.as_text());
  EXPECT_EQ(keys, (std::vector<std::string>{"subject", "scoreUp", "scoreDown", "myScore", "labels", "fallacies",
                                            "mine"}));

  // A person is summarised like a post.
  EXPECT_EQ(mine_of(list[3]), (std::vector<Id32>{Id(0x40)}));
  EXPECT_EQ(wire(*list[3].get("labels")), wire(A())) << "marks count in no label";
  // One lookup of the contacts serves all four subjects.
  EXPECT_EQ(core_.calls("identity.list"), 1);
}

// myScore gives back the stored number as it is, while the totals count +1 and -1 alone: the 2 on
// r shows as myScore 2 with scoreUp 0.
TEST_F(Summaries, OwnScoresOutsideTheVoteCountNowhere) {
  const Id32 q = post(forum_), r = post(forum_);
  put_statement(0x10, 1, forum_, "score", "forumPost", q, "\"score\":0");
  put_statement(0x11, 1, forum_, "score", "forumPost", r, "\"score\":2");
  // The same key twice for user 2: -1 at time 5 beats 1 at time 4, though the latter was put
  // later. If both counted, scoreUp would be 1.
  put_statement(0x12, 2, forum_, "score", "forumPost", r, "\"score\":-1,\"updatedAt\":5");
  put_statement(0x13, 2, forum_, "score", "forumPost", r, "\"score\":1,\"updatedAt\":4");
  const Answered a = ask("forum.statements", args({q, r}));
  ASSERT_TRUE(a.ok()) << a.describe();
  const CborValue::Array& list = *a.value->as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(wire(*list[0].get("myScore")), wire(I(0)));
  EXPECT_EQ(wire(*list[0].get("scoreUp")), wire(I(0)));
  EXPECT_EQ(wire(*list[0].get("scoreDown")), wire(I(0)));
  EXPECT_EQ(wire(*list[1].get("myScore")), wire(I(2)));
  EXPECT_EQ(wire(*list[1].get("scoreUp")), wire(I(0)));
  EXPECT_EQ(wire(*list[1].get("scoreDown")), wire(I(1))) << "only the later of the contact's two scores";
}

TEST_F(Summaries, NoFollowNoContactsNoSubjects) {
  speak();
  // A reader who follows no forum of the key: zeros, and the core is not asked.
  Answered a = ask("forum.statements", args({p_, p_}, 7));
  ASSERT_TRUE(a.ok()) << a.describe();
  EXPECT_EQ(wire(*a.value), wire(A({zero(p_), zero(p_)})));
  EXPECT_EQ(core_.calls("identity.list"), 0);

  // A failed contact lookup only empties byContacts.
  core_.fail("identity.list", 500, "down");
  a = ask("forum.statements", args({p_}));
  ASSERT_TRUE(a.ok()) << a.describe();
  // The labels are still there; the lookup's error is not passed on, since it feeds byContacts
  // alone. forum.react, which needs the contacts for a share, answers such a failure with a 500.
  for (const CborValue& l : *a.value->as_array()->front().get("labels")->as_array())
    EXPECT_EQ(wire(*l.get("byContacts")), wire(A())) << l.debug();
  EXPECT_EQ(wire(*a.value->as_array()->front().get("scoreUp")), wire(I(2)));
  services_->app = nullptr;
  EXPECT_TRUE(ask("forum.statements", args({p_})).ok());

  // No subjects: nothing to answer, but the load still runs.
  a = ask("forum.statements", args({}));
  ASSERT_TRUE(a.ok()) << a.describe();
  EXPECT_EQ(wire(*a.value), wire(A()));
  // Shows that an empty list of subjects is no shortcut: without the table the request fails
  // although there is nothing to sum up.
  rendered_.exec("DROP TABLE forumStatement");
  a = ask("forum.statements", args({}));
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.message, "forumStatement: no such table: forumStatement");
}

TEST_F(Summaries, RefuseMalformedArguments) {
  const std::string expected = "expected {uid, key: 32 bytes, subjects: [hash]}";
  const std::string hashes = "subjects: 32-byte hashes";
  // Built from a vector of pairs, so a case can hold the same name twice. With a text key before
  // the good one the request is refused: the first entry of a name is the one read.
  const auto with = [&](std::vector<std::pair<std::string, CborValue>> m) { return A({M(std::move(m))}); };
  struct Case {
    const char* name;
    CborValue args;
    std::string message;
  };
  // Two messages: a wrong shape gets the first; once uid, key and an array are there, an entry
  // that is no 32-byte string gets the second, even behind a good one.
  const Case cases[] = {
      {"a bare map", M({{"uid", B(user(1))}, {"key", BI(forum_)}, {"subjects", A()}}), expected},
      {"no arguments", A(), expected},
      {"a text uid", with({{"uid", T("me")}, {"key", BI(forum_)}, {"subjects", A()}}), expected},
      {"a 31-byte key", with({{"uid", B(user(1))}, {"key", B(31, 1)}, {"subjects", A()}}), expected},
      {"a text key before a good one",
       with({{"uid", B(user(1))}, {"key", T("k")}, {"key", BI(forum_)}, {"subjects", A()}}), expected},
      {"no subjects", with({{"uid", B(user(1))}, {"key", BI(forum_)}}), expected},
      {"one subject, not in an array", with({{"uid", B(user(1))}, {"key", BI(forum_)}, {"subjects", BI(p_)}}),
       expected},
      {"a 31-byte subject",
       with({{"uid", B(user(1))}, {"key", BI(forum_)}, {"subjects", A({BI(p_), B(31, 1)})}}), hashes},
      {"a text subject", with({{"uid", B(user(1))}, {"key", BI(forum_)}, {"subjects", A({T("x")})}}), hashes},
  };
  for (const auto& c : cases) {
    const Answered a = ask("forum.statements", c.args);
    EXPECT_EQ(a.code, 400) << c.name << ": " << a.describe();
    EXPECT_EQ(a.message, c.message) << c.name;
  }
}

// ---- forum.notes -------------------------------------------------------------

class Notes : public Summaries {
 protected:
  CborValue notes_args(uint8_t who, const Id32& subject) const {
    return A({M({{"uid", B(user(who))}, {"key", BI(forum_)}, {"subject", BI(subject)}})});
  }
};

TEST_F(Notes, ListTheCallersStandingMarksAboutAPersonNewestFirst) {
  const Id32 x = person_, y = Id(0x78);
  // 01 and 05 share the key spam. 01 stands because its updatedAt of 10 is later than 5; the
  // createdAt of 40 in 05 does not count against that.
  put_statement(0x01, 1, forum_, "mark", "identity", x, "\"label\":\"spam\",\"createdAt\":10,\"updatedAt\":10");
  // Marks with a note and no label have no key, so both stand and neither replaces the other. 03
  // is put before 02 but answered after it: at equal times the smaller hash comes first.
  put_statement(0x03, 1, forum_, "mark", "identity", x, "\"note\":\"b\",\"createdAt\":30");
  put_statement(0x02, 1, forum_, "mark", "identity", x, "\"note\":\"a\",\"createdAt\":30");
  put_statement(0x04, 1, forum_, "mark", "identity", x, "\"label\":\"abusive\",\"withdrawn\":true");
  put_statement(0x05, 1, forum_, "mark", "identity", x, "\"label\":\"spam\",\"createdAt\":40,\"updatedAt\":5");
  put_statement(0x06, 1, forum_, "decision", "identity", x, "\"label\":\"spam\"");
  put_statement(0x07, 2, forum_, "mark", "identity", x, "\"label\":\"spam\"");
  put_statement(0x08, 1, forum_, "mark", "identity", y, "\"label\":\"spam\"");
  put_statement(0x09, 1, forum_, "mark", "forumPost", p_, "\"label\":\"spam\"");
  put_statement(0x0a, 1, forum_, "mark", "identity", x, "\"note\":\"gone\",\"withdrawn\":true");
  // 0b is not withdrawn, but 0c with the same label is later and is, so the pair gives nothing.
  put_statement(0x0b, 1, forum_, "mark", "identity", x, "\"label\":\"sensitive\",\"updatedAt\":1");
  put_statement(0x0c, 1, forum_, "mark", "identity", x, "\"label\":\"sensitive\",\"updatedAt\":2,\"withdrawn\":true");

  const Answered a = ask("forum.notes", notes_args(1, x));
  ASSERT_TRUE(a.ok()) << a.describe();
  ASSERT_EQ(a.value->as_array()->size(), 3u) << a.describe();
  std::vector<Id32> got;
  for (const CborValue& e : *a.value->as_array()) {
    EXPECT_EQ(*e.as_map()->front().first.as_text(), "hash");
    EXPECT_EQ(wire(*e.get("withdrawn")), wire(Bool(false)));
    got.push_back(*forums::id_of(&e.as_map()->front().second));
  }
  EXPECT_EQ(got, (std::vector<Id32>{Id(0x02), Id(0x03), Id(0x01)}));
  EXPECT_EQ(wire(*a.value->as_array()->front().get("note")), wire(T("a")));

  // Someone who follows nothing of the key hears nothing.
  const Answered none = ask("forum.notes", notes_args(2, x));
  ASSERT_TRUE(none.ok()) << none.describe();
  EXPECT_EQ(wire(*none.value), wire(A()));

  rendered_.exec("DROP TABLE forumStatement");
  const Answered failed = ask("forum.notes", notes_args(1, x));
  EXPECT_EQ(failed.code, 500);
  EXPECT_EQ(failed.message, "forumStatement: no such table: forumStatement");
}

TEST_F(Notes, RefuseMalformedArguments) {
  const std::string expected = "expected {uid, key: 32 bytes, subject: 32 bytes}";
  // Each entry differs from a good request in one point: no array around it, no uid, a key of 31
  // bytes, a subject of 33, no subject.
  const CborValue cases[] = {
      M({{"uid", B(user(1))}, {"key", BI(forum_)}, {"subject", BI(person_)}}),
      A({M({{"key", BI(forum_)}, {"subject", BI(person_)}})}),
      A({M({{"uid", B(user(1))}, {"key", B(31, 1)}, {"subject", BI(person_)}})}),
      A({M({{"uid", B(user(1))}, {"key", BI(forum_)}, {"subject", B(33, 1)}})}),
      A({M({{"uid", B(user(1))}, {"key", BI(forum_)}})}),
  };
  for (const auto& args : cases) {
    const Answered a = ask("forum.notes", args);
    EXPECT_EQ(a.code, 400) << args.debug();
    EXPECT_EQ(a.message, expected) << args.debug();
  }
}

}  // namespace
}  // namespace forums::testing
