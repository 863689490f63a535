// The forum reads: follows from the store, the consistent selection of
// posts and comments from the rendered tables, the indexes that serve the
// reads, and the answer map of one item.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "forum_support.hpp"
#include "forums/reads.hpp"
#include "sorv-testing/capture_stderr.hpp"

namespace forums::testing {
namespace {

class ForumReads : public ForumFixture {
 protected:
  // The hashes load_forum_items keeps, in its order.
  std::vector<Id32> loaded(const Id32& forum, const Id32& lic = license()) {
    // The rows come from the rendered database; the store is handed over too, to look up a crossOf
    // target that is not among the forum's own posts.
    auto items = load_forum_items(rendered_.db(), store_, forum, lic);
    EXPECT_TRUE(items.ok()) << (items.ok() ? "" : items.error());
    std::vector<Id32> out;
    if (items.ok())
      for (const auto& item : *items) out.push_back(item.links.hash);
    return out;
  }
  std::vector<std::string> plan(const std::string& table) {
    std::vector<std::string> details;
    // EXPLAIN QUERY PLAN does not run the query, so the value 'ab' is of no matter. Its last
    // column holds the text that names the index. SQLite uses an index on an expression when the
    // query has the same expression, so this json_extract must be written as in the index.
    for (auto& row : rendered_.rows("EXPLAIN QUERY PLAN SELECT hash, content FROM " + table +
                                    " WHERE json_extract(content, '$.forum.__buf') = 'ab'"))
      details.push_back(row.back());
    return details;
  }
};

TEST_F(ForumReads, ThePerForumReadsUseTheirIndexes) {
  const auto uses = [](const std::vector<std::string>& details, const std::string& index) {
    return std::any_of(details.begin(), details.end(),
                       [&](const std::string& d) { return d.find(index) != std::string::npos; });
  };
  EXPECT_TRUE(uses(plan("forumPost"), "idx_forumpost_forum"));
  EXPECT_TRUE(uses(plan("forumComment"), "idx_forumcomment_forum"));
  EXPECT_TRUE(uses(plan("forumStatement"), "idx_forumstatement_forum"));
}

TEST_F(ForumReads, KeepOnlyAConsistentThread) {
  const Id32 forum = Id(0xf0), elsewhere = Id(0xf1);
  const Id32 p = post(forum);
  const Id32 q = post(forum);
  const Id32 foreign_licence = post(forum, {}, other_license());
  const Id32 other_forum_post = post(elsewhere);
  const Id32 on_foreign = comment(forum, foreign_licence, {}, other_license());
  const Id32 c1 = comment(forum, p);
  const Id32 c2 = comment(forum, p, {{"replyTo", BI(c1)}});
  const Id32 c3 = comment(forum, p, {{"replyTo", BI(c2)}});
  const Id32 on_q = comment(forum, q);
  // The comment names p as its post but answers a comment on q, so its links contradict each
  // other.
  const Id32 cross_thread = comment(forum, p, {{"replyTo", BI(on_q)}});
  const Id32 on_other_forum = comment(forum, other_forum_post);
  const Id32 on_unstored = comment(forum, Id(0x77));
  const Id32 stored_comment_elsewhere = comment(elsewhere, other_forum_post);
  // The target is stored and is a comment, so this post goes. The next one stays: an unknown
  // target proves nothing against it. A target in another forum is fine too, as long as it is a
  // post.
  const Id32 cross_to_comment = post(forum, {{"crossOf", BI(stored_comment_elsewhere)}});
  const Id32 cross_to_unknown = post(forum, {{"crossOf", BI(Id(0x55))}});
  const Id32 cross_to_post = post(forum, {{"crossOf", BI(p)}});
  const Id32 cross_to_other_forum = post(forum, {{"crossOf", BI(other_forum_post)}});
  // Dropped: cross_thread, on_other_forum, on_unstored, cross_to_comment.
  (void)cross_thread;
  (void)on_other_forum;
  (void)on_unstored;
  (void)cross_to_comment;

  // Posts come first, then comments, both in the order they were created above.
  EXPECT_EQ(loaded(forum), (std::vector<Id32>{p, q, cross_to_unknown, cross_to_post, cross_to_other_forum, c1, c2,
                                              c3, on_q}));
  EXPECT_EQ(loaded(forum, other_license()), (std::vector<Id32>{foreign_licence, on_foreign}));

  // Without c1 in the rendered table, its replies and theirs go too.
  delete_row("forumComment", c1);
  // c2 loses its parent, and then c3 loses c2, although both rows are still in the table.
  EXPECT_EQ(loaded(forum), (std::vector<Id32>{p, q, cross_to_unknown, cross_to_post, cross_to_other_forum, on_q}));
  // Without the posts, no comment is kept.
  delete_row("forumPost", p);
  delete_row("forumPost", q);
  EXPECT_EQ(loaded(forum), (std::vector<Id32>{cross_to_unknown, cross_to_post, cross_to_other_forum}));
}

TEST_F(ForumReads, APostListedInTheForumNeedsNoLookup) {
  const Id32 forum = Id(0xf0);
  const Id32 p = post(forum);
  const Id32 cross = post(forum, {{"crossOf", BI(p)}});
  // Counted from here because creating the posts may itself read documents. The target p is among
  // the forum's own posts, so its kind is known without asking the store.
  const int before = counted_->calls("get_document");
  EXPECT_EQ(loaded(forum), (std::vector<Id32>{p, cross}));
  EXPECT_EQ(counted_->calls("get_document"), before);
}

TEST_F(ForumReads, AFailingCrossTargetLookupHidesNothing) {
  const Id32 forum = Id(0xf0);
  // The target is a comment, so with a working store this post would be dropped, like
  // cross_to_comment in the thread test. A lookup that fails counts as an unknown target and keeps
  // it.
  const Id32 target = comment(Id(0xf1), post(Id(0xf1)));
  const Id32 cross = post(forum, {{"crossOf", BI(target)}});
  counted_->fail("get_document");
  EXPECT_EQ(loaded(forum), (std::vector<Id32>{cross}));
}

TEST_F(ForumReads, SkipMalformedRows) {
  const Id32 forum = Id(0xf0);
  const Id32 p = post(forum);
  const std::string f = "{\"__buf\":\"" + store::to_hex(base::ByteView(forum)) + "\"}";
  const std::string l = "{\"__buf\":\"" + store::to_hex(base::ByteView(license())) + "\"}";
  const std::string good = "{\"forum\":" + f + ",\"license\":" + l + ",\"title\":\"x\"}";
  put_row("forumPost", Bytes(31, 0xa1), good);
  put_row("forumPost", Bytes(33, 0xa2), good);
  // Text the engine reads as JSON5 but that is no JSON document.
  put_row("forumPost", Bytes(32, 0xa3),
          "{forum:{__buf:\"" + store::to_hex(base::ByteView(forum)) + "\"},\"title\":\"x\",}");
  // A byte string whose hexadecimal does not convert.
  put_row("forumPost", Bytes(32, 0xa5), "{\"forum\":" + f + ",\"license\":{\"__buf\":\"zz\"}}");
  // The same content under a hash of 32 bytes loads. It shows that the rows with 31 and 33 bytes
  // are skipped for their length alone, and that a bad row does not end the read.
  put_row("forumPost", Bytes(32, 0xa4), good);
  EXPECT_EQ(loaded(forum), (std::vector<Id32>{p, Id(0xa4)}));
}

TEST_F(ForumReads, ADatabaseFailureNamesTheTable) {
  rendered_.exec("DROP TABLE forumComment");
  auto items = load_forum_items(rendered_.db(), store_, Id(0xf0), license());
  ASSERT_FALSE(items.ok());
  EXPECT_EQ(items.error(), "forumComment: no such table: forumComment");
}

// A reply falls when its parent is not kept, and that can make further ones fall: 4 goes because 9
// is missing, then 5, then 6. One look at the list as it came would keep 5 and 6, so the pruning
// repeats until nothing changes.
TEST(ForumSelection, PrunesRepliesToAFixedPoint) {
  // Built by hand: the store never holds a reply cycle, but peers may send one.
  const Id32 key = Id(0xf0), lic = Id(0x11);
  auto link = [&](ItemKind kind, uint8_t hash, std::optional<Id32> post, std::optional<Id32> reply) {
    ItemLinks l;
    l.kind = kind;
    l.hash = Id(hash);
    l.forum = key;
    l.license = lic;
    l.post = post;
    l.reply_to = reply;
    return l;
  };
  const std::vector<ItemLinks> items = {
      link(ItemKind::Post, 1, {}, {}),
      link(ItemKind::Comment, 2, Id(1), Id(3)),  // a cycle 2 -> 3 -> 2 stays: both parents exist
      link(ItemKind::Comment, 3, Id(1), Id(2)),
      link(ItemKind::Comment, 4, Id(1), Id(9)),  // parent missing
      link(ItemKind::Comment, 5, Id(1), Id(4)),  // below a dropped one
      link(ItemKind::Comment, 6, Id(1), Id(5)),
  };
  const HashSet kept = select_consistent_items(key, lic, items, {});
  EXPECT_EQ(std::set<Id32>(kept.begin(), kept.end()), (std::set<Id32>{Id(1), Id(2), Id(3)}));
  EXPECT_TRUE(select_consistent_items(key, Id(0x12), items, {}).empty()) << "another licence keeps nothing";
}

TEST_F(ForumReads, FollowsComeSortedByTheirTime) {
  const Id32 forum = Id(0xf0);
  // Created first but with the latest time, so the order of creation cannot pass for the sorted
  // one.
  const Id32 late = follow(1, forum, {{"followedAt", I(300)}});
  const Id32 untimed = follow(1, forum, {{"description", T("d")}});
  // The fraction is cut off: 200.9 is read as 200.
  const Id32 floated = follow(1, forum, {{"followedAt", F(200.9)}});
  const Id32 first_of_equal = follow(1, forum, {{"followedAt", I(250)}, {"title", T("A")}});
  const Id32 other_forum = follow(1, Id(0xf1), {{"followedAt", I(1)}});
  follow(2, forum, {{"followedAt", I(5)}});
  // A follow whose licence is not 32 bytes (the schema refuses it, a
  // database may still hold it) is never read back.
  store::StoredDocument odd{D({{"_type", T("forumFollow")},
                               {"uid", B(user(1))},
                               {"forum", BI(forum)},
                               {"title", T("x")},
                               {"license", B(16, 1)}}),
                            user(1), std::nullopt};
  ASSERT_TRUE(sql_->put_document(Id(0x66), odd).ok());

  auto hashes = [](const std::vector<FollowRecord>& rs) {
    std::vector<Id32> out;
    for (const auto& r : rs) out.push_back(r.hash);
    return out;
  };
  const auto of_forum = find_follows(store_, user(1), forum);
  // A follow without a time sorts first, even before the one at 1 in the other forum; then come
  // 200, 250 and 300.
  EXPECT_EQ(hashes(of_forum), (std::vector<Id32>{untimed, floated, first_of_equal, late}));
  EXPECT_EQ(of_forum[1].followed_at, 200);
  EXPECT_EQ(of_forum[0].description, "d");
  EXPECT_EQ(of_forum[0].title, "Forum");
  // Four follows of this forum and one of the other. Neither the follow of user 2 nor the one with
  // the 16-byte licence is counted.
  EXPECT_EQ(find_follows(store_, user(1), std::nullopt).size(), 5u);
  EXPECT_EQ(find_follows(store_, user(1), std::nullopt).front().hash, untimed);
  EXPECT_EQ(hashes(find_follows(store_, user(1), Id(0xf1))), (std::vector<Id32>{other_forum}));
  ASSERT_TRUE(find_follow(store_, user(1), forum));
  EXPECT_EQ(find_follow(store_, user(1), forum)->hash, untimed);
  EXPECT_FALSE(find_follow(store_, user(3), forum));
}

TEST_F(ForumReads, EqualFollowTimesKeepTheStoreOrder) {
  const Id32 forum = Id(0xf0);
  follow(1, forum, {{"followedAt", I(7)}, {"title", T("one")}});
  follow(1, forum, {{"followedAt", I(7)}, {"title", T("two")}});
  follow(1, forum, {{"followedAt", I(7)}, {"title", T("three")}});
  // The store's own order is asked for and not assumed, since it need not be the order of the
  // three calls. Equal times must keep it, so the sort has to be stable; which follow find_follow
  // gives depends on that.
  auto rows = store_.query(store::Filter::eq({}, "_type", T("forumFollow")));
  ASSERT_TRUE(rows.ok());
  std::vector<Id32> store_order;
  for (const auto& [hash, doc] : *rows) store_order.push_back(hash);
  std::vector<Id32> read;
  for (const auto& r : find_follows(store_, user(1), forum)) read.push_back(r.hash);
  EXPECT_EQ(read, store_order);
  EXPECT_EQ(find_follow(store_, user(1), forum)->hash, store_order.front());
}

TEST_F(ForumReads, AStoreFailureReadsAsNoFollows) {
  follow(1, Id(0xf0));
  counted_->fail("query");
  // Capture starts before the read, whose one line on stderr is the sole sign of the failure: the
  // empty list looks the same as having no follows.
  sorv_test::CaptureStderr err;
  EXPECT_TRUE(find_follows(store_, user(1), std::nullopt).empty());
  const auto lines = err.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[forums] follows: ", 0), 0u) << lines[0];
}

// Only the boolean true counts as withdrawn. A withdrawn in the content keeps its place and is
// turned into a boolean, so 1 becomes false; without one, false is added at the end. A hash in the
// content stays as a second entry behind the real one.
TEST(ForumItemAnswer, StartsWithTheHashAndHasABooleanWithdrawn) {
  struct Case {
    const char* name;
    CborValue content;
    CborValue answer;
  };
  const Id32 h = Id(0x21);
  const Case cases[] = {
      {"no withdrawn", M({{"title", T("t")}}), M({{"hash", BI(h)}, {"title", T("t")}, {"withdrawn", Bool(false)}})},
      {"withdrawn 1", M({{"withdrawn", I(1)}, {"title", T("t")}}),
       M({{"hash", BI(h)}, {"withdrawn", Bool(false)}, {"title", T("t")}})},
      {"withdrawn true", M({{"withdrawn", Bool(true)}}), M({{"hash", BI(h)}, {"withdrawn", Bool(true)}})},
      {"a hash in the content", M({{"hash", T("x")}}),
       M({{"hash", BI(h)}, {"hash", T("x")}, {"withdrawn", Bool(false)}})},
  };
  for (const auto& c : cases) {
    ForumItem item{c.content, {}};
    item.links.hash = h;
    EXPECT_EQ(wire(item_answer(item)), wire(c.answer)) << c.name;
  }
  ForumItem item{M({{"title", T("t")}}), {}};
  item.links.hash = h;
  // Extra fields come after the withdrawn that was added.
  EXPECT_EQ(wire(item_answer(item, {{"commentCount", I(3)}})),
            wire(M({{"hash", BI(h)}, {"title", T("t")}, {"withdrawn", Bool(false)}, {"commentCount", I(3)}})));
}

}  // namespace
}  // namespace forums::testing
