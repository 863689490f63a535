// The page's reads of discussions and comments over rows rendered into a
// real `rendered.db`: order by activity, the appended entries, the option
// maps, paging and the answers for what is missing or damaged.
#include "discussions/discussions.hpp"

#include <gtest/gtest.h>

#include "page_server.hpp"

namespace backend {
namespace discussions_test {
namespace {

using namespace sorv_test;
using testing::PageAnswer;

// Seeds for `IdBytes`. Both lie above the highest seed the tests give to a row (120), so a user's
// id cannot be mistaken for a row's.
constexpr uint8_t kAnn = 0xA1, kBob = 0xB0;

CborValue member(uint8_t user, const char* role = "member") {
  return M({{"role", T(role)}, {"userId", B(IdBytes(user))}});  // stored keys come sorted
}

// Rows go into the database through `rows_` and come back through `page_.call`, so the tests see
// what the page would see. gtest builds a new fixture for each test, which is why they can reuse
// the same small ids.
class DiscussionsTest : public ::testing::Test {
 protected:
  // A discussion; `created` none leaves `createdAt` out.
  void discussion(uint8_t id, std::vector<CborValue> members, std::optional<int64_t> created,
                  std::optional<base::Bytes> parent = std::nullopt, std::vector<std::pair<std::string, CborValue>> more = {}) {
    // The entries are not in sorted order here. The first list test expects `_type`, `createdAt`,
    // `members`, `title` back, so the order of `e` does not decide the order of the answer.
    std::vector<std::pair<std::string, CborValue>> e{{"_type", T("discussion")},
                                                     {"title", T("d" + std::to_string(id))},
                                                     {"members", A(std::move(members))}};
    // An absent `createdAt` is a case of its own: no null or zero is written in its place.
    if (created) e.emplace_back("createdAt", I(*created));
    if (parent) e.emplace_back("parent", B(*parent));
    for (auto& m : more) e.push_back(std::move(m));
    rows_.put("discussion", IdBytes(id), M(std::move(e)));
  }
  void comment(uint8_t id, std::vector<std::pair<std::string, CborValue>> entries) {
    // The caller's entries come without `_type`. It is put in front of them here, so a test names
    // just what matters to it.
    entries.insert(entries.begin(), {"_type", T("comment")});
    rows_.put("comment", IdBytes(id), M(std::move(entries)));
  }

  // The hashes' first bytes of a list answer, in order.
  static std::vector<int> ids(const PageAnswer& a) {
    std::vector<int> out;
    // A failed call gives -1, which no byte can equal. A test that expects an empty list therefore
    // fails on an error answer instead of passing by accident.
    if (!a.ok()) return {-1};
    // Assumes that an ok answer is an array whose items carry a nonempty byte string under `hash`;
    // the pointers are followed without a check.
    for (const auto& item : *a.value->as_array()) out.push_back(item.get("hash")->as_bytes()->front());
    return out;
  }
  // One entry of each item of a list answer, as its debug form ("-" when absent).
  static std::vector<std::string> field(const PageAnswer& a, const char* name) {
    std::vector<std::string> out;
    // The failure's own text takes the place of the values, so the mismatch that gtest prints
    // shows why the call failed.
    if (!a.ok()) return {a.describe()};
    // The debug form keeps the type in view: `Integer(0)` is an entry that is present and zero,
    // "-" is one that is absent.
    for (const auto& item : *a.value->as_array()) out.push_back(item.get(name) ? item.get(name)->debug() : "-");
    return out;
  }

