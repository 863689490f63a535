// Reading a forum's posts page by page and publishing posts, over a real
// store and rendered.db: paging and ordering of `forum.posts`, the checks
// of `forum.post` in their order, what it stores and what it signals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "forum_support.hpp"
#include "forums/posts.hpp"
#include "forums/reads.hpp"

namespace forums::testing {
namespace forum_posts_test {
namespace {

// Exercises reading and publishing in one forum that user 1 follows. The listing tests insert
// rendered rows directly as JSON, with byte values written as objects holding hex, so times and
// flags can take shapes that publishing would not produce. The publishing tests extend the same
// fixture but look at the store and at the renderer's batches instead, because the stored document
// shows the values and the batch shows the order of the fields. Signals are emptied before the
// publishing cases, so each case accounts for its own.
std::string buf(base::ByteView b) { return "{\"__buf\":\"" + store::to_hex(b) + "\"}"; }
// Returns the two fields without braces, so callers can add more fields before closing the object.
std::string links(const Id32& forum, const Id32& lic = license()) {
  return "\"forum\":" + buf(base::ByteView(forum)) + ",\"license\":" + buf(base::ByteView(lic));
}
// The number fills the first four bytes, lowest byte first, and the rest stay a0. For example, 258
// gives 02 01 00 00 a0 and so on, so different numbers give different hashes.
Bytes row_hash(uint32_t n) {
  Bytes h(32, 0xa0);
  for (int i = 0; i < 4; ++i) h[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  return h;
}
// Copies all of the input, which therefore must not be longer than an Id32; callers pass 32 bytes.
Id32 id32(const Bytes& b) {
  Id32 id;
  std::copy(b.begin(), b.end(), id.begin());
  return id;
}

class PostMethods : public ForumMethods {
 protected:
  void SetUp() override {
    ForumMethods::SetUp();
    register_methods(server_, deps(), {"forum.posts", "forum.post"});
    // User 1 is the follower in these tests. User 2 is left without a follow of this forum, which
    // the refusal cases depend on.
    follow(1, forum_);
  }

  // A rendered post row; `rest` is the JSON after the links (with its comma).
  Id32 row_post(const std::string& rest) {
    // Posts and comments draw on the same counter, so no two rows of a test share a hash.
    const Bytes h = row_hash(++rows_);
    put_row("forumPost", h, "{" + links(forum_) + ",\"title\":\"t\"" + rest + "}");
    return id32(h);
  }
  // Inserts a comment row linked to the given post; extra fields start with a comma, as for posts.
  Id32 row_comment(const Id32& on, const std::string& rest = "") {
    const Bytes h = row_hash(++rows_);
    put_row("forumComment", h, "{" + links(forum_) + ",\"post\":" + buf(base::ByteView(on)) + ",\"body\":\"c\"" + rest + "}");
    return id32(h);
  }

  // Extra entries are appended in the order given and repeated names are kept, which lets a case
  // send the same argument twice.
  CborValue posts_args(std::vector<std::pair<std::string, CborValue>> extra = {}, uint8_t u = 1) {
    std::vector<std::pair<std::string, CborValue>> m{{"uid", B(user(u))}, {"key", BI(forum_)}};
    for (auto& e : extra) m.push_back(std::move(e));
    return A({M(std::move(m))});
  }
  // The hashes of a page, in order.
  std::vector<Id32> page(std::vector<std::pair<std::string, CborValue>> extra = {}) {
    const CborValue answer = data(call("forum.posts", posts_args(std::move(extra))));
    std::vector<Id32> out;
    // An answer that is not an array gives an empty page, and an entry without a hash is skipped,
    // so either shows up as a wrong size or order in the caller.
    if (const auto* a = answer.as_array())
      for (const auto& p : *a)
        if (const CborValue* h = p.get("hash")) out.push_back(id32(*h->as_bytes()));
    return out;
  }

  const Id32 forum_ = Id(0xf0);
  uint32_t rows_ = 0;
};

TEST_F(PostMethods, LimitIsHeldBetweenOneAndTwoHundred) {
  // Ten more rows than the cap of 200, so that a missing cap would be visible.
  for (int i = 0; i < 210; ++i) row_post(",\"createdAt\":" + std::to_string(1000 + i));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, CborValue>> args;
    size_t size;
  };
  // Numbers out of range are clamped, and 20.9 is cut to 20. What does not read as a number falls
  // back to 50, and so does an integer beyond 64 signed bits, which is not clamped to 200. The
  // first "limit" decides even when it is unusable and a valid one follows.
  const Case cases[] = {
      {"absent", {}, 50},
      {"zero", {{"limit", I(0)}}, 1},
      {"negative", {{"limit", I(-5)}}, 1},
      {"over the cap", {{"limit", I(1000)}}, 200},
      {"a fraction", {{"limit", F(20.9)}}, 20},
      {"text", {{"limit", T("10")}}, 50},
      {"beyond 64 bits", {{"limit", U(std::numeric_limits<uint64_t>::max())}}, 50},
      {"text first, a number later", {{"limit", T("x")}, {"limit", I(3)}}, 50},
  };
  for (const auto& c : cases) EXPECT_EQ(page(c.args).size(), c.size) << c.name;
}

TEST_F(PostMethods, PagesRunBackwardsInTime) {
  const Id32 newest = row_post(",\"createdAt\":300");
  const Id32 tied_a = row_post(",\"createdAt\":200");
  const Id32 tied_b = row_post(",\"createdAt\":200");
  const Id32 timeless = row_post("");
  const Id32 text_time = row_post(",\"createdAt\":\"5\"");
  const Id32 early = row_post(",\"createdAt\":-10");
  // Equal times keep the order the forum's listing loads them in.
  auto items = load_forum_items(rendered_.db(), store_, forum_, license());
  ASSERT_TRUE(items.ok());
  std::vector<Id32> tied;
  // Takes the order of the two tied posts from the listing itself, so the test does not assume
  // which of them comes first.
  for (const auto& item : *items)
    if (item.links.hash == tied_a || item.links.hash == tied_b) tied.push_back(item.links.hash);
  // Both elements are used in the expected pages below.
  ASSERT_EQ(tied.size(), 2u);

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, CborValue>> args;
    std::vector<Id32> page;
  };
  // The times run 300, 200, 200, 0, 0, -10. A missing time and a time given as text both count as
  // 0, which puts them ahead of the negative one.
  const std::vector<Id32> all{newest, tied[0], tied[1], timeless, text_time, early};
  // The bound is exclusive. Cutting 300.7 to 300 leaves out the post at 300, which an uncut bound
  // would have kept. With a bound of 301 and a limit of 2, the page ends between the tied posts.
  const Case cases[] = {
      {"no bound", {}, all},
      {"a bound as text is none", {{"before", T("250")}}, all},
      {"a post at the bound is left out", {{"before", I(200)}}, {timeless, text_time, early}},
      {"a fraction is cut", {{"before", F(300.7)}}, {tied[0], tied[1], timeless, text_time, early}},
      {"NaN reads as 0", {{"before", F(std::nan(""))}}, {early}},
      {"0 leaves out the posts without a time", {{"before", I(0)}}, {early}},
      {"with a limit", {{"before", I(301)}, {"limit", I(2)}}, {newest, tied[0]}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page(c.args), c.page) << c.name;
    // The same request must give the same page a second time, so paging neither depends on nor
    // changes any state.
    EXPECT_EQ(page(c.args), c.page) << c.name << ", again";
  }
  EXPECT_TRUE(take_signals().empty());
}

TEST_F(PostMethods, EachPostCarriesItsFlagAndCommentCount) {
  // The rendered content's entries come in their stored order; `withdrawn`
  // stays in place when the content has it and is appended when not.
  const Id32 withdrawn = row_post(",\"withdrawn\":true,\"x\":1,\"createdAt\":20");
  const Id32 plain = row_post(",\"x\":1,\"createdAt\":10");
  // A comment, a reply to it and a withdrawn comment, all on the same post, make the expected
  // count of 3.
  const Id32 c1 = row_comment(withdrawn);
  row_comment(withdrawn, ",\"replyTo\":" + buf(base::ByteView(c1)));
  row_comment(withdrawn, ",\"withdrawn\":true");
  const auto answer = data(call("forum.posts", posts_args()));
  std::vector<CborValue> expected;
  for (const auto& [hash, flag_in_place] : {std::pair{withdrawn, true}, std::pair{plain, false}}) {
    // The post at time 20 is loaded as item 0 and the one at 10 as item 1. Taking the content from
    // the loader keeps its entry order in the expected answer.
    const CborValue stored = load_forum_items(rendered_.db(), store_, forum_, license())->at(hash == withdrawn ? 0 : 1).content;
    // The hash comes first, then the content's entries, then the flag if the content lacked it,
    // and the comment count last.
    CborValue::Map m{{T("hash"), BI(hash)}};
    for (const auto& entry : *stored.as_map()) m.push_back(entry);
    if (!flag_in_place) m.emplace_back(T("withdrawn"), Bool(false));
    m.emplace_back(T("commentCount"), I(hash == withdrawn ? 3 : 0));
    expected.push_back(CborValue::map(std::move(m)));
  }
  EXPECT_EQ(wire(answer), wire(A(expected))) << answer.debug();
  // The flag is where the content had it, and the count counts replies and
  // withdrawn comments.
  const auto& first = *answer.as_array()->at(0).as_map();
  EXPECT_EQ(wire(first.back().second), wire(I(3)));
  const auto& second = *answer.as_array()->at(1).as_map();
  // The count is the last entry, so an appended flag stands second to last.
  EXPECT_EQ(wire(second[second.size() - 2].first), wire(T("withdrawn")));
  EXPECT_EQ(wire(second[second.size() - 2].second), wire(Bool(false)));
}

TEST_F(PostMethods, ListingAnswersNothingOrRefuses) {
  const std::string expected = "expected {uid, key: 32 bytes, limit?, before?}";
  struct Case {
    const char* name;
    CborValue args;
    std::string answer;
  };
  // A non-follower gets an empty list and not a refusal, unlike in forum.post. Malformed arguments
  // are refused before that question arises.
  const Case cases[] = {
      {"a non-follower", A({M({{"uid", B(user(2))}, {"key", BI(forum_)}})}), wire(A())},
      {"a followed forum without posts", A({M({{"uid", B(user(1))}, {"key", BI(forum_)}})}), wire(A())},
      {"a 31-byte key", A({M({{"uid", B(user(1))}, {"key", B(31, 0xf0)}})}), refusal(400, expected)},
      {"a text uid", A({M({{"uid", T("me")}, {"key", BI(forum_)}})}), refusal(400, expected)},
      {"a bare map", M({{"uid", B(user(1))}, {"key", BI(forum_)}}), refusal(400, expected)},
  };
  for (const auto& c : cases) {
    const CborValue frame = call("forum.posts", c.args);
    // For a success only the data is compared, for a refusal the whole frame, so one expected
    // string serves both kinds of case.
    EXPECT_EQ(frame.get("ack") ? wire(*frame.get("data")) : wire(frame), c.answer) << c.name;
  }
}

TEST_F(PostMethods, AFailedListingIsAnswered) {
  row_post(",\"createdAt\":1");
  // No comment was ever inserted, but the comment counts still need the table, so the whole
  // listing fails.
  rendered_.exec("DROP TABLE forumComment");
  EXPECT_EQ(wire(call("forum.posts", posts_args())), refusal(500, "forumComment: no such table: forumComment"));
}

// ---- forum.post ----------------------------------------------------------------

class PublishPost : public PostMethods {
 protected:
  CborValue post_args(std::vector<std::pair<std::string, CborValue>> extra, uint8_t u = 1) {
    std::vector<std::pair<std::string, CborValue>> m{{"uid", B(user(u))}, {"key", BI(forum_)}};
    for (auto& e : extra) m.push_back(std::move(e));
    return A({M(std::move(m))});
  }
  // Finds the posts of all forums and users, so tests compare the number before and after a call
  // instead of expecting a fixed one.
  std::vector<Id32> stored_posts() {
    auto rows = store_.query(store::Filter::eq({}, "_type", T("forumPost")));
    EXPECT_TRUE(rows.ok());
    std::vector<Id32> out;
    if (rows.ok())
      for (const auto& [h, stored] : *rows) out.push_back(h);
    return out;
  }
  // The field names of the rendered post, in the order written.
  std::vector<std::string> written_names(const Id32& hash) {
    // Held until the function returns, as the batches are read throughout.
    std::lock_guard lk(render_.mu);
    for (const auto& batch : render_.batches)
      for (const auto& row : batch)
        if (const auto* up = row.as_upsert(); up && up->hash == hash) {
          std::vector<std::string> names;
          for (const auto& [k, v] : up->doc.entries())
            if (const std::string* t = k.as_text()) names.push_back(*t);
          return names;
        }
    // An empty list means that no batch held an upsert with this hash.
    return {};
  }
};

TEST_F(PublishPost, ChecksRunInTheirOrder) {
  const std::string expected = "expected {uid, key: 32 bytes, title, body, crossOf?}";
  const std::string bad_title = "post title must be 1\u2013300 characters";
  const Id32 elsewhere = Id(0xf1);
  const Id32 foreign_post = post(elsewhere, {}, license(), 3);
  // A document that exists in the store but is no post; a cross-post of it must be answered like
  // one of an unknown hash.
  const Id32 stored_comment = comment(elsewhere, foreign_post, {}, license(), 3);
  // 300 characters in 600 bytes, so the title limit is seen to count characters.
  std::string two_bytes;
  for (int i = 0; i < 300; ++i) two_bytes += "\u00e9";
  struct Case {
    const char* name;
    CborValue args;
    std::string refusal;  // empty: accepted
    // Fields to check in the stored document. A null value means that the field must be absent.
    std::vector<std::pair<std::string, CborValue>> stored = {};
  };
  // Cases with two faults show the order: the body's length is checked before the follow, and the
  // follow before the cross-post. The title is trimmed but the body is not: its 2 + 39996 + 2
  // characters are exactly the 40,000 allowed and are stored with their blanks. A cross-post that
  // is not 32 bytes is ignored, while one of 32 bytes must name a stored post, which may belong to
  // another forum.
  const Case cases[] = {
      {"a 31-byte key", A({M({{"uid", B(user(1))}, {"key", B(31, 0xf0)}, {"title", T("t")}})}),
       refusal(400, expected)},
      {"a key as hex text",
       A({M({{"uid", B(user(1))}, {"key", T(store::to_hex(base::ByteView(forum_)))}, {"title", T("t")}})}),
       refusal(400, expected)},
      {"a bare map", M({{"uid", B(user(1))}, {"key", BI(forum_)}, {"title", T("t")}}), refusal(400, expected)},
      {"no uid", A({M({{"key", BI(forum_)}, {"title", T("t")}})}), refusal(400, expected)},
      {"a title of blanks", post_args({{"title", T(" \t \t ")}}), refusal(400, bad_title)},
      {"no title", post_args({{"body", T("b")}}), refusal(400, bad_title)},
      {"301 two-byte characters", post_args({{"title", T(two_bytes + "\u00e9")}}), refusal(400, bad_title)},
      {"a body over 40,000 characters", post_args({{"title", T("t")}, {"body", T(std::string(40001, 'b'))}}),
       refusal(400, "post body is too long")},
      {"a long body from a non-follower",
       post_args({{"title", T("t")}, {"body", T(std::string(40001, 'b'))}}, 2), refusal(400, "post body is too long")},
      {"a bad cross-post from a non-follower", post_args({{"title", T("t")}, {"crossOf", BI(Id(0x99))}}, 2),
       refusal(400, "not following this forum")},
      {"a cross-post of a comment", post_args({{"title", T("t")}, {"crossOf", BI(stored_comment)}}),
       refusal(404, "crossOf: post not found")},
      {"a cross-post of an unknown hash", post_args({{"title", T("t")}, {"crossOf", BI(Id(0x99))}}),
       refusal(404, "crossOf: post not found")},
      {"a trimmed title", post_args({{"title", T("  word  ")}}), "", {{"title", T("word")}, {"body", T("")}}},
      {"300 two-byte characters", post_args({{"title", T(two_bytes)}}), "", {{"title", T(two_bytes)}}},
      {"a body of 40,000 characters, untrimmed",
       post_args({{"title", T("t")}, {"body", T("  " + std::string(39996, 'b') + "  ")}}), "",
       {{"body", T("  " + std::string(39996, 'b') + "  ")}}},
      {"a cross-post as text is ignored",
       post_args({{"title", T("t")}, {"crossOf", T(store::to_hex(base::ByteView(foreign_post)))}}), "",
       {{"crossOf", CborValue()}}},
      {"a cross-post of 31 bytes is ignored", post_args({{"title", T("t")}, {"crossOf", B(31, 1)}}), "",
       {{"crossOf", CborValue()}}},
      {"a cross-post of another forum's post", post_args({{"title", T("t")}, {"crossOf", BI(foreign_post)}}), "",
       {{"crossOf", BI(foreign_post)}, {"forum", BI(forum_)}, {"license", BI(license())}}},
  };
  // Drops whatever the setup has signalled, so that the first refusal can expect an empty list.
  take_signals();
  for (const auto& c : cases) {
    // Accepted cases add posts as the loop goes on, so each refusal is measured against the number
    // just before its own call.
    const size_t before = stored_posts().size();
    const CborValue frame = call("forum.post", c.args);
    if (!c.refusal.empty()) {
      EXPECT_EQ(wire(frame), c.refusal) << c.name;
      EXPECT_EQ(stored_posts().size(), before) << c.name;
      EXPECT_TRUE(take_signals().empty()) << c.name;
      continue;
    }
    const CborValue answer = data(frame);
    const CborValue* hash = answer.get("hash");
    // Stops the whole test, not just this case, because the lines below dereference the hash.
    ASSERT_TRUE(hash && hash->as_bytes() && hash->as_bytes()->size() == 32) << c.name << answer.debug();
    EXPECT_EQ(answer.as_map()->size(), 1u) << c.name;
    EXPECT_EQ(take_signals(), std::vector<std::string>{kPeerNotify}) << c.name;
    auto doc = store_.get(id32(*hash->as_bytes()));
    // Two separate conditions: the read succeeded, and it found a document.
    ASSERT_TRUE(doc.ok() && *doc) << c.name;
    for (const auto& [field, value] : c.stored) {
      const CborValue* got = (*doc)->get(field);
      if (value.is_null()) EXPECT_EQ(got, nullptr) << c.name << ": " << field;
      else EXPECT_EQ(got ? wire(*got) : "", wire(value)) << c.name << ": " << field;
    }
  }
}

TEST_F(PublishPost, StoresThePublicPostInItsOrder) {
  const Id32 target = post(forum_);
  const auto answer = data(call("forum.post", post_args({{"crossOf", BI(target)}, {"title", T("Hello")}})));
  const Id32 hash = id32(*answer.get("hash")->as_bytes());
  auto names = written_names(hash);
  // Fields that the store appends are cut off, and a shorter list keeps its size instead of being
  // padded with empty names.
  names.resize(std::min<size_t>(names.size(), 8));
  EXPECT_EQ(names, (std::vector<std::string>{"uid", "forum", "license", "crossOf", "title", "body", "share", "write"}));
  auto doc = store_.get(hash);
  ASSERT_TRUE(doc.ok() && *doc);
  EXPECT_EQ(wire(*(*doc)->get("uid")), wire(B(user(1))));
  EXPECT_EQ(wire(*(*doc)->get("license")), wire(BI(license())));
  EXPECT_EQ(wire(*(*doc)->get("share")), wire(public_share()));
  // Derived from the schema, so the check stays in step with its write rules.
  EXPECT_EQ(wire(*(*doc)->get("write")), wire(store::write_rules_to_value(forum_post_schema())));
  // A new post has no flag at all; the listing is what adds a false one.
  EXPECT_EQ((*doc)->get("withdrawn"), nullptr);

  // The licence is the follow's, whatever the forum's other posts carry.
  const Id32 other = Id(0xf2);
  // User 2 follows under a different licence, and the request below names none, so the stored
  // licence can only have come from this follow.
  follow(2, other, {}, other_license());
  const auto mine = data(call("forum.post", A({M({{"uid", B(user(2))}, {"key", BI(other)}, {"title", T("t")}})})));
  auto got = store_.get(id32(*mine.get("hash")->as_bytes()));
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ(wire(*(*got)->get("license")), wire(BI(other_license())));
}

TEST_F(PublishPost, StoreFailuresAreAnsweredAndSignalNothing) {
  take_signals();
  // The hash is unknown, so a working lookup would answer 404. A lookup that fails must be told
  // apart from that and gives 500.
  counted_->fail("get_document");
  const auto lookup = call("forum.post", post_args({{"title", T("t")}, {"crossOf", BI(Id(0x99))}}));
  ASSERT_TRUE(lookup.get("err")) << lookup.debug();
  // Only the prefix is fixed; it names the step that failed, and the rest is the store's own
  // message.
  EXPECT_EQ(lookup.get("data")->get("msg")->as_text()->rfind("crossOf: ", 0), 0u) << lookup.debug();
  EXPECT_EQ(wire(*lookup.get("data")->get("code")), wire(I(500)));

  counted_->fail("put_document");
  // Without a cross-post this request does not need the lookup that was made to fail above, so the
  // error comes from writing.
  const auto create = call("forum.post", post_args({{"title", T("t")}}));
  ASSERT_TRUE(create.get("err")) << create.debug();
  EXPECT_EQ(create.get("data")->get("msg")->as_text()->rfind("forum.post: ", 0), 0u) << create.debug();
  EXPECT_EQ(wire(*create.get("data")->get("code")), wire(I(500)));
  // Covers both calls, since nothing was taken from the queue in between.
  EXPECT_TRUE(take_signals().empty());
}

}  // namespace
}  // namespace forum_posts_test
}  // namespace forums::testing
