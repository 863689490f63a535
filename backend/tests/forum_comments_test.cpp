// The comments under a forum post over a real store and rendered.db: the
// order and selection of `forum.comments`, and the checks of
// `forum.comment` in their order with what it stores and signals.
#include <gtest/gtest.h>

#include "forum_support.hpp"
#include "forums/comments.hpp"
#include "forums/reads.hpp"

namespace forums::testing {
namespace forum_comments_test {
namespace {

// The form in which bytes appear in a rendered row's JSON: the two bytes 0x01 0x20 become
// {"__buf":"0120"}.
std::string buf(base::ByteView b) { return "{\"__buf\":\"" + store::to_hex(b) + "\"}"; }
// Copies without checking the length, so callers must pass exactly 32 bytes.
Id32 id32(const Bytes& b) {
  Id32 id;
  std::copy(b.begin(), b.end(), id.begin());
  return id;
}

class CommentMethods : public ForumMethods {
 protected:
  // User 1 follows the forum in every test here. User 2 is left out on purpose and serves as the
  // non-follower.
  void SetUp() override {
    ForumMethods::SetUp();
    register_methods(server_, deps(), {"forum.comments", "forum.comment"});
    follow(1, forum_);
  }

  // Rendered rows straight into the tables; `rest` is JSON after the links.
  Id32 row(const std::string& table, const std::string& rest) {
    // The first byte counts up from 1 and the others stay 0xc0, so hashes are distinct for up to
    // 255 rows in a test.
    Bytes h(32, 0xc0);
    h[0] = static_cast<uint8_t>(++rows_);
    // `rest` is pasted in just before the closing brace, so it must be empty or begin with a
    // comma.
    put_row(table, h,
            "{\"forum\":" + buf(base::ByteView(forum_)) + ",\"license\":" + buf(base::ByteView(license())) + rest + "}");
    return id32(h);
  }
  Id32 row_post(const std::string& rest = "") { return row("forumPost", ",\"title\":\"t\"" + rest); }
  // Links the comment to its post by hash alone. The post need not exist, and the forum and
  // license are always the fixture's own.
  Id32 row_comment(const Id32& on, const std::string& rest = "") {
    return row("forumComment", ",\"post\":" + buf(base::ByteView(on)) + ",\"body\":\"c\"" + rest);
  }

  // The hashes `forum.comments` lists for `post`.
  std::vector<Id32> listed(const Id32& post, uint8_t u = 1) {
    // Goes through the method itself, so following and selection apply as they would for user `u`.
    // An error frame is not a listing; callers expecting a refusal use call() directly.
    const CborValue answer = data(call("forum.comments", A({M({{"uid", B(user(u))}, {"post", BI(post)}})})));
    std::vector<Id32> out;
    if (const auto* a = answer.as_array())
      for (const auto& c : *a) out.push_back(id32(*c.get("hash")->as_bytes()));
    return out;
  }

