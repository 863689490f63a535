// Channels, video posts and subscriptions as the page lists and checks
// them, over a real store rendering into `rendered.db`, and the plan of the
// posts-of-a-channel statement.
#include <gtest/gtest.h>

#include "videos/video_lists.hpp"
#include "page_store.hpp"

namespace backend {
namespace video_lists_test {
namespace {

using cbor::CborValue;
using sorv_test::A;
using sorv_test::B;
using sorv_test::F;
using sorv_test::I;
using sorv_test::M;
using sorv_test::Null;
using sorv_test::T;
using sorv_test::U;
using sorv_test::wire;
using testing::items;
using testing::PageStore;
using testing::texts_of;

const base::Bytes kAnn(32, 0xa1), kBob(32, 0xb2);

CborValue bytes(const base::Id32& id) { return CborValue::bytes(base::ByteView(id)); }
CborValue open_rules() {
  return M({{"*", T("any")},
            {"$delete", T("any")},
            {"$child", M({{"videoPost", M({{"$create", T("any")}, {"$delete", T("any")}, {"*", T("any")}})}})}});
}

class VideoListsTest : public ::testing::Test {
 protected:
  // The name carries the time, so a list of names shows the order of times: time 7 gives `c7`.
  base::Id32 channel(uint64_t time) {
    return page_.create("channel",
                        M({{"uid", B(kAnn)}, {"time", U(time)}, {"name", T("c" + std::to_string(time))},
                           {"write", open_rules()}}),
                        kAnn);
  }
  base::Id32 post(const base::Id32& parent, uint64_t time) {
    return page_.create("videoPost",
                        M({{"uid", B(kAnn)},
                           {"time", U(time)},
                           {"parent", bytes(parent)},
                           {"title", T("p" + std::to_string(time))},
                           {"description", T("")},
                           {"videoFile", M({{"hash", B(32, 7)}, {"name", T("v.mp4")}, {"type", T("video/mp4")}})}}),
                        kAnn);
  }
  base::Id32 subscription(const base::Bytes& user, const base::Id32& channel, uint64_t time) {
    return page_.create("subscription", M({{"uid", B(user)}, {"time", U(time)}, {"channelHash", bytes(channel)}}),
                        user);
  }

  std::vector<std::string> listed(const std::string& method, std::optional<CborValue> args,
                                  const std::string& field) {
    return texts_of(items(page_.call(method, std::move(args))), field);
  }

