// The follow methods of the page's server over a real store and
// rendered.db: what `forum.follow` stores and signals, what
// `forum.unfollow` deletes, and what `forum.list` counts.
#include <gtest/gtest.h>

#include <algorithm>

#include "forum_support.hpp"
#include "forums/methods.hpp"
#include "sorv-testing/capture_stderr.hpp"

namespace forums::testing {
namespace {

// Registers the three follow methods on a test server and drives them as a client would, by
// operation name and encoded arguments. Each test then compares the encoded answer and looks at
// what the call left behind: the documents in the store, the batches handed to the renderer and
// the queued signals. Reading the signals empties the queue, so an expected list covers just the
// calls since the last read. The helpers build arguments and keys from the same user numbers and
// licence, which is what lets a stored row be matched to a call.
class FollowMethods : public ForumMethods {
 protected:
  // The server and the dependencies belong to the base fixture, so its SetUp has to run before
  // methods are registered on them.
  void SetUp() override {
    ForumMethods::SetUp();
    register_methods(server_, deps(), {"forum.follow", "forum.unfollow", "forum.list"});
  }

  // The nested filter requires both the type and the user. A failed query is recorded with EXPECT
  // and yields an empty list, because ASSERT cannot be used in a function that returns a value.
  std::vector<std::pair<Id32, store::Document>> follows_of(uint8_t u) {
    auto rows = store_.query(store::Filter::eq(store::Filter::eq({}, "_type", T("forumFollow")), "uid", B(user(u))));
    EXPECT_TRUE(rows.ok());
    std::vector<std::pair<Id32, store::Document>> out;
    if (rows.ok())
      for (auto& [h, stored] : *rows) out.emplace_back(h, stored.doc);
    return out;
  }
  static CborValue follow_args(uint8_t u, const std::string& title, const std::string& description = "") {
    return A({M({{"uid", B(user(u))}, {"title", T(title)}, {"description", T(description)}, {"license", BI(license())}})});
  }
  // The result is dereferenced at once, so callers must pass texts within the limits that
  // forum_key checks.
  static Id32 key_of(const std::string& title, const std::string& description = "") {
    return forum_key(title, description, license())->key;
  }
};

// Signals are compared in their encoded form, so the expected trigger is encoded too.
std::string trigger(uint8_t u) { return wire(A({T("forum.trigger_sync"), B(sorv_test::uid_of(u))})); }

TEST_F(FollowMethods, FollowStoresTheTrimmedForumOnce) {
  const Id32 key = key_of("Test", "About");
  EXPECT_EQ(wire(data(call("forum.follow", follow_args(1, "  Test\u3000", " About ")))), wire(M({{"key", BI(key)}})));
  // The vectors are compared element by element, so the notice must come before the sync trigger.
  EXPECT_EQ(take_signals(), (std::vector<std::string>{kPeerNotify, trigger(1)}));

  auto stored = follows_of(1);
  // ASSERT stops the test here, since the checks below index the first element.
  ASSERT_EQ(stored.size(), 1u);
  // The store keeps documents sorted; its rendering shows the order written.
  std::vector<std::string> names;
  {
    // The batches are read under the renderer's mutex, and the inner block releases it before the
    // test calls the server again.
    std::lock_guard lk(render_.mu);
    for (const auto& batch : render_.batches)
      for (const auto& row : batch)
        if (const auto* up = row.as_upsert(); up && up->table == "forumFollow")
          for (const auto& [k, v] : up->doc.entries())
            if (const std::string* t = k.as_text()) names.push_back(*t);
  }
  // What the store adds (luid, times) comes after the content.
  names.resize(std::min<size_t>(names.size(), 8));
  // The cut above takes the smaller of the two sizes, because resizing a shorter list to 8 would
  // pad it with empty names.
  EXPECT_EQ(names, (std::vector<std::string>{"uid", "forum", "title", "description", "license", "followedAt",
                                             "share", "write"}));
  EXPECT_EQ(wire(*stored[0].second.get("forum")), wire(BI(key)));
  EXPECT_EQ(wire(*stored[0].second.get("title")), wire(T("Test")));
  EXPECT_EQ(wire(*stored[0].second.get("description")), wire(T("About")));
  EXPECT_EQ(wire(*stored[0].second.get("share")), wire(M({{"self", Bool(true)}})));
  // The expected rules are derived from the schema, so this check follows a change of the schema
  // instead of repeating its rules.
  EXPECT_EQ(wire(*stored[0].second.get("write")), wire(store::write_rules_to_value(forum_follow_schema())));
  EXPECT_TRUE(stored[0].second.get("followedAt")->is_integer());

  // The same forum again: nothing written, no notice, the sync trigger all the same.
  EXPECT_EQ(wire(data(call("forum.follow", follow_args(1, "Test", "About")))), wire(M({{"key", BI(key)}})));
  // The notice of the first call was already taken above, so a second notice would show up here.
  EXPECT_EQ(take_signals(), (std::vector<std::string>{trigger(1)}));
  EXPECT_EQ(follows_of(1).size(), 1u);

  // Another user reaches the same key.
  EXPECT_EQ(wire(data(call("forum.follow", follow_args(2, "Test", "About")))), wire(M({{"key", BI(key)}})));
}

TEST_F(FollowMethods, FollowRefusesMalformedArguments) {
  const std::string expected = "expected {uid, title, description, license: 32 bytes}";
  struct Case {
    const char* name;
    CborValue args;
    std::string answer;
  };
  // Arguments that are valid except for the licence under test, so a refusal can come from nothing
  // else.
  const auto with = [](CborValue license) {
    return A({M({{"uid", B(user(1))}, {"title", T("Test")}, {"license", std::move(license)}})});
  };
  // Where a key appears twice, the first one counts: the valid licence behind the text one does
  // not rescue the call. A missing title passes the shape check and is refused later as an empty
  // text, hence its different message. The last description is one character over the limit of
  // 1000.
  const Case cases[] = {
      {"a 31-byte licence", with(B(31, 1)), refusal(400, expected)},
      {"a text licence", with(T(store::to_hex(base::ByteView(license())))), refusal(400, expected)},
      {"a bare map", M({{"uid", B(user(1))}, {"title", T("Test")}, {"license", BI(license())}}),
       refusal(400, expected)},
      {"a text licence before a valid one",
       A({M({{"uid", B(user(1))}, {"title", T("Test")}, {"license", T("x")}, {"license", BI(license())}})}),
       refusal(400, expected)},
      {"no uid", A({M({{"title", T("Test")}, {"license", BI(license())}})}), refusal(400, expected)},
      {"no title", A({M({{"uid", B(user(1))}, {"license", BI(license())}})}), refusal(400, "forum title is empty")},
      {"a long description", follow_args(1, "Test", std::string(1001, 'd')),
       refusal(400, "forum description is longer than 1000 characters")},
  };
  for (const auto& c : cases) EXPECT_EQ(wire(call("forum.follow", c.args)), c.answer) << c.name;
  EXPECT_TRUE(follows_of(1).empty());
  EXPECT_TRUE(take_signals().empty());
}

TEST_F(FollowMethods, AFailingCreateIsAnswered) {
  // Makes the named store call fail, so the arguments are accepted and the error arises while
  // writing.
  counted_->fail("put_document");
  const auto frame = call("forum.follow", follow_args(1, "Test"));
  ASSERT_TRUE(frame.get("err")) << frame.debug();
  const std::string* msg = frame.get("data")->get("msg")->as_text();
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // and leaves the store's own wording open.
  EXPECT_EQ(msg->rfind("forumFollow add: ", 0), 0u) << *msg;
  EXPECT_EQ(wire(*frame.get("data")->get("code")), wire(I(500)));
  EXPECT_TRUE(take_signals().empty());
}

TEST_F(FollowMethods, UnfollowDeletesEveryFollowOfTheKey) {
  const Id32 key = key_of("Test");
  // The duplicates are written by the fixture's helper, because forum.follow would store the same
  // forum only once. Different times keep the two documents distinct.
  follow(1, key, {{"followedAt", I(2)}});
  follow(1, key, {{"followedAt", I(1)}});
  const Id32 kept = follow(1, key_of("Other"));
  const auto unfollow = A({M({{"uid", B(user(1))}, {"key", BI(key)}})});
  EXPECT_EQ(wire(data(call("forum.unfollow", unfollow))), wire(M()));
  // Two documents are deleted, yet a single notice is sent.
  EXPECT_EQ(take_signals(), (std::vector<std::string>{kPeerNotify}));
  auto left = follows_of(1);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].first, kept);