  const Id32 forum_ = Id(0xf0);
  int rows_ = 0;
};

TEST_F(CommentMethods, ListsThePostsCommentsOldestFirst) {
  const Id32 p = row_post();
  const Id32 other = row_post();
  const Id32 late = row_comment(p, ",\"createdAt\":300");
  const Id32 early = row_comment(p, ",\"createdAt\":100");
  const Id32 tie_a = row_comment(p, ",\"createdAt\":200");
  const Id32 tie_b = row_comment(p, ",\"createdAt\":200");
  // A time that is not a number does not drop the comment; it sorts ahead of all the timed ones.
  const Id32 timeless = row_comment(p, ",\"createdAt\":\"soon\"");
  const Id32 withdrawn = row_comment(p, ",\"createdAt\":400,\"withdrawn\":true");
  // Its time of 150 would put it between `early` and the ties if comments of other posts leaked
  // in.
  row_comment(other, ",\"createdAt\":150");
  // Equal times keep the listing's order.
  auto items = load_forum_items(rendered_.db(), store_, forum_, license());
  ASSERT_TRUE(items.ok());
  // The tie order is read from the loader, not assumed from the order of insertion, so the test
  // only demands that sorting leaves equal times as it found them.
  std::vector<Id32> ties;
  for (const auto& item : *items)
    if (item.links.hash == tie_a || item.links.hash == tie_b) ties.push_back(item.links.hash);
  ASSERT_EQ(ties.size(), 2u);

  // In times this reads: none, 100, 200, 200, 300, 400. The withdrawn comment keeps its place and
  // is only flagged.
  const std::vector<Id32> expected{timeless, early, ties[0], ties[1], late, withdrawn};
  EXPECT_EQ(listed(p), expected);
  EXPECT_EQ(listed(p), expected) << "again";
  const CborValue answer = data(call("forum.comments", A({M({{"uid", B(user(1))}, {"post", BI(p)}})})));
  EXPECT_EQ(wire(*answer.as_array()->back().get("withdrawn")), wire(Bool(true)));
  // The first row has no `withdrawn` field, and the answer still carries an explicit false.
  EXPECT_EQ(wire(*answer.as_array()->front().get("withdrawn")), wire(Bool(false)));
  EXPECT_EQ(wire(answer.as_array()->front().as_map()->front().first), wire(T("hash")));
  EXPECT_TRUE(take_signals().empty());
}

TEST_F(CommentMethods, ListsOnlyWhatTheForumListingKeeps) {
  const Id32 p = row_post();
  const Id32 kept = row_comment(p);
  const Id32 gone = row_comment(p);
  // The reply's own row stays in the table, but it must vanish from the listing along with the
  // comment it answers.
  const Id32 reply_to_gone = row_comment(p, ",\"replyTo\":" + buf(base::ByteView(gone)));
  (void)reply_to_gone;
  delete_row("forumComment", gone);
  EXPECT_EQ(listed(p), std::vector<Id32>{kept});

  // A cross-post of a stored comment is not listed, nor are its comments; a
  // cross-post of something not stored here keeps them.
  const Id32 elsewhere = Id(0xf1);
  // This comment goes through the store, unlike the rows above, because the cross-post rule
  // depends on what the store holds under the `crossOf` hash.
  const Id32 stored_comment = comment(elsewhere, post(elsewhere, {}, license(), 3), {}, license(), 3);
  const Id32 cross_of_comment = row_post(",\"crossOf\":" + buf(base::ByteView(stored_comment)));
  row_comment(cross_of_comment);
  // Nothing is stored under 0x99, so the target cannot be recognised as a comment and the
  // cross-post stays.
  const Id32 cross_of_unknown = row_post(",\"crossOf\":" + buf(base::ByteView(Id(0x99))));
  const Id32 on_unknown = row_comment(cross_of_unknown);
  EXPECT_EQ(listed(cross_of_comment), std::vector<Id32>{});
  EXPECT_EQ(listed(cross_of_unknown), std::vector<Id32>{on_unknown});
}

TEST_F(CommentMethods, ListingAnswersNothingOrRefuses) {
  const Id32 p = row_post();
  row_comment(p);
  const Id32 bad_forum = row("forumPost", ",\"title\":\"t\"");
  // Only the content changes and the hash column stays, so the method still finds the row and then
  // meets a forum link it cannot read.
  rendered_.exec("UPDATE forumPost SET content = '{\"forum\":{\"__buf\":\"zz\"}}' WHERE hash = x'" +
                 store::to_hex(base::ByteView(bad_forum)) + "'");
  const std::string expected = "expected {uid, post: 32 bytes}";
  struct Case {
    const char* name;
    CborValue args;
    std::string answer;
  };
  // The first three cases answer an empty list, so a caller cannot tell an unknown post from a
  // forum they do not follow. Only malformed arguments are refused.
  const Case cases[] = {
      {"a post not rendered", A({M({{"uid", B(user(1))}, {"post", BI(Id(0x99))}})}), wire(A())},
      {"a post whose forum is not hexadecimal", A({M({{"uid", B(user(1))}, {"post", BI(bad_forum)}})}), wire(A())},
      {"a forum not followed", A({M({{"uid", B(user(2))}, {"post", BI(p)}})}), wire(A())},
      {"a 31-byte post", A({M({{"uid", B(user(1))}, {"post", B(31, 0xc1)}})}), refusal(400, expected)},
      {"no uid", A({M({{"post", BI(p)}})}), refusal(400, expected)},
      {"a bare map", M({{"uid", B(user(1))}, {"post", BI(p)}}), refusal(400, expected)},
  };
  for (const auto& c : cases) {
    const CborValue frame = call("forum.comments", c.args);
    // An acknowledged frame is compared by its data alone and a refusal as a whole frame, which
    // lets `answer` hold either kind.
    EXPECT_EQ(frame.get("ack") ? wire(*frame.get("data")) : wire(frame), c.answer) << c.name;
  }
  // This comes last because the later listings have no table to read. The post is still found, so
  // the error is the one from the comment table.
  rendered_.exec("DROP TABLE forumComment");
  EXPECT_EQ(wire(call("forum.comments", A({M({{"uid", B(user(1))}, {"post", BI(p)}})}))),
            refusal(500, "forumComment: no such table: forumComment"));
}

// ---- forum.comment ----------------------------------------------------------------

class WriteComment : public CommentMethods {
 protected:
  // `extra` follows the three fixed fields and may leave out the body, which is how the missing
  // body is tested. The key is always the fixture's forum, even when the post lies in another one.
  CborValue comment_args(const Id32& on, std::vector<std::pair<std::string, CborValue>> extra, uint8_t u = 1) {
    std::vector<std::pair<std::string, CborValue>> m{{"uid", B(user(u))}, {"key", BI(forum_)}, {"post", BI(on)}};
    for (auto& e : extra) m.push_back(std::move(e));
    return A({M(std::move(m))});
  }
  // Counts comments in the store across all forums and posts, so a comment written to the wrong
  // place is noticed too.
  size_t stored_comments() {
    auto rows = store_.query(store::Filter::eq({}, "_type", T("forumComment")));
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? rows->size() : 0;
  }
};

TEST_F(WriteComment, ChecksRunInTheirOrder) {
  const std::string bad_body = "comment must be 1\u201310000 characters";
  const std::string expected = "expected {uid, key, post, replyTo?, body}";
  const Id32 elsewhere = Id(0xf1);
  // User 1 follows the other forum as well, so the refusal of its post cannot be due to a missing
  // follow.
  follow(1, elsewhere);
  const Id32 p = post(forum_, {}, license(), 3);
  const Id32 q = post(forum_, {}, license(), 3);
  const Id32 withdrawn_post = post(forum_, {{"withdrawn", Bool(true)}}, license(), 3);
  const Id32 foreign_forum_post = post(elsewhere, {}, license(), 3);
  const Id32 foreign_licence_post = post(forum_, {}, other_license(), 3);
  const Id32 on_p = comment(forum_, p, {}, license(), 3);
  const Id32 on_q = comment(forum_, q, {}, license(), 3);
  const std::string ten_thousand(10000, 'w');
  struct Case {
    const char* name;
    CborValue args;
    std::string refusal;  // empty: accepted
    // Fields to look up in the stored document. A null value means the field must be absent.
    std::vector<std::pair<std::string, CborValue>> stored = {};
  };
  // Cases with two faults fix the order: a blank body is reported before the missing follow, and
  // an unknown post before its bad reply. Length counts the body as sent, so 10,000 characters
  // with a space on each side make 10,002 and are refused, though trimming would make them fit. An
  // accepted body keeps its spaces.
  const Case cases[] = {
      {"a 31-byte post", A({M({{"uid", B(user(1))}, {"key", BI(forum_)}, {"post", B(31, 1)}, {"body", T("b")}})}),
       refusal(400, expected)},
      {"no key", A({M({{"uid", B(user(1))}, {"post", BI(p)}, {"body", T("b")}})}), refusal(400, expected)},
      {"a bare map", M({{"uid", B(user(1))}, {"key", BI(forum_)}, {"post", BI(p)}, {"body", T("b")}}),
       refusal(400, expected)},
      {"a body of three spaces", comment_args(p, {{"body", T("   ")}}), refusal(400, bad_body)},
      {"no body", comment_args(p, {}), refusal(400, bad_body)},
      {"10,000 characters and spaces around them", comment_args(p, {{"body", T(" " + ten_thousand + " ")}}),
       refusal(400, bad_body)},
      {"a blank body from a non-follower", comment_args(p, {{"body", T("   ")}}, 2), refusal(400, bad_body)},
      {"a non-follower", comment_args(p, {{"body", T("b")}}, 2), refusal(400, "not following this forum")},
      {"an unknown post with a bad reply", comment_args(Id(0x99), {{"body", T("b")}, {"replyTo", BI(Id(0x98))}}),
       refusal(404, "post not found")},
      {"a comment as the post", comment_args(on_p, {{"body", T("b")}}), refusal(404, "post not found")},
      {"a post of another forum", comment_args(foreign_forum_post, {{"body", T("b")}}),
       refusal(400, "post is in another forum")},
      {"a post under another licence", comment_args(foreign_licence_post, {{"body", T("b")}}),
       refusal(400, "post is under another license")},
      {"a reply to a post", comment_args(p, {{"body", T("b")}, {"replyTo", BI(q)}}),
       refusal(404, "replyTo: comment not found")},
      {"a reply to an unknown comment", comment_args(p, {{"body", T("b")}, {"replyTo", BI(Id(0x98))}}),
       refusal(404, "replyTo: comment not found")},
      {"a reply to a comment on another post", comment_args(p, {{"body", T("b")}, {"replyTo", BI(on_q)}}),
       refusal(400, "replyTo is not a comment on this post")},
      {"exactly 10,000 characters", comment_args(p, {{"body", T(ten_thousand)}}), "", {{"body", T(ten_thousand)}}},
      {"an untrimmed body", comment_args(p, {{"body", T("  b  ")}}), "", {{"body", T("  b  ")}}},
      {"a reply given as text is ignored",
       comment_args(p, {{"body", T("b")}, {"replyTo", T(store::to_hex(base::ByteView(on_p)))}}), "",
       {{"replyTo", CborValue()}}},
      {"a reply of 31 bytes is ignored", comment_args(p, {{"body", T("b")}, {"replyTo", B(31, 2)}}), "",
       {{"replyTo", CborValue()}}},
      {"a reply", comment_args(p, {{"body", T("b")}, {"replyTo", BI(on_p)}}), "",
       {{"replyTo", BI(on_p)}, {"post", BI(p)}, {"forum", BI(forum_)}, {"license", BI(license())}}},
      {"on a withdrawn post", comment_args(withdrawn_post, {{"body", T("b")}}), "", {{"post", BI(withdrawn_post)}}},
  };
  // Drops whatever the set-up above signalled, so that each case is judged on its own signals.
  take_signals();
  for (const auto& c : cases) {
    // Counted anew for each case, because the accepted ones add to the total.
    const size_t before = stored_comments();
    const CborValue frame = call("forum.comment", c.args);
    if (!c.refusal.empty()) {
      EXPECT_EQ(wire(frame), c.refusal) << c.name;
      EXPECT_EQ(stored_comments(), before) << c.name;
      EXPECT_TRUE(take_signals().empty()) << c.name;
      continue;
    }
    const CborValue answer = data(frame);
    const CborValue* hash = answer.get("hash");
    // The length must be settled here, since id32 below copies without looking at it.
    ASSERT_TRUE(hash && hash->as_bytes() && hash->as_bytes()->size() == 32) << c.name << answer.debug();
    // The hash is the whole answer; nothing else from the stored comment is returned.
    EXPECT_EQ(answer.as_map()->size(), 1u) << c.name;
    EXPECT_EQ(take_signals(), std::vector<std::string>{kPeerNotify}) << c.name;
    auto doc = store_.get(id32(*hash->as_bytes()));
    ASSERT_TRUE(doc.ok() && *doc) << c.name;
    for (const auto& [field, value] : c.stored) {
      const CborValue* got = (*doc)->get(field);
      // An ignored `replyTo` must leave no trace in the document, not even a null.
      if (value.is_null()) EXPECT_EQ(got, nullptr) << c.name << ": " << field;
      else EXPECT_EQ(got ? wire(*got) : "", wire(value)) << c.name << ": " << field;
    }
  }
}

TEST_F(WriteComment, StoresThePublicCommentInItsOrder) {
  const Id32 p = post(forum_);
  const Id32 parent = comment(forum_, p);
  const auto answer = data(call("forum.comment", comment_args(p, {{"body", T("hello")}, {"replyTo", BI(parent)}})));
  const Id32 hash = id32(*answer.get("hash")->as_bytes());
  std::vector<std::string> names;
  {
    // The written order is read from the render batches, since the store hands maps back in
    // canonical order. The lock covers the whole walk over the shared batches.
    std::lock_guard lk(render_.mu);
    for (const auto& batch : render_.batches)
      for (const auto& r : batch)
        if (const auto* up = r.as_upsert(); up && up->hash == hash)
          for (const auto& [k, v] : up->doc.entries())
            if (const std::string* t = k.as_text()) names.push_back(*t);
  }
  // Cuts the list to the eight names that are pinned. A shorter list stays short and fails the
  // comparison.
  names.resize(std::min<size_t>(names.size(), 8));
  EXPECT_EQ(names, (std::vector<std::string>{"uid", "forum", "license", "post", "replyTo", "body", "share", "write"}));
  auto doc = store_.get(hash);
  ASSERT_TRUE(doc.ok() && *doc);
  EXPECT_EQ(wire(*(*doc)->get("share")), wire(public_share()));
  // The rules are derived from the schema, so the test follows a change there and only demands
  // that the document agrees with it.
  EXPECT_EQ(wire(*(*doc)->get("write")), wire(store::write_rules_to_value(forum_comment_schema())));
  // The listing reads the rendered tables, so this also shows that the new comment got from the
  // store into them, after its parent.
  EXPECT_EQ(listed(p), (std::vector<Id32>{parent, hash}));
}

TEST_F(WriteComment, StoreFailuresAreAnsweredAndSignalNothing) {
  const Id32 p = post(forum_);
  // Clears what storing the post may have signalled, so the final check speaks only for the failed
  // calls.
  take_signals();
  struct Case {
    const char* op;
    const char* prefix;
  };
  // The body and the follow are valid, so the first round fails at the post lookup. In the second
  // round that lookup works again and the failure comes from writing the comment.
  for (const Case& c : {Case{"get_document", "post lookup: "}, Case{"put_document", "forum.comment: "}}) {
    counted_->fail(c.op);
    const auto frame = call("forum.comment", comment_args(p, {{"body", T("b")}}));
    // Ends the test if the call did not fail, before the lines below reach into the error's
    // fields.
    ASSERT_TRUE(frame.get("err")) << frame.debug();
    EXPECT_EQ(frame.get("data")->get("msg")->as_text()->rfind(c.prefix, 0), 0u) << frame.debug();
    EXPECT_EQ(wire(*frame.get("data")->get("code")), wire(I(500))) << c.op;
  }
  EXPECT_TRUE(take_signals().empty());
}

}  // namespace
}  // namespace forum_comments_test
}  // namespace forums::testing
