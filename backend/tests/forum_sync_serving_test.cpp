// forum.sync as a host serves it: who is admitted, how the arguments are
// read, and which records of a forum go out, in which order and pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "forum_support.hpp"
#include "forums/sync.hpp"
#include "sorv-testing/capture_stderr.hpp"

namespace forums::testing {
namespace {

constexpr uint8_t kHost = 1;    // the serving identity
constexpr uint8_t kCaller = 2;  // the peer's identity

// The tests reach the code by two routes. serve() and served() call serve_forum_sync directly on
// store_, which shows the selection and paging by themselves. register_with() puts forum.sync on
// server_, so that call() also passes through the admission of the caller, the reading of the
// arguments and the shape of the answer; only this route uses peers_.
class ForumSyncServing : public ForumMethods {
 protected:
  void SetUp() override {
    // The base goes first, because peers_ is built from services_, which this class does not set
    // up itself.
    ForumMethods::SetUp();
    peers_ = ForumPeers::create(services_->store, nullptr);
  }

  // Serves `since` (and `limit`) of `forum` to the caller.
  base::Expected<std::vector<store::Envelope>, SyncRefusal> serve(const Id32& forum, uint64_t since = 0,
                                                                   std::optional<uint64_t> limit = std::nullopt,
                                                                   size_t budget = sorv_sync::protocol::kPageBudget) {
    // The host is always kHost and the caller always kCaller, so what a test gets back depends on
    // who follows the forum and on how its documents are shared.
    ServeRequest r{user(kHost), user(kCaller), SyncArgs{forum, since, limit}};
    return serve_forum_sync(store_, r, budget);
  }
  // The hashes served, in answer order.
  std::vector<Id32> served(const Id32& forum, uint64_t since = 0) {
    auto page = serve(forum, since);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros cannot be used in a function that
    // returns a value. A refusal therefore gives an empty list but is still recorded as a failure,
    // so a test that expects an empty answer cannot pass on a refusal.
    EXPECT_TRUE(page.ok()) << (page.ok() ? "" : page.error().message);
    std::vector<Id32> out;
    if (page.ok())
      for (const auto& e : *page) out.push_back(e.hash);
    return out;
  }
  static bool has(const std::vector<Id32>& list, const Id32& h) {
    return std::find(list.begin(), list.end(), h) != list.end();
  }
  // A hash without a log entry gives -1, which fails the "received later" checks instead of
  // dereferencing nothing.
  int64_t received_at(const Id32& h) {
    auto e = log_entry(h);
    return e ? e->received_at : -1;
  }
  // The uid names the author while the store is called as kHost. The document goes straight to
  // store_.create, so the share and the write map, taken from the registered schema, have to be
  // spelled out here.
  Id32 statement(uint8_t author, const Id32& forum, const std::string& subject_type, const Id32& subject) {
    // Stored here, as what reached the host from its author.
    Fields all{{"uid", B(user(author))}, {"forum", BI(forum)},       {"kind", T("score")},
               {"subjectType", T(subject_type)}, {"subject", BI(subject)}, {"score", I(1)},
               {"share", public_share()},
               {"write", store::write_rules_to_value(*store_.schema("forumStatement"))}};
    return must(store_.create("forumStatement", D(std::move(all)), user(kHost)));
  }
  // forum.sync registered with a lookup that knows only the sessions given.
  void register_with(std::optional<sdk::Peer> caller) {
    // The lookup ignores the session number and answers every session alike; nullopt makes each
    // caller unknown. The peer is captured by value, so the registered lambda does not depend on
    // this function's parameter staying alive.
    register_sync_method(
        server_, [caller](uint64_t) { return caller; }, peers_);
  }