  // With nothing left to delete, the call still succeeds but stays silent.
  EXPECT_EQ(wire(data(call("forum.unfollow", unfollow))), wire(M()));
  EXPECT_TRUE(take_signals().empty());
  EXPECT_EQ(wire(call("forum.unfollow", A({M({{"uid", B(user(1))}, {"key", B(31, 0)}})}))),
            refusal(400, "expected {uid, key: 32 bytes}"));
}

TEST_F(FollowMethods, ListShowsEachForumOnceWithItsActivity) {
  const Id32 quiet = key_of("Quiet"), busy = key_of("Busy");
  // The later follow is written first. The list must still show the title, description and time of
  // the earliest one, at 20.
  follow(1, busy, {{"title", T("Busy later")}, {"followedAt", I(50)}});
  follow(1, busy, {{"title", T("Busy")}, {"description", T("d")}, {"followedAt", I(20)}});
  follow(1, quiet, {{"followedAt", I(10)}});
  // Activity is `updatedAt`, else `createdAt`; comments count for activity, not as posts.
  const std::string links = "\"forum\":{\"__buf\":\"" + store::to_hex(base::ByteView(busy)) +
                            "\"},\"license\":{\"__buf\":\"" + store::to_hex(base::ByteView(license())) + "\"}";
  put_row("forumPost", Bytes(32, 0xb1), "{" + links + ",\"title\":\"t\",\"createdAt\":700}");
  put_row("forumPost", Bytes(32, 0xb2),
          "{" + links + ",\"title\":\"t\",\"withdrawn\":true,\"createdAt\":100,\"updatedAt\":120}");
  put_row("forumComment", Bytes(32, 0xb3),
          "{" + links + ",\"post\":{\"__buf\":\"" + store::to_hex(Bytes(32, 0xb1)) +
              "\"},\"body\":\"c\",\"createdAt\":900,\"updatedAt\":650}");
  // The posts give 700 and 120. The comment gives 650, because its update time wins over its
  // creation time of 900, so the maximum is 700.
  const int64_t last = 700;

  const auto list = data(call("forum.list", A({M({{"uid", B(user(1))}})})));
  const auto entry = [](const Id32& key, const std::string& title, const std::string& description, int64_t at,
                        int64_t posts, int64_t activity) {
    return M({{"key", BI(key)},
              {"title", T(title)},
              {"description", T(description)},
              {"license", BI(license())},
              {"followedAt", I(at)},
              {"posts", I(posts)},
              {"lastActivity", I(activity)}});
  };
  // Forums come by follow time, 10 before 20, although the busy one was written first. The
  // withdrawn post is included in the count of 2, and a forum without rows reports 0 for both
  // numbers.
  EXPECT_EQ(wire(list), wire(A({entry(quiet, "Forum", "", 10, 0, 0), entry(busy, "Busy", "d", 20, 2, last)})));
  EXPECT_EQ(wire(data(call("forum.list", A({M({{"uid", B(user(3))}})})))), wire(A()));
  EXPECT_EQ(wire(call("forum.list", A({M({{"uid", T("me")}})}))), refusal(400, "expected {uid}"));
}

