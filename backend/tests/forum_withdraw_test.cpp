// Withdrawing forum posts, comments and statements over a real store: the
// edit and its signal, the checks in their order, and a repeated call that
// changes nothing.
#include <gtest/gtest.h>

#include "cards/schema.hpp"
#include "forum_support.hpp"
#include "forums/withdraw.hpp"

namespace forums::testing {
namespace {

// Drives forum.withdraw through call() and then looks at three traces: the answer, the number of
// append_log calls counted by counted_, and the signals collected since they were last taken.
class Withdraw : public ForumMethods {
 protected:
  void SetUp() override {
    ForumMethods::SetUp();
    // Cards are registered only so that a test can store a real document of a type that may not be
    // withdrawn.
    ASSERT_TRUE(store_.register_schema(cards::card_schema(), {}).ok());
    register_methods(server_, deps(), {"forum.withdraw"});
  }
  // The method expects an array with a single map in it; the bare map is one of the refused cases.
  static CborValue args(uint8_t u, const Id32& hash) { return A({M({{"uid", B(user(u))}, {"hash", BI(hash)}})}); }
  // Returns the stored value as it is, so that a false or a 1 can be told from true. A missing
  // document also gives nullopt, but is recorded as a failure as well.
  std::optional<CborValue> withdrawn_of(const Id32& hash) {
    auto doc = store_.get(hash);
    EXPECT_TRUE(doc.ok() && *doc);
    if (!doc.ok() || !*doc || !(*doc)->get("withdrawn")) return std::nullopt;
    return *(*doc)->get("withdrawn");
  }
  Id32 statement(const Id32& subject, uint8_t author = 1) {
    return must(create("forumStatement", author,
                       {{"forum", BI(forum_)},
                        {"kind", T("score")},
                        {"subjectType", T("forumPost")},
                        {"subject", BI(subject)},
                        {"score", I(1)}},
                       public_share()));
  }