  std::shared_ptr<ForumPeers> peers_;
};

TEST_F(ForumSyncServing, AdmissionComesBeforeTheArguments) {
  register_with(std::nullopt);
  // Each of these argument lists is refused with 400 once the caller is admitted: not an array, no
  // key, a key of 31 bytes. Getting 401 for all three shows that the session is looked up before
  // the arguments are judged.
  for (const CborValue& args : {M({}), A({}), A({B(Bytes(31, 1))})})
    EXPECT_EQ(wire(call("forum.sync", args)), refusal(401, "unknown peer")) << args.debug();
}

TEST_F(ForumSyncServing, ArgumentsAreReadAsTheyCome) {
  const Id32 key = Id(0xf0);
  struct Case {
    const char* name;
    CborValue args;
    std::optional<SyncArgs> read;  // none: refused
    std::string refusal;
  };
  // Only the key can cause a refusal, with a shorter message when the arguments are no array at
  // all. A since that is negative, text, a float or absent reads as 0, and a limit that is
  // negative or text reads as no limit. The "negative limit" row holds the key twice, 3 and then
  // -1, and expects no limit, so the 3 must not be picked up. Elements of the wrong type after the
  // key are passed over.
  const Case cases[] = {
      {"a map", M({{"forumKey", BI(key)}}), std::nullopt, "expected [forumKey, since]"},
      {"empty", A({}), std::nullopt, "expected [forumKey: 32 bytes, since]"},
      {"31 bytes", A({B(Bytes(31, 0xf0)), U(1)}), std::nullopt, "expected [forumKey: 32 bytes, since]"},
      {"a text key", A({T("key")}), std::nullopt, "expected [forumKey: 32 bytes, since]"},
      {"key alone", A({BI(key)}), SyncArgs{key, 0, std::nullopt}, ""},
      {"negative", A({BI(key), I(-5)}), SyncArgs{key, 0, std::nullopt}, ""},
      {"text since", A({BI(key), T("x")}), SyncArgs{key, 0, std::nullopt}, ""},
      {"float since", A({BI(key), F(1.5)}), SyncArgs{key, 0, std::nullopt}, ""},
      {"extra element", A({BI(key), U(7), T("x")}), SyncArgs{key, 7, std::nullopt}, ""},
      {"limit", A({BI(key), U(7), M({{"limit", U(500)}})}), SyncArgs{key, 7, 500}, ""},
      {"negative limit", A({BI(key), U(7), M({{"limit", U(3)}, {"limit", I(-1)}})}), SyncArgs{key, 7, std::nullopt},
       ""},
      {"text limit", A({BI(key), U(7), M({{"limit", T("9")}})}), SyncArgs{key, 7, std::nullopt}, ""},
  };
  for (const auto& c : cases) {
    auto read = read_sync_args(c.args);
    if (c.read) {
      // ASSERT, because the next line dereferences the result.
      ASSERT_TRUE(read.ok()) << c.name;
      EXPECT_EQ(*read, *c.read) << c.name;
    } else {
      ASSERT_FALSE(read.ok()) << c.name;
      // Code and message are compared together. The extra parentheses keep the comma inside the
      // braces from splitting the macro's arguments.
      EXPECT_EQ(read.error(), (SyncRefusal{400, c.refusal})) << c.name;
    }
  }
}

TEST_F(ForumSyncServing, AnAdmittedCallerIsRefusedOrServedByItsArguments) {
  const Id32 forum = Id(0xf0);
  // Without the host's own follow the answer would be empty, and the last part of this test would
  // have no record to look at.
  follow(kHost, forum);
  const Id32 p = post(forum);
  sdk::Peer caller{user(kHost), user(kCaller), Bytes(32, 0xaa), Bytes(32, 0xbb), "quorin", true};
  register_with(caller);
  // The same arguments that gave 401 to an unknown peer now give 400, each with the message that
  // fits its shape.
  EXPECT_EQ(wire(call("forum.sync", M({}))), refusal(400, "expected [forumKey, since]"));
  EXPECT_EQ(wire(call("forum.sync", A({}))), refusal(400, "expected [forumKey: 32 bytes, since]"));
  // A since of -5 is read as 0, so the post is served as if the whole forum had been asked for.
  const CborValue answer = data(call("forum.sync", A({BI(forum), I(-5)})));
  ASSERT_TRUE(answer.is_array());
  // The size is asserted before element 0 is taken.
  ASSERT_EQ(answer.as_array()->size(), 1u);
  EXPECT_EQ(*(*answer.as_array())[0].get("hash"), BI(p));
}

TEST_F(ForumSyncServing, TheAnswerCarriesSignaturesOnlyWhereTheHostKeepsThem) {
  const Id32 forum = Id(0xf0);
  follow(kHost, forum);
  const Id32 signed_post = post(forum);
  // The signer is removed between the two posts, so the first is stored with a signature and the
  // second without one.
  store_.with_signer(nullptr);
  const Id32 unsigned_post = post(forum);
  register_with(sdk::Peer{user(kHost), user(kCaller), Bytes(32, 0xaa), Bytes(32, 0xbb), "quorin", true});
  const CborValue answer = data(call("forum.sync", A({BI(forum)})));
  ASSERT_TRUE(answer.is_array());
  ASSERT_EQ(answer.as_array()->size(), 2u);
  for (const auto& record : *answer.as_array()) {
    const bool is_signed = *record.get("hash") == BI(signed_post);
    EXPECT_TRUE(is_signed || *record.get("hash") == BI(unsigned_post));
    // The key must be absent from the unsigned record, not present with an empty value: get() has
    // to return a null pointer for it.
    EXPECT_EQ(record.get("signed") != nullptr, is_signed);
    EXPECT_TRUE(record.get("receivedAt"));
  }
}

TEST_F(ForumSyncServing, AHostServesOnlyForumsItFollows) {
  const Id32 forum = Id(0xf0);
  post(forum);
  follow(kCaller, forum);  // the caller's follow does not count
  // An unfollowed forum gives an empty page, not a refusal; served() would record a failure if the
  // call were refused.
  EXPECT_TRUE(served(forum).empty());
  EXPECT_TRUE(served(forum, 5).empty());
}

TEST_F(ForumSyncServing, SinceIsExclusiveAndTheAnswerIsByReceipt) {
  const Id32 forum = Id(0xf0);
  follow(kHost, forum);
  const Id32 p = post(forum);
  const Id32 c = comment(forum, p);
  // The pause gives q a later receipt time than c. Without it the two could tie, and their order
  // in the answer would prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  const Id32 q = post(forum);  // gathered before c, received after it

  const auto all = served(forum);
  EXPECT_EQ(all.size(), 3u);
  // The comparison is strict, so records with equal receipt times may stand in either order; p and
  // c are stored without a pause and may well share one.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [&](const Id32& a, const Id32& b) {
    return received_at(a) < received_at(b);
  }));
  // An answer that listed the posts first and then the comments would put q ahead of c and fail
  // here.
  EXPECT_LT(std::find(all.begin(), all.end(), c) - all.begin(), std::find(all.begin(), all.end(), q) - all.begin());

  const int64_t newest = received_at(q);
  // If the newest receipt time were 100, a since of 100 would give nothing, and the since of 99
  // used below would give exactly the records received at 100.
  EXPECT_TRUE(served(forum, static_cast<uint64_t>(newest)).empty());
  // Collected from the full answer rather than written as q alone, so the comparison holds for
  // however many records share the newest time, and it checks their order too.
  std::vector<Id32> newest_group;
  for (const auto& h : all)
    if (received_at(h) == newest) newest_group.push_back(h);
  EXPECT_EQ(served(forum, static_cast<uint64_t>(newest - 1)), newest_group);
}