TEST_F(FollowMethods, ListFailsWhenOneForumCannotBeRead) {
  follow(1, key_of("A"));
  // The follows live in the store and stay readable; only the count of posts fails, and that fails
  // the whole list instead of dropping one entry.
  rendered_.exec("DROP TABLE forumPost");
  EXPECT_EQ(wire(call("forum.list", A({M({{"uid", B(user(1))}})}))),
            refusal(500, "forumPost: no such table: forumPost"));
}

TEST_F(FollowMethods, AStoreFailureWhileReadingFollowsReadsAsNone) {
  follow(1, key_of("Test"));
  counted_->fail("query");
  sorv_test::CaptureStderr err;
  // The failed read is answered as an empty list, not as an error; the only trace is a line on
  // stderr.
  EXPECT_EQ(wire(data(call("forum.list", A({M({{"uid", B(user(1))}})})))), wire(A()));
  EXPECT_EQ(wire(data(call("forum.unfollow", A({M({{"uid", B(user(1))}, {"key", BI(key_of("Test"))}})})))),
            wire(M()));
  EXPECT_TRUE(take_signals().empty());
  for (const auto& line : err.lines()) EXPECT_EQ(line.rfind("[forums] follows: ", 0), 0u) << line;
  // One line for each of the two calls, so the failure set above lasts beyond the first query.
  EXPECT_EQ(err.lines().size(), 2u);
}

}  // namespace
}  // namespace forums::testing