  PageStore page_;
};

// The names c<from> down to c<to>.
std::vector<std::string> run(const char* prefix, int from, int to) {
  // Both ends are included: from 60 to 11 gives 50 names.
  std::vector<std::string> out;
  for (int t = from; t >= to; --t) out.push_back(prefix + std::to_string(t));
  return out;
}

TEST_F(VideoListsTest, ChannelsNewestFirstAPageAtATime) {
  // Sixty channels are more than the default page of 50, so a missing limit shows as `c60` to
  // `c11`.
  for (uint64_t t = 1; t <= 60; ++t) channel(t);
  struct Case {
    std::optional<CborValue> args;
    std::vector<std::string> names;
  };
  // Paging options are lenient. Arguments that are absent or of the wrong shape, a negative limit
  // and a fractional one fall back to the page of 50, while a limit of 0 is honoured and gives
  // nothing. Of two limits the last one counts: 5 then 7 lists `c60` to `c54`. In the last case
  // the largest unsigned 64-bit limit with a skip of 58 has to give the two channels left over and
  // must not overflow.
  const Case cases[] = {
      {std::nullopt, run("c", 60, 11)},
      {A(), run("c", 60, 11)},
      {T("not an array"), run("c", 60, 11)},
      {A({T("not a map")}), run("c", 60, 11)},
      {A({M({{"limit", I(10)}, {"skip", I(10)}})}), run("c", 50, 41)},
      {A({M({{"limit", I(0)}})}), {}},
      {A({M({{"limit", I(-1)}})}), run("c", 60, 11)},
      {A({M({{"limit", F(2.5)}})}), run("c", 60, 11)},
      {A({M({{"limit", I(5)}, {"limit", I(7)}})}), run("c", 60, 54)},
      {A({M({{"skip", I(58)}, {"limit", U(~uint64_t{0})}})}), run("c", 2, 1)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(listed("channel.list", c.args, "name"), c.names) << (c.args ? wire(*c.args) : "no args");
}

TEST_F(VideoListsTest, PostsOfOneChannelOrAll) {
  const base::Id32 one = channel(1), two = channel(2);
  for (uint64_t t : {10, 12, 11}) post(one, t);
  post(two, 13);
  struct Case {
    CborValue args;
    std::vector<std::string> titles;
  };
  // `skip` counts within the chosen channel: of p12, p11 and p10 one is passed over and one
  // returned, which is p11. A parent of text is ignored and lists the posts of both channels,
  // whereas a byte string that names no channel still filters and finds none.
  const Case cases[] = {
      {A(), {"p13", "p12", "p11", "p10"}},
      {A({M({{"parent", bytes(one)}})}), {"p12", "p11", "p10"}},
      {A({M({{"parent", bytes(one)}, {"limit", I(1)}, {"skip", I(1)}})}), {"p11"}},
      {A({M({{"parent", bytes(two)}})}), {"p13"}},
      {A({M({{"parent", T("text")}})}), {"p13", "p12", "p11", "p10"}},
      {A({M({{"parent", B(32, 0x44)}})}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(listed("videoPost.list", c.args, "title"), c.titles) << wire(c.args);
}

TEST_F(VideoListsTest, SubscriptionsOfOneUserAndTheCheck) {
  const base::Id32 one = channel(1), two = channel(2);
  const base::Id32 ann_one = subscription(kAnn, one, 5);
  subscription(kAnn, two, 6);
  subscription(kBob, two, 7);

  auto ann = items(page_.call("subscription.list", A({B(kAnn)})));
  ASSERT_EQ(ann.size(), 2u);
  EXPECT_EQ(wire(*ann[0].get("channelHash")), wire(bytes(two)));
  EXPECT_EQ(wire(*ann[1].get("hash")), wire(bytes(ann_one)));
  EXPECT_EQ(items(page_.call("subscription.list", A({B(32, 0x0c)}))).size(), 0u);

  struct Case {
    CborValue args;
    CborValue answer;
  };
  // `hash` is part of the answer only when there is a subscription. Bob follows `two` and not
  // `one`, so he gets a bare false. A channel hash of 31 bytes is looked up and not found instead
  // of being refused, and a third argument is ignored.
  const Case cases[] = {
      {A({B(kAnn), bytes(one)}), M({{"subscribed", sorv_test::Bool(true)}, {"hash", bytes(ann_one)}})},
      {A({B(kBob), bytes(one)}), M({{"subscribed", sorv_test::Bool(false)}})},
      {A({B(kAnn), B(31, 1), T("ignored")}), M({{"subscribed", sorv_test::Bool(false)}})},
  };
  for (const auto& c : cases) {
    auto a = page_.call("subscription.check", c.args);
    ASSERT_TRUE(a.ok()) << a.message;
    EXPECT_EQ(wire(*a.value), wire(c.answer)) << wire(c.args);
  }
}

TEST_F(VideoListsTest, SubscriptionsRefuseMalformedArguments) {
  struct Case {
    const char* method;
    CborValue args;
    std::string message;
  };
  const Case cases[] = {
      {"subscription.list", M(), "args must be array"},
      {"subscription.list", A(), "expected [uid: bytes]"},
      {"subscription.list", A({T("uid")}), "expected [uid: bytes]"},
      {"subscription.check", T("x"), "args must be array"},
      {"subscription.check", A({B(kAnn)}), "expected [bytes, bytes]"},
      {"subscription.check", A({B(kAnn), Null()}), "expected [bytes, bytes]"},
  };
  for (const auto& c : cases) {
    auto a = page_.call(c.method, c.args);
    EXPECT_EQ(a.code, 400) << c.method << " " << wire(c.args);
    EXPECT_EQ(a.message, c.message) << c.method << " " << wire(c.args);
  }
}

TEST_F(VideoListsTest, RowsThatDoNotConvertAreLeftOut) {
  const base::Id32 one = channel(1);
  post(one, 2);
  const std::string parent = base::to_hex(base::ByteView(one));
  // Two ways to fail the conversion: the first row is JSON5, which SQLite can read, and the second
  // is plain JSON with a byte string that is no hexadecimal. Both have a later `createdAt` than
  // `c1`, so they would head the list if they were kept.
  page_.rendered().exec("INSERT INTO channel (hash, content) VALUES (x'01', '{name:\"loose\",createdAt:5,}'), "
                        "(x'02', '{\"name\":{\"__buf\":\"zz\"},\"createdAt\":6}')");
  // The post names the real channel as its parent, so it would belong to the filtered list below,
  // ahead of `p2`.
  page_.rendered().exec("INSERT INTO videoPost (hash, content) VALUES (x'03', '{title:\"loose\",createdAt:5,parent:"
                        "{__buf:\"" + parent + "\"}}')");
  // `uid` is Ann's here, so the row has to be dropped for its form and not for belonging to
  // another user.
  page_.rendered().exec("INSERT INTO subscription (hash, content) VALUES (x'04', '{uid:{__buf:\"" +
                        base::to_hex(kAnn) + "\"}}')");
  EXPECT_EQ(listed("channel.list", A(), "name"), std::vector<std::string>{"c1"});
  EXPECT_EQ(listed("videoPost.list", A({M({{"parent", bytes(one)}})}), "title"), std::vector<std::string>{"p2"});
  EXPECT_EQ(items(page_.call("subscription.list", A({B(kAnn)}))).size(), 0u);
}

TEST_F(VideoListsTest, RowsThatAreNotJsonAreLeftOutWithOneLine) {
  channel(1);
  page_.rendered().exec("INSERT INTO channel (hash, content) VALUES (x'01', 'not json')");
  page_.rendered().exec("INSERT INTO subscription (hash, content) VALUES (x'02', 'not json')");
  sorv_test::CaptureStderr err;
  EXPECT_EQ(listed("channel.list", A(), "name"), std::vector<std::string>{"c1"});
  EXPECT_EQ(items(page_.call("subscription.list", A({B(kAnn)}))).size(), 0u);
  // One line for each call, in the order of the calls. The subscription row is reported although
  // no `uid` can be read from it.
  EXPECT_EQ(err.lines(), (std::vector<std::string>{"channel.list: rows whose content is not JSON left out",
                                                   "subscription.list: rows whose content is not JSON left out"}));
}

TEST_F(VideoListsTest, ADatabaseFailureNamesTheMethodAndLetsGo) {
  page_.rendered().exec("DROP TABLE channel; DROP TABLE videoPost; DROP TABLE subscription");
  for (const char* method : {"channel.list", "videoPost.list", "subscription.list", "subscription.check"}) {
    // The same arguments pass the checks of all four methods: the channel and post lists ignore a
    // byte string where their options map would be, and the check takes both. Each call therefore
    // gets as far as the database.
    auto a = page_.call(method, A({B(kAnn), B(kAnn)}));
    EXPECT_EQ(a.code, 500) << method;
    EXPECT_EQ(a.message.rfind(std::string(method) + ": ", 0), 0u) << a.message;
  }
  // A list over a table that is still there has to work afterwards, so no failed call may keep
  // hold of the database.
  EXPECT_TRUE(page_.call("workspace.list", A({B(kAnn)})).ok());
}

TEST_F(VideoListsTest, PostsOfAChannelAreReadFromTheirIndex) {
  // EXPLAIN QUERY PLAN describes how SQLite would run the statement without running it, so its
  // parameters need no values. The last column of each row is the readable description.
  auto plan = page_.rendered().rows(std::string("EXPLAIN QUERY PLAN ") + std::string(videos::kPostsOfParent.sql));
  std::string details;
  for (const auto& row : plan) details += row.back() + "\n";
  // The index has to serve both the filter by parent and the order by creation. SQLite mentions a
  // temporary B-tree in the plan when it has to sort on its own, so its absence shows that the
  // rows already come out in order.
  EXPECT_NE(details.find("idx_videopost_parent_created"), std::string::npos) << details;
  EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << "ordered by the index: " << details;
}

}  // namespace
}  // namespace video_lists_test
}  // namespace backend

namespace backend {
namespace video_lists_test {
namespace {

using cbor::CborValue;
using sorv_test::A;
using sorv_test::B;
using sorv_test::M;
using sorv_test::T;
using sorv_test::wire;
using testing::PageStore;

const base::Bytes kOwner(32, 0xa1), kHeir(32, 0xb2), kAdmin(32, 0xc3);

// This is a rule that matches members by their role, not an entry of the `members` list.
CborValue role(const char* name) { return M({{"role", T(name)}}); }

// A channel as the page's channel form writes it: the owner in `uid`, the
// admin among its members.
CborValue composed_channel() {
  // The general rule `*` lets the owner and the admins write, but `uid` and `write` have narrower
  // rules of their own that name the owner alone. The tests of `channel.update` rest on this
  // difference: an admin may edit the channel and still may not give it to someone.
  return M({{"uid", B(kOwner)},
            {"name", T("Cats")},
            {"description", T("All cats")},
            {"members", A({M({{"userId", B(kOwner)}, {"role", T("admin")}}),
                           M({{"userId", B(kAdmin)}, {"role", T("admin")}})})},
            {"share", M({{"public", M({{"licence", T("SRL")}})}})},
            {"write", M({{"*", A({T("uid"), role("admin")})},
                         {"$delete", A({T("uid"), role("admin")})},
                         {"uid", T("uid")},
                         {"write", T("uid")},
                         {"members", M({{"allow", role("admin")}, {"add", role("admin")}, {"remove", role("admin")}})},
                         {"$child", M({{"videoPost", M({{"$create", A({T("uid"), role("admin"), role("member")})},
                                                        {"*", T("^uid")},
                                                        {"$delete", A({T("^uid"), role("admin")})}})}})}})}});
}

class ChannelUpdateTest : public ::testing::Test {
 protected:
  ChannelUpdateTest() { channel_ = page_.create("channel", composed_channel(), kOwner); }

  std::string hex() const { return base::to_hex(base::ByteView(channel_)); }
  CborValue owner() {
    // Read from the store and not from the rendered rows, so it shows the document itself. A
    // failed expectation does not stop the test, hence the null below, which compares unequal to
    // an owner's id.
    auto doc = page_.store().get(channel_);
    EXPECT_TRUE(doc.ok() && *doc);
    const CborValue* uid = doc.ok() && *doc ? (*doc)->get("uid") : nullptr;
    return uid ? *uid : CborValue::null();
  }

  PageStore page_;
  base::Id32 channel_;
};

TEST_F(ChannelUpdateTest, TheOwnerHandsTheChannelOver) {
  auto a = page_.call("channel.update", A({B(kOwner), T(hex()), M({{"uid", B(kHeir)}})}));
  ASSERT_TRUE(a.ok()) << a.describe();
  EXPECT_EQ(wire(*a.value), wire(sorv_test::Bool(true)));
  EXPECT_EQ(wire(owner()), wire(B(kHeir)));
  const auto signals = page_.signals();
  EXPECT_NE(std::find(signals.begin(), signals.end(), "peer.notify"), signals.end());
}

TEST_F(ChannelUpdateTest, AnAdminMayNotAndTheChannelStaysAsItWas) {
  const auto before = page_.signals().size();
  // The admin may write other fields, so it is the rule on `uid` that refuses the save. The error
  // comes back as a 500 with the method's name in front and mentions the field.
  auto a = page_.call("channel.update", A({B(kAdmin), T(hex()), M({{"uid", B(kAdmin)}})}));
  EXPECT_EQ(a.code, 500) << a.describe();
  EXPECT_EQ(a.message.rfind("channel.update: ", 0), 0u) << a.message;
  EXPECT_NE(a.message.find("uid"), std::string::npos) << a.message;
  EXPECT_EQ(wire(owner()), wire(B(kOwner)));
  EXPECT_EQ(page_.signals().size(), before);
}

TEST_F(ChannelUpdateTest, MalformedArgumentsAndUnknownHashes) {
  // A real document of another type, for the last case: the store has its hash, but the answer
  // must be the same as for a channel that does not exist.
  const base::Id32 post = page_.create(
      "videoPost",
      M({{"uid", B(kOwner)}, {"parent", CborValue::bytes(base::ByteView(channel_))}, {"title", T("t")},
         {"description", T("d")},
         {"videoFile", M({{"hash", B(32, 7)}, {"name", T("v.webm")}, {"type", T("video/webm")}})}}),
      kOwner);
  struct Case {
    CborValue args;
    int code;
    std::string message;
  };
  const std::string unknown(64, 'e');
  // The call needs a uid of bytes, a hash in hexadecimal text and a map with a 32-byte `uid`; a
  // miss on one of them gives the same 400, even for the raw 32 bytes of the right hash. A
  // well-formed hash goes on to the lookup, which ends in 404 for an unknown one.
  const Case cases[] = {
      {A({B(kOwner), T("xyz"), M({{"uid", B(kHeir)}})}), 400, "expected [uid, hash, {uid}]"},
      {A({B(kOwner), T(hex()), M({{"owner", B(kHeir)}})}), 400, "expected [uid, hash, {uid}]"},
      {A({B(kOwner), T(hex()), M({{"uid", B(31, 1)}})}), 400, "expected [uid, hash, {uid}]"},
      {A({B(kOwner), B(base::Bytes(channel_.begin(), channel_.end())), M({{"uid", B(kHeir)}})}), 400,
       "expected [uid, hash, {uid}]"},
      {A({T("owner"), T(hex()), M({{"uid", B(kHeir)}})}), 400, "expected [uid, hash, {uid}]"},
      {A({B(kOwner), T(hex())}), 400, "expected [uid, hash, {uid}]"},
      {M(), 400, "expected [uid, hash, {uid}]"},
      {A({B(kOwner), T(unknown), M({{"uid", B(kHeir)}})}), 404, "channel not found"},
      {A({B(kOwner), T(base::to_hex(base::ByteView(post))), M({{"uid", B(kHeir)}})}), 404, "channel not found"},
  };
  for (const auto& c : cases) {
    auto a = page_.call("channel.update", c.args);
    EXPECT_EQ(a.code, c.code) << wire(c.args);
    EXPECT_EQ(a.message, c.message) << wire(c.args);
  }
  EXPECT_EQ(wire(owner()), wire(B(kOwner)));
}

}  // namespace
}  // namespace video_lists_test
}  // namespace backend