TEST_F(ForumSyncServing, OnlyTheConsistentSelectionIsServed) {
  const Id32 forum = Id(0xf0), elsewhere = Id(0xf1);
  follow(kHost, forum);
  const Id32 p = post(forum);
  // This post carries another license than the follow, so it is left out, and the comment and the
  // statement that hang on it are left out with it.
  const Id32 foreign = post(forum, {}, other_license());
  const Id32 on_foreign = comment(forum, foreign, {}, other_license());
  const Id32 c1 = comment(forum, p);
  const Id32 r1 = comment(forum, p, {{"replyTo", BI(c1)}});
  const Id32 lost = comment(forum, foreign, {}, other_license());
  // r_lost sits on the served post p but answers a comment that is not served. The two replies
  // after it form a chain, which shows that the exclusion passes down through every level and not
  // just to direct replies.
  const Id32 r_lost = comment(forum, p, {{"replyTo", BI(lost)}});
  const Id32 r_lost2 = comment(forum, p, {{"replyTo", BI(r_lost)}});
  const Id32 r_lost3 = comment(forum, p, {{"replyTo", BI(r_lost2)}});
  const Id32 on_unstored = comment(forum, Id(0x77));
  // A crossOf that names a stored document of the wrong type drops the post, while one that names
  // an unknown hash does not: the host cannot tell what is behind it.
  const Id32 stored_comment = comment(elsewhere, post(elsewhere));
  const Id32 cross_to_comment = post(forum, {{"crossOf", BI(stored_comment)}});
  const Id32 cross_to_unknown = post(forum, {{"crossOf", BI(Id(0x55))}});
  const Id32 on_p = statement(3, forum, "forumPost", p);
  const Id32 on_c1 = statement(3, forum, "forumComment", c1);
  const Id32 on_foreign_post = statement(3, forum, "forumPost", foreign);
  const Id32 on_foreign_comment = statement(3, forum, "forumComment", on_foreign);
  // c1 is served, but the statement calls it a forumPost. The type given must match the subject,
  // so the statement is dropped.
  const Id32 comment_as_post = statement(3, forum, "forumPost", c1);
  // An identity is no record of the forum, so this statement is served without its subject being
  // looked for among the served records.
  const Id32 about_person = statement(3, forum, "identity", Id(0x99));

  const auto got = served(forum);
  for (const Id32& h : {p, c1, r1, cross_to_unknown, on_p, on_c1, about_person})
    EXPECT_TRUE(has(got, h)) << store::to_hex(base::ByteView(h));
  for (const Id32& h : {foreign, on_foreign, lost, r_lost, r_lost2, r_lost3, on_unstored, cross_to_comment,
                        on_foreign_post, on_foreign_comment, comment_as_post})
    EXPECT_FALSE(has(got, h)) << store::to_hex(base::ByteView(h));
  // All seven expected hashes were found above, so a size of seven leaves no room for duplicates
  // or for records of the other forum.
  EXPECT_EQ(got.size(), 7u);
}