  const Id32 forum_ = Id(0xf0);
};

TEST_F(Withdraw, SetsTheFlagOnceByASignedEdit) {
  const Id32 p = post(forum_);
  const Id32 c = comment(forum_, p);
  const Id32 s = statement(p);
  // A flag that is present but false must still lead to an edit; its presence alone does not mean
  // withdrawn.
  const Id32 unflagged = post(forum_, {{"withdrawn", Bool(false)}});
  // A document written before its type declared the flag may hold another
  // kind of value there.
  store::Store older(counted_);
  // The second store works on the same backend, so the document it writes is visible to the method
  // through store_.
  older.with_signer(signer_);
  auto decl = forum_post_schema();
  // With the field undeclared, this store has no type to hold the value against, and a withdrawn
  // of 1 can be stored.
  decl.fields.erase("withdrawn");
  ASSERT_TRUE(older.register_schema(decl, {}).ok());
  // The write map comes from the full declaration, not from the shortened one, so it lets the
  // author change withdrawn.
  auto numbered = older.create("forumPost",
                               D({{"uid", B(user(1))},
                                  {"forum", BI(forum_)},
                                  {"license", BI(license())},
                                  {"title", T("old")},
                                  {"withdrawn", I(1)},
                                  {"share", public_share()},
                                  {"write", store::write_rules_to_value(forum_post_schema())}}),
                               user(1));
  ASSERT_TRUE(numbered.ok()) << numbered.error().text();
  // Discards the signals of the setup, so the loop sees only those of the withdrawals.
  take_signals();

  struct Case {
    const char* name;
    Id32 hash;
  };
  for (const Case& c_ : {Case{"a post", p}, Case{"a comment", c}, Case{"a statement", s},
                         Case{"withdrawn false", unflagged}, Case{"withdrawn 1", *numbered}}) {
    // Counted anew for each document: the first call must append exactly one entry, and the
    // repeated call must leave the count there.
    const int logged = counted_->calls("append_log");
    EXPECT_EQ(wire(data(call("forum.withdraw", args(1, c_.hash)))), wire(M())) << c_.name;
    EXPECT_EQ(counted_->calls("append_log"), logged + 1) << c_.name;
    // Taking the signals also empties the list, so the check after the repeated call sees only
    // what that call sent.
    EXPECT_EQ(take_signals(), std::vector<std::string>{kPeerNotify}) << c_.name;
    const auto flag = withdrawn_of(c_.hash);
    EXPECT_EQ(flag ? wire(*flag) : "", wire(Bool(true))) << c_.name;

    // Again: nothing to do, nothing written, nothing said.
    EXPECT_EQ(wire(data(call("forum.withdraw", args(1, c_.hash)))), wire(M())) << c_.name;
    EXPECT_EQ(counted_->calls("append_log"), logged + 1) << c_.name;
    EXPECT_TRUE(take_signals().empty()) << c_.name;
  }
}

TEST_F(Withdraw, ChecksRunInTheirOrder) {
  const std::string expected = "expected {uid, hash: 32 bytes}";
  const std::string not_forum = "not a forum post, comment or statement";
  const Id32 p = post(forum_);
  const Id32 followed = follow(1, forum_);
  // A well-formed card by the calling identity, so that nothing but its type can be the reason for
  // the refusal.
  const Id32 card = must(create("card", 1,
                                {{"ref", BI(forum_)}, {"refType", T("forum")}, {"title", T("t")},
                                 {"standard", T("card@1")}},
                                public_share()));
  struct Case {
    const char* name;
    CborValue args;
    std::string answer;
  };
  // The follow and the card are sent by their own author, which leaves their type as the only
  // fault. Where the hash is given twice, a bad one comes before a valid one, and the call must be
  // refused instead of going on with the second. The last row's uid is the author's with one byte
  // added, so the comparison must cover the whole length and not just the shared start.
  const Case cases[] = {
      {"a bare map", M({{"uid", B(user(1))}, {"hash", BI(p)}}), refusal(400, expected)},
      {"a 31-byte hash before a valid one", A({M({{"uid", B(user(1))}, {"hash", B(31, 1)}, {"hash", BI(p)}})}),
       refusal(400, expected)},
      {"a 33-byte hash before a valid one", A({M({{"uid", B(user(1))}, {"hash", B(33, 1)}, {"hash", BI(p)}})}),
       refusal(400, expected)},
      {"no uid", A({M({{"hash", BI(p)}})}), refusal(400, expected)},
      {"no document", args(2, Id(0x99)), refusal(404, "not found")},
      {"a follow, by its author", args(1, followed), refusal(400, not_forum)},
      {"a card, by its author", args(1, card), refusal(400, not_forum)},
      {"another identity", args(2, p), refusal(403, "only the author may withdraw")},
      {"a longer uid that starts with the author's",
       A({M({{"uid", B([] {
                auto u = user(1);
                u.push_back(1);
                return u;
              }())},
             {"hash", BI(p)}})}),
       refusal(403, "only the author may withdraw")},
  };
  take_signals();
  // Taken after the setup, so that the count and the signals below speak for the refused calls
  // alone; none of them may write or notify.
  const int logged = counted_->calls("append_log");
  for (const auto& c : cases) EXPECT_EQ(wire(call("forum.withdraw", c.args)), c.answer) << c.name;
  EXPECT_EQ(counted_->calls("append_log"), logged);
  EXPECT_TRUE(take_signals().empty());
  EXPECT_FALSE(withdrawn_of(p));
}

TEST_F(Withdraw, StoreFailuresAreAnswered) {
  const Id32 p = post(forum_);
  take_signals();
  struct Case {
    const char* op;
    const char* prefix;
  };
  // The prefix tells which stage failed: reading the document gives "lookup: ", writing the edit
  // gives "withdraw: ". The second is reached only if the read works again by then.
  for (const Case& c : {Case{"get_document", "lookup: "}, Case{"append_log", "withdraw: "}}) {
    counted_->fail(c.op);
    const auto frame = call("forum.withdraw", args(1, p));
    // ASSERT, because the following lines read the message and the code out of the error frame.
    ASSERT_TRUE(frame.get("err")) << frame.debug();
    EXPECT_EQ(frame.get("data")->get("msg")->as_text()->rfind(c.prefix, 0), 0u) << frame.debug();
    EXPECT_EQ(wire(*frame.get("data")->get("code")), wire(I(500))) << c.op;
  }
  // Done before reading back, since withdrawn_of needs the store to answer.
  counted_->fail("");
  EXPECT_FALSE(withdrawn_of(p));
  // A withdrawal that was not stored must not be announced to peers either.
  EXPECT_TRUE(take_signals().empty());
}

}  // namespace
}  // namespace forums::testing