  // Must stay declared before the two references below, which are bound to parts of it.
  testing::BackendPage backend_;
  testing::RenderedRows& rows_ = backend_.rows;
  testing::PageServer& page_ = backend_.page;
};

// Sorted by activity: 1 leads through its comment at 800, then come 2 (500), 6 (300) and 7 (250).
// 5 follows whether its creation at 200 or its comment at 50 counts, and 3 is last with no time at
// all. 4 is newer than these but is not Ann's.
TEST_F(DiscussionsTest, ListsAUsersDiscussionsByNewestActivity) {
  // 1: old, but a recent comment; 2: newest creation, no comment; 3: no
  // createdAt; 4: Bob's only; 5: a stored latestMessageTime; 6: under a
  // named workspace.
  rows_.put("workspace", IdBytes(0x70), M({{"_type", T("workspace")}, {"name", T("Team")}}));
  // A workspace without a name: discussion 7 hangs under it and must come back without
  // `workspaceName`, not with an empty one.
  rows_.put("workspace", IdBytes(0x71), M({{"_type", T("workspace")}}));
  discussion(1, {member(kAnn)}, 100);
  discussion(2, {member(kAnn), member(kBob)}, 500);
  discussion(3, {member(kAnn)}, std::nullopt);
  discussion(4, {member(kBob)}, 900);
  discussion(5, {member(kAnn)}, 200, std::nullopt, {{"latestMessageTime", I(7)}});
  // Ann is a member twice, with two roles, yet the discussion may appear just once in her list.
  discussion(6, {member(kAnn), member(kAnn, "admin")}, 300, IdBytes(0x70));
  discussion(7, {member(kAnn)}, 250, IdBytes(0x71));
  comment(0x20, {{"parent", B(IdBytes(1))}, {"createdAt", I(800)}});
  // An older comment on the same discussion; the answer must report 800, the newest, and not 150.
  comment(0x21, {{"parent", B(IdBytes(1))}, {"createdAt", I(150)}});
  // Discussion 5 already stores a `latestMessageTime` of 7. This comment at 50 must not replace
  // it.
  comment(0x22, {{"parent", B(IdBytes(5))}, {"createdAt", I(50)}});

  PageAnswer a = page_.call("discussion.list", A({B(IdBytes(kAnn))}));
  EXPECT_EQ(ids(a), (std::vector<int>{1, 2, 6, 7, 5, 3}));
  // In the order of the list above: 800 comes from a comment, 7 from the stored entry, and a
  // discussion with neither answers 0 instead of leaving the entry out.
  EXPECT_EQ(field(a, "latestMessageTime"), (std::vector<std::string>{"Integer(800)", "Integer(0)", "Integer(0)",
                                                                      "Integer(0)", "Integer(7)", "Integer(0)"}));
  EXPECT_EQ(field(a, "workspaceName"), (std::vector<std::string>{"-", "-", "Text(\"Team\")", "-", "-", "-"}));
  // hash, the content in its stored order, then the appended entries.
  ASSERT_TRUE(a.ok());
  const auto& first = a.value->as_array()->front();
  std::vector<std::string> keys;
  for (const auto& [k, v] : *first.as_map()) keys.push_back(*k.as_text());
  // This discussion has no parent, so `workspaceName` is missing from the end of the keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"hash", "_type", "createdAt", "members", "title", "latestMessageTime"}));

  EXPECT_EQ(ids(page_.call("discussion.list", A({B(IdBytes(kBob))}))), (std::vector<int>{4, 2}));
  // A user without discussions gets an empty list and no error; an error would show up as -1.
  EXPECT_EQ(ids(page_.call("discussion.list", A({B(IdBytes(0x55))}))), std::vector<int>{});
}

// Ann has 61 discussions: ids 1 to 60, created at 1001 to 1060, and 0x51, created at 2 and so the
// oldest. That is more than the default page of 50, so a missing limit and a huge one give
// different counts.
TEST_F(DiscussionsTest, ListOptions) {
  for (uint8_t i = 1; i <= 60; ++i) discussion(i, {member(kAnn)}, 1000 + i);
  discussion(0x50, {member(kBob)}, 1, IdBytes(0x70));
  discussion(0x51, {member(kAnn)}, 2, IdBytes(0x70));
  struct Case {
    CborValue options;
    std::vector<int> want;  // empty with `count` set: only the count
    size_t count;
  };
  std::vector<int> newest50, from6to15;
  // Ids 60 down to 11, which makes 50.
  for (int i = 60; i > 10; --i) newest50.push_back(i);
  // A skip of 5 drops 60 to 56, so the next ten are 55 down to 46. The name counts places in the
  // list, not ids.
  for (int i = 55; i > 45; --i) from6to15.push_back(i);
  // A limit of -1 falls back to the default 50, while 0 is taken at its word. Where a key comes
  // twice, the value of the wrong type is passed over: 2.5 then 3 gives 3, and 3 then "9" gives 3
  // as well. A `parent` that is not bytes counts as absent, so Ann's own list answers with 60
  // first.
  const Case cases[] = {
      {M(), newest50, 50},
      {M({{"limit", I(10)}, {"skip", I(5)}}), from6to15, 10},
      {M({{"limit", I(0)}}), {}, 0},
      {M({{"limit", I(-1)}}), newest50, 50},
      {M({{"limit", F(2.5)}, {"limit", I(3)}}), {60, 59, 58}, 3},
      {M({{"limit", I(3)}, {"limit", T("9")}}), {60, 59, 58}, 3},
      // 2^63 and more: no limit, or a skip past every row.
      {M({{"limit", U(uint64_t(1) << 63)}}), {}, 61},
      {M({{"skip", U(~uint64_t(0))}, {"limit", I(2)}}), {}, 0},
      {M({{"skip", U(uint64_t(1) << 63)}}), {}, 0},
      // Under a parent, member or not; the uid plays no part.
      {M({{"parent", B(IdBytes(0x70))}}), {0x51, 0x50}, 2},
      {M({{"parent", T("x")}, {"limit", I(1)}}), {60}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.debug());
    PageAnswer a = page_.call("discussion.list", A({B(IdBytes(kAnn)), c.options}));
    ASSERT_TRUE(a.ok()) << a.describe();
    EXPECT_EQ(a.value->as_array()->size(), c.count);
    // The case with a limit of 2^63 leaves `want` empty although 61 rows come back; its ids are
    // not compared.
    if (!c.want.empty()) {
      EXPECT_EQ(ids(a), c.want);
    }
  }
  // Even an empty uid is accepted when a parent is given, and the answer is the same as for Ann.
  EXPECT_EQ(ids(page_.call("discussion.list", A({B(base::Bytes{}), M({{"parent", B(IdBytes(0x70))}})}))),
            (std::vector<int>{0x51, 0x50}));
  // Options that are not a map are treated as if none were sent, hence the default 50.
  EXPECT_EQ(ids(page_.call("discussion.list", A({B(IdBytes(kAnn)), T("not a map")}))).size(), 50u);
}

TEST_F(DiscussionsTest, OneDiscussionByHashOrParent) {
  discussion(1, {member(kAnn)}, 100, IdBytes(0x70));
  comment(0x20, {{"parent", B(IdBytes(1))}, {"createdAt", I(800)}});
  // JSON the database reads, with a buffer that is no hexadecimal.
  rows_.put_raw("discussion", IdBytes(3), R"({"parent": {"__buf": "71"}, "x": {"__buf": "q"}})");

  // The comparison is between debug forms, so the order counts too: hash first, the stored content
  // next, the appended time last.
  const CborValue want = M({{"hash", B(IdBytes(1))}, {"_type", T("discussion")}, {"createdAt", I(100)},
                            {"members", A({member(kAnn)})}, {"parent", B(IdBytes(0x70))}, {"title", T("d1")},
                            {"latestMessageTime", I(800)}});
  struct Case {
    const char* method;
    // None sends no arguments at all, which differs from sending an empty array.
    std::optional<CborValue> args;
    std::string want;  // the answer's debug form, or "code text"
  };
  // The two methods look in different places: id 1 is found by `get` but not by `getByParent`,
  // because no row has it as parent. A second argument is ignored. A hash of 31 bytes has the
  // right type and so answers 404, while a wrong type answers 400.
  const Case cases[] = {
      {"discussion.get", A({B(IdBytes(1))}), want.debug()},
      {"discussion.getByParent", A({B(IdBytes(0x70)), I(9)}), want.debug()},
      {"discussion.get", A({B(IdBytes(9))}), "404 Discussion not found"},
      {"discussion.get", A({B(base::Bytes(31, 1))}), "404 Discussion not found"},
      {"discussion.getByParent", A({B(IdBytes(1))}), "404 Discussion not found"},
      {"discussion.get", A({T("x")}), "400 expected [uid: bytes]"},
      {"discussion.getByParent", std::nullopt, "400 expected [uid: bytes]"},
      {"discussion.members", A(), "400 expected [uid: bytes]"},
      {"discussion.list", A({Null()}), "400 expected [uid: bytes]"},
      {"discussion.get", M(), "400 args must be array"},
      {"discussion.list", T("x"), "400 args must be array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + (c.args ? c.args->debug() : "-"));
    EXPECT_EQ(page_.call(c.method, c.args).describe(), c.want);
  }
  // Row 3 is found, since its parent buffer is 71, and then fails to convert because of `x`. That
  // must be a 500, not a 404 that would hide the row.
  PageAnswer by_parent = page_.call("discussion.getByParent", A({B(H("71"))}));
  EXPECT_EQ(by_parent.code, 500);
  EXPECT_EQ(by_parent.message.rfind("decode: ", 0), 0u) << by_parent.message;

  // Text that is no JSON at all, found by its hash, fails to convert.
  rows_.put_raw("discussion", IdBytes(2), "{broken");
  // `get` reports a damaged row as an error, while the list methods drop it. Just the prefix is
  // compared, as the rest is the decoder's own text.
  for (auto args : {A({B(IdBytes(2))}), A({B(IdBytes(3))})}) {
    PageAnswer a = page_.call("discussion.get", args);
    EXPECT_EQ(a.code, 500);
    EXPECT_EQ(a.message.rfind("decode: ", 0), 0u) << a.message;
  }
}

TEST_F(DiscussionsTest, DamagedRowsAreLeftOutOfLists) {
  discussion(1, {member(kAnn)}, 100);
  // This text is valid JSON and names Ann as a member, so the damage lies in the buffer `x` alone
  // and shows when the content is converted.
  rows_.put_raw("discussion", IdBytes(2),
                "{\"members\": [{\"userId\": {\"__buf\": \"" + base::to_hex(IdBytes(kAnn)) + "\"}}], \"x\": {\"__buf\": \"q\"}}");
  comment(0x20, {{"createdAt", I(5)}});
  // The comment table's indexes refuse text that is no JSON at all.
  rows_.put_raw("comment", IdBytes(0x21), R"({"createdAt": 9, "x": {"__buf": "q"}})");
  EXPECT_EQ(ids(page_.call("discussion.list", A({B(IdBytes(kAnn))}))), std::vector<int>{1});
  // The damaged comment is the newer one (9 against 5) and would come first if it were kept.
  EXPECT_EQ(ids(page_.call("comment.tree", A())), std::vector<int>{0x20});
}

TEST_F(DiscussionsTest, RowsThatAreNotJsonAreLeftOutOfListsWithOneLine) {
  discussion(1, {member(kAnn)}, 100);
  discussion(4, {member(kAnn)}, 50, IdBytes(0x70));
  rows_.put_raw("discussion", IdBytes(2), "not json");
  // The workspace a listed discussion hangs under: its name is not read.
  rows_.put_raw("workspace", IdBytes(0x70), "not json");
  struct Case {
    const char* what;
    CborValue args;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"a member's list", A({B(IdBytes(kAnn))}), {1, 4}},
      {"the list under a parent", A({B(IdBytes(kAnn)), M({{"parent", B(IdBytes(0x70))}})}), {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case and before the call, so the lines compared below are those of one
    // call.
    sorv_test::CaptureStderr err;
    PageAnswer a = page_.call("discussion.list", c.args);
    EXPECT_EQ(ids(a), c.want);
    // In both cases the last item is discussion 4, whose workspace row cannot be read. It stays in
    // the list and just lacks the name.
    EXPECT_EQ(field(a, "workspaceName").back(), "-");
    EXPECT_EQ(err.lines(), std::vector<std::string>{"discussion.list: rows whose content is not JSON left out"});
  }
}

TEST_F(DiscussionsTest, MemberHistory) {
  render_sqlite::SqliteRenderer renderer(rows_.db(), {});
  // The table has to exist before the inserts below can run.
  ASSERT_TRUE(renderer.ensure_temporal_table("discussion_members").ok());
  // An SQL blob literal, x'..', because the document is stored as raw bytes and not as hex text.
  const std::string doc = "x'" + base::to_hex(IdBytes(1)) + "'";
  // The rows go in the other way round from the answer: 'b' with 20 first, 'a' with 10 second. The
  // values 30 and x'0a' come back as `removedAt` and `removedBy`; where they are NULL, both
  // entries are left out.
  rows_.exec("INSERT INTO discussion_members VALUES (" + doc + ", 'b', 20, NULL, 30, x'0a', '{\"role\":\"member\"}');"
             "INSERT INTO discussion_members VALUES (" + doc + ", 'a', 10, NULL, NULL, NULL, '{\"role\":\"owner\"}');");
  EXPECT_EQ(page_.call("discussion.members", A({B(IdBytes(1))})).describe(),
            A({M({{"role", T("owner")}}), M({{"role", T("member")}, {"removedAt", I(30)}, {"removedBy", B(H("0a"))}})})
                .debug());
  EXPECT_EQ(page_.call("discussion.members", A({B(IdBytes(2))})).describe(), A().debug());
  // One unreadable row makes the whole history fail, unlike the discussion list, which leaves such
  // a row out.
  rows_.exec("INSERT INTO discussion_members VALUES (" + doc + ", 'c', 40, NULL, NULL, NULL, 'oops');");
  PageAnswer bad = page_.call("discussion.members", A({B(IdBytes(1))}));
  EXPECT_EQ(bad.code, 500);
  EXPECT_EQ(bad.message.rfind("decode temporal row: ", 0), 0u) << bad.message;
}

TEST_F(DiscussionsTest, CommentPages) {
  // Top-level comments 1..5 (createdAt 10..50); 6 hangs under a document;
  // 7 and 8 reply to comment 1.
  for (uint8_t i = 1; i <= 5; ++i) comment(i, {{"createdAt", I(i * 10)}, {"body", T("c")}});
  // The newest of comments 1 to 6, so it would lead the top-level list if its parent did not keep
  // it out.
  comment(6, {{"createdAt", I(60)}, {"parent", B(IdBytes(0x70))}});
  comment(7, {{"createdAt", I(70)}, {"replyTo", B(IdBytes(1))}});
  comment(8, {{"createdAt", I(15)}, {"replyTo", B(IdBytes(1))}});
  struct Case {
    CborValue args;
    std::vector<int> want;
  };
  // Both bounds are exclusive: before 40 and after 10 leaves 20 and 30, so 3 and 2. An unknown
  // sort word means newest first, and "aSc" shows that case does not matter. A second `sortOrder`
  // of the wrong type is ignored, but a second `before` of 2^64-1 replaces the 30 and cuts nothing
  // off.
  const Case cases[] = {
      {A(), {5, 4, 3, 2, 1}},
      {A({Null()}), {5, 4, 3, 2, 1}},
      {A({Null(), M({{"sortOrder", T("aSc")}})}), {1, 2, 3, 4, 5}},
      {A({Null(), M({{"sortOrder", T("ascending")}})}), {5, 4, 3, 2, 1}},
      {A({Null(), M({{"sortOrder", T("asc")}, {"sortOrder", I(1)}})}), {1, 2, 3, 4, 5}},
      {A({Null(), M({{"before", I(40)}, {"after", I(10)}})}), {3, 2}},
      {A({Null(), M({{"before", I(30)}, {"after", I(30)}})}), {}},
      {A({Null(), M({{"before", I(20)}, {"after", I(40)}})}), {}},
      {A({Null(), M({{"before", I(30)}, {"before", U(~uint64_t(0))}})}), {5, 4, 3, 2, 1}},
      {A({Null(), M({{"before", I(-5)}})}), {}},
      {A({Null(), M({{"limit", I(2)}, {"skip", I(1)}})}), {4, 3}},
      {A({Null(), M({{"limit", I(-2)}})}), {5, 4, 3, 2, 1}},
      {A({Null(), M({{"limit", U(uint64_t(1) << 63)}})}), {5, 4, 3, 2, 1}},
      {A({B(IdBytes(1))}), {7, 8}},
      {A({B(IdBytes(1)), M({{"sortOrder", T("ASC")}, {"after", I(20)}})}), {7}},
      {A({B(IdBytes(2))}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.debug());
    EXPECT_EQ(ids(page_.call("comment.tree", c.args)), c.want);
  }
  // A wrong first argument answers 500 in this method, while arguments that are no array still
  // answer 400.
  for (const auto& args : {A({I(5)}), A({T("x")}), A({M()})})
    EXPECT_EQ(page_.call("comment.tree", args).describe(), "500 first arg must be bytes or null") << args.debug();
  EXPECT_EQ(page_.call("comment.tree", M()).describe(), "400 args must be array");
}

TEST_F(DiscussionsTest, AHundredCommentsAPage) {
  // The counter is an int and is narrowed for the id; 120 fits in a byte, so the ids stay
  // distinct.
  for (int i = 1; i <= 120; ++i) comment(static_cast<uint8_t>(i), {{"createdAt", I(i)}});
  PageAnswer a = page_.call("comment.tree", A());
  ASSERT_TRUE(a.ok()) << a.describe();
  EXPECT_EQ(a.value->as_array()->size(), 100u);
  // The 100 kept are the newest, so the page drops comments from the old end.
  EXPECT_EQ(ids(a).front(), 120);
}

TEST_F(DiscussionsTest, QueryPlansUseTheOrderingIndexes) {
  // The last column of SQLite's EXPLAIN QUERY PLAN is the readable detail, which names the index
  // used. The lines are joined so that one search covers the whole plan.
  auto plan = [&](const std::string& sql) {
    std::string all;
    for (auto& row : rows_.rows("EXPLAIN QUERY PLAN " + sql)) all += row.back() + "\n";
    return all;
  };
  for (bool by_parent : {false, true}) {
    // Both forms of the list query must reach comments through the index on parent and creation
    // time. Renaming an index breaks these checks even if the plan stays the same.
    std::string p = plan(discussions::discussion_list_sql(by_parent));
    EXPECT_NE(p.find("idx_comment_parent_created"), std::string::npos) << p;
  }
  std::string replies = plan(discussions::comment_tree_sql(true, 10, std::nullopt, false));
  EXPECT_NE(replies.find("idx_comment_replyto_created"), std::string::npos) << replies;
}

}  // namespace
}  // namespace discussions_test
}  // namespace backend