TEST_F(ForumSyncServing, EveryRecordOfARootOnceAndEditsToo) {
  const Id32 forum = Id(0xf0);
  follow(kHost, forum);
  const Id32 p = post(forum);
  // An edit is a record with a hash of its own. The post and its edit therefore count as two, and
  // both must go out.
  auto edited = edit(kHost, p, M({{"$set", M({{"title", T("changed")}})}}));
  ASSERT_TRUE(edited.ok()) << edited.error().text();
  const auto got = served(forum);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(has(got, p));
  EXPECT_TRUE(has(got, edited->hash));
  std::vector<Id32> sorted = got;
  // adjacent_find sees only equal neighbours, so a sorted copy is needed to find a duplicate
  // anywhere in the answer.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

TEST_F(ForumSyncServing, PagesAreWholeGroupsWithinTheLimit) {
  const Id32 forum = Id(0xf0);
  follow(kHost, forum);
  // There is no pause between the posts, so some may share a receipt time and form the groups that
  // a page must not split.
  for (int i = 0; i < 6; ++i) post(forum);
  const auto all = served(forum);
  ASSERT_EQ(all.size(), 6u);
  // Paging from the last key of each page reaches every record once.
  std::vector<Id32> paged;
  uint64_t from = 0;
  // Each page that is not empty must move the paging on, so six records need at most six pages and
  // an empty one to end. The bound of ten only keeps a paging error from looping for ever.
  for (int page = 0; page < 10; ++page) {
    auto got = serve(forum, from, 2);
    ASSERT_TRUE(got.ok());
    if (got->empty()) break;
    // Whole groups: the next record (if any) is received later.
    const int64_t last = got->back().received_at;
    for (const auto& e : *got) paged.push_back(e.hash);
    // The records not yet paged must all be received after the page's last one. Since is
    // exclusive, so if a group were split, the rest of it would be skipped by the next request.
    for (size_t i = paged.size(); i < all.size(); ++i) EXPECT_GT(received_at(all[i]), last);
    from = static_cast<uint64_t>(last);
  }
  EXPECT_EQ(paged, all);
  // A limit of 0 means no records; it must not be taken for a missing limit, nor be refused.
  auto none = serve(forum, 0, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(ForumSyncServing, AStoreFailureIsAnErrorNotAShortAnswer) {
  const Id32 forum = Id(0xf0);
  follow(kHost, forum);
  post(forum);
  // Only the query for comments fails, so the post could still be found. Serving it alone would
  // look like a complete answer, which is why the whole request has to fail.
  counted_->fail_query_of("forumComment");
  // Capturing starts before the call, so that the line logged while serving is caught.
  sorv_test::CaptureStderr err;
  auto got = serve(forum);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code, 500);
  // rfind with position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(got.error().message.rfind("forum.sync: ", 0), 0u) << got.error().message;
  EXPECT_NE(got.error().message.find("injected: query"), std::string::npos) << got.error().message;
  const auto lines = err.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("[forums] serve forumComment: ", 0) == 0; }));
}

// A caller's principals are kept from one request of its session to the
// next, but never past a change of the teams that grant them: a caller
// dropped from a team must stop receiving what is shared with the team at
// once.
TEST_F(ForumSyncServing, TheCallersTeamsAreKeptOnlyWhileTheyStayTheSame) {
  ASSERT_TRUE(
      store_.register_type("team", sorv_test::shared_type(store::ShareDecl{"members", "userId", {}, "role"})).ok());
  auto listing = [](std::vector<uint8_t> who) {
    CborValue::Array members;
    for (uint8_t w : who) members.push_back(M({{"userId", B(user(w))}}));
    return CborValue::array(std::move(members));
  };
  // Created before the post, because the post's share token is made from the team's hash.
  const Id32 team = must(store_.create(
      "team", D({{"uid", B(user(kHost))}, {"members", listing({kCaller})}, {"write", M({{"*", T("any")}})}}),
      user(kHost)));
  const Id32 forum = Id(0xf0);
  follow(kHost, forum);
  // The team's token is the only share on this post, so the caller can receive it only as a member
  // of the team.
  const Id32 p = must(create("forumPost", kHost, {{"forum", BI(forum)}, {"license", BI(license())}, {"title", T("t")}},
                             M({{"tokens", A({T("team_" + sorv_test::hex(team))})}})));
  sdk::Peer caller{user(kHost), user(kCaller), Bytes(32, 0xaa), Bytes(32, 0xbb), "quorin", true};
  register_with(caller);
  // Replaces the whole member list through an ordinary edit of the team document, so the steps
  // change membership the way a real edit would.
  auto members = [&](std::vector<uint8_t> who) {
    ASSERT_TRUE(store_
                    .apply_local_edit(user(kHost), store::Filter::hash_eq({}, team),
                                      *operators::parse_update(M({{"$set", M({{"members", listing(who)}})}})),
                                      std::nullopt)
                    .ok());
  };
  // While the team may not be read, only kept principals can answer.
  struct Step {
    const char* name;
    std::function<void()> change;
    bool served;
    bool team_unreadable;
  };
  // The steps share one server and one session and must run in this order. The first request fills
  // what the second relies on while the team cannot be read; the third shows that the kept
  // principals are dropped once the team changes, and the fourth that membership comes back.
  const std::vector<Step> steps = {
      {"first request", [] {}, true, false},
      {"nothing changed, the team unreadable", [] {}, true, true},
      {"the caller dropped from the team", [&] { members({}); }, false, false},
      {"listed again", [&] { members({kCaller}); }, true, false},
  };
  for (const auto& step : steps) {
    step.change();
    // Set after the step's change, so that the failure touches only the request.
    if (step.team_unreadable) counted_->fail_query_of("team");
    const CborValue answer = data(call("forum.sync", A({BI(forum)})));
    counted_->fail_query_of("");
    // A caller dropped from the team still gets an array, only without the post; losing a share is
    // not a refusal.
    ASSERT_TRUE(answer.is_array()) << step.name << ": " << answer.debug();
    bool has_post = false;
    for (const auto& e : *answer.as_array()) has_post = has_post || *e.get("hash") == BI(p);
    EXPECT_EQ(has_post, step.served) << step.name;
  }
}

}  // namespace
}  // namespace forums::testing
