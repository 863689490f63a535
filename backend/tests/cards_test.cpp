// Cards and invitations as the page reads them (`card.list`, `invite.list`,
// `card.open`) from rows in `rendered.db`, with a real store behind the pull
// root that opening a missing card adds; and the two background starts
// around sync.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <future>
#include <set>

#include "app_state/genesis.hpp"
#include "base/hex.hpp"
#include "sync/pull_finished.hpp"
#include "page_store.hpp"
#include "shared_state/ensure.hpp"

namespace backend {
namespace cards_test {
namespace {

using namespace std::chrono_literals;
using cbor::CborValue;
using sorv_test::A;
using sorv_test::B;
using sorv_test::Bool;
using sorv_test::I;
using sorv_test::M;
using sorv_test::T;
using sorv_test::U;
using testing::PageAnswer;

// The user whose card.open calls are tested, and the host id that the stubbed lookup reports. They
// differ in every byte, so one taken for the other shows up as a mismatch.
const base::Bytes kUid(32, 0x11), kHid(32, 0x22);

// Tests write rows straight into the rendered database as SQL with hand-built JSON, then read them
// back through `page_.call`, the way the page would. Pull roots are the exception: they are read
// from the appState document in the store.
class CardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page_.shared()->host_get = [] { return base::Result<CborValue>(M({{"hid", B(kHid)}})); };
    // Counts only a trigger with exactly one argument equal to `kUid`. A pull triggered for
    // another user, or with further arguments, leaves the count alone and so fails the test that
    // expects 1.
    page_.bus()->add_listener([this](const std::string& name, const CborValue::Array& args) {
      if (name == "sync.trigger_pull" && args.size() == 1 && args[0] == B(kUid)) ++triggers_;
    });
  }

  // A card row presenting `ref` (its stored hex text), naming `parent_hex`
  // as the presented document's parent when that is not empty.
  void put_card(const base::Bytes& hash, const std::string& ref_hex, const std::string& type, int64_t updated,
                const std::string& parent_hex = "") {
    // The fragment carries its own leading comma, so without a parent the JSON stays valid and has
    // no `parentRef` key at all. Both hex texts go into the SQL unescaped and unchecked, which
    // lets tests store broken references such as "zz", but they must not contain quotes.
    const std::string parent = parent_hex.empty() ? "" : ",\"parentRef\":{\"__buf\":\"" + parent_hex + "\"}";
    page_.rendered().exec("INSERT INTO card (hash, content) VALUES (x'" + base::to_hex(hash) +
                          "', '{\"ref\":{\"__buf\":\"" + ref_hex + "\"}" + parent + ",\"refType\":\"" + type +
                          "\",\"updatedAt\":" + std::to_string(updated) + "}')");
  }
  void put_invite(const base::Bytes& hash, int64_t created) {
    page_.rendered().exec("INSERT INTO invite (hash, content) VALUES (x'" + base::to_hex(hash) +
                          "', '{\"createdAt\":" + std::to_string(created) + "}')");
  }
  // Only the last byte varies, so hashes are distinct for `i` from 0 to 255 and repeat after that:
  // 256 would give the hash of 0.
  static base::Bytes card_hash(int i) {
    base::Bytes h(32, 0xc0);
    h[31] = static_cast<uint8_t>(i);
    return h;
  }

  // The `updatedAt` of each listed card.
  static std::vector<int64_t> updated(const PageAnswer& a) {
    // An `updatedAt` that is not an integer becomes -1, which no expected list contains. Each
    // listed card must have the key.
    std::vector<int64_t> out;
    for (const auto& card : testing::items(a)) out.push_back(card.get("updatedAt")->as_i64().value_or(-1));
    return out;
  }

  // The pull roots the user's appState holds.
  CborValue user_pull_roots() {
    // The state hash is looked up anew on each call, so the document read reflects roots added
    // since the last one. Missing settings or a missing `pullRoots` read as an empty map, which
    // lets callers compare with `M()`.
    auto states = shared_state::ensure_states(*page_.shared(), kUid);
    EXPECT_TRUE(states.ok());
    auto doc = page_.store().get(states->app_state_hash);
    EXPECT_TRUE(doc.ok() && doc.value());
    const CborValue* settings = doc.value()->get("settings");
    const CborValue* roots = settings ? settings->get("pullRoots") : nullptr;
    return roots ? *roots : M();
  }

  testing::PageStore page_;
  std::atomic<int> triggers_{0};
};

// Counts down with both ends included: range(1057, 1055) is 1057, 1056, 1055.
std::vector<int64_t> range(int64_t from, int64_t down_to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i >= down_to; --i) out.push_back(i);
  return out;
}

TEST_F(CardsTest, CardListPagesTheLatestUpdated) {
  // 60 cards, every third a video post, inserted out of order.
  for (int i = 0; i < 60; ++i) {
    // 37 and 60 share no factor, so `n` takes each value from 0 to 59 once, in the order 0, 37, 14
    // and so on. A list in insertion order would therefore not pass for a sorted one.
    const int n = (i * 37) % 60;
    put_card(card_hash(n), base::to_hex(base::Bytes(32, 1)), n % 3 == 0 ? "videoPost" : "discussion", 1000 + n);
  }
  struct Case {
    const char* what;
    // `nullopt` sends no arguments at all, which is a different input from an empty array.
    std::optional<CborValue> args;
    std::vector<int64_t> expected;
  };
  // The multiples of 3 from 57 down to 0, as 1057, 1054 ... 1000: twenty entries. Entries 10 to
  // 19, the second ten, run from 1027 down to 1000, which is only right if the filter is applied
  // before skip and limit.
  std::vector<int64_t> video_posts;
  for (int64_t n = 59; n >= 0; --n)
    if (n % 3 == 0) video_posts.push_back(1000 + n);
  // 1059 down to 1010 is fifty cards, the page size when no usable limit is given. Arguments of
  // the wrong shape and a negative limit fall back to it instead of failing. Skip 2 with limit 3
  // drops 1059 and 1058 and gives 1057 to 1055. A limit of 2^63 does not fit a signed 64-bit
  // integer and must yield all sixty cards, not turn negative. An empty refType matches nothing,
  // since no card here has an empty type.
  const Case cases[] = {
      {"no arguments", std::nullopt, range(1059, 1010)},
      {"an empty array", A(), range(1059, 1010)},
      {"a number", A({I(5)}), range(1059, 1010)},
      {"not an array", M({{"limit", U(2)}}), range(1059, 1010)},
      {"limit -1", A({M({{"limit", I(-1)}})}), range(1059, 1010)},
      {"limit and skip", A({M({{"limit", U(3)}, {"skip", U(2)}})}), range(1057, 1055)},
      {"a later entry wins", A({M({{"limit", U(3)}, {"limit", U(1)}})}), range(1059, 1059)},
      {"a limit of 2^63 or more reads everything", A({M({{"limit", U(uint64_t(1) << 63)}})}), range(1059, 1000)},
      {"video posts, second ten", A({M({{"refType", T("videoPost")}, {"limit", U(10)}, {"skip", U(10)}})}),
       std::vector<int64_t>(video_posts.begin() + 10, video_posts.begin() + 20)},
      {"a refType that is not text is passed over", A({M({{"refType", U(1)}, {"limit", U(1)}})}), range(1059, 1059)},
      {"an empty refType is a filter", A({M({{"refType", T("")}})}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(updated(page_.call("card.list", c.args)), c.expected) << c.what;
}

TEST_F(CardsTest, RowsThatAreNotJsonAreLeftOutWithOneLine) {
  put_card(card_hash(1), base::to_hex(base::Bytes(32, 1)), "discussion", 1001);
  put_invite(card_hash(2), 7);
  // One unreadable row must cost only itself: the valid card and invitation beside it are still
  // listed.
  page_.rendered().exec("INSERT INTO card (hash, content) VALUES (x'03', 'not json')");
  page_.rendered().exec("INSERT INTO invite (hash, content) VALUES (x'04', 'not json')");
  // Capturing begins after the inserts, so the lines compared below come from the three list calls
  // alone.
  sorv_test::CaptureStderr err;
  EXPECT_EQ(updated(page_.call("card.list", A())), range(1001, 1001));
  // The filtered list has to look at `refType` inside the content, so it meets the bad row on a
  // different path. It must leave the row out and report it just as the plain list does.
  EXPECT_EQ(updated(page_.call("card.list", A({M({{"refType", T("discussion")}})}))), range(1001, 1001));
  EXPECT_EQ(testing::items(page_.call("invite.list", std::nullopt)).size(), 1u);
  EXPECT_EQ(err.lines(), (std::vector<std::string>{"card.list: rows whose content is not JSON left out",
                                                   "card.list: rows whose content is not JSON left out",
                                                   "invite.list: rows whose content is not JSON left out"}));
}

TEST_F(CardsTest, InviteListListsEveryInvitationNewestFirst) {
  // 31 and 70 share no factor, so the times are 0 to 69, each once and out of order. Seventy rows
  // is more than the fifty that card.list returns by default, so a similar cap on invitations
  // would be noticed.
  for (int i = 0; i < 70; ++i) put_invite(card_hash(i), (i * 31) % 70);
  // All three calls expect the full list: a limit of 1 is not honoured here, and an argument that
  // is not an array is no error.
  for (auto args : {std::optional<CborValue>(), std::optional<CborValue>(A({M({{"limit", U(1)}})})),
                    std::optional<CborValue>(T("x"))}) {
    PageAnswer a = page_.call("invite.list", args);
    std::vector<int64_t> created;
    for (const auto& inv : testing::items(a)) created.push_back(*inv.get("createdAt")->as_i64());
    EXPECT_EQ(created, range(69, 0));
  }
}

TEST_F(CardsTest, OpeningACardOfAHeldDocumentAddsNothing) {
  const base::Bytes held(32, 0xd1);
  // A row under the referenced hash is enough for the document to count as present, even though
  // its content is an empty object.
  page_.rendered().exec("INSERT INTO discussion (hash, content) VALUES (x'" + base::to_hex(held) + "', '{}')");
  put_card(card_hash(1), base::to_hex(held), "discussion", 1);
  PageAnswer a = page_.call("card.open", A({B(kUid), B(card_hash(1))}));
  EXPECT_EQ(a.describe(), M({{"ref", B(held)}, {"present", Bool(true)}}).debug());
  EXPECT_EQ(triggers_.load(), 0);
  // An exact comparison with the empty map, so a root added under any key would fail it, not just
  // one for this document.
  EXPECT_EQ(user_pull_roots().debug(), M().debug());
}

TEST_F(CardsTest, OpeningACardOfAMissingDocumentPullsIt) {
  const base::Bytes missing(32, 0xd2);
  put_card(card_hash(2), base::to_hex(missing), "discussion", 1);
  // The answer does not wait for the document: it reports `present` as false, with the root
  // already added and one pull triggered.
  PageAnswer a = page_.call("card.open", A({B(kUid), B(card_hash(2))}));
  EXPECT_EQ(a.describe(), M({{"ref", B(missing)}, {"present", Bool(false)}}).debug());
  EXPECT_EQ(triggers_.load(), 1);
  // Roots are keyed by the document's hash as hex text. The pointer leads into a temporary map
  // that lives only until the end of this statement, so it can be tested for null here but not
  // kept.
  EXPECT_NE(user_pull_roots().get(base::to_hex(missing)), nullptr) << user_pull_roots().debug();
}

// A post's parent channel, and the channel's own parent, are pulled with it
// when they are not here, as far as the cards on this device name them.
TEST_F(CardsTest, OpeningACardPullsTheMissingParentsItsCardsName) {
  // Documents of one case: 0 is the opened card's document, 1 its parent, 2 the parent's parent.
  struct Case {
    const char* what;
    std::vector<std::string> parent_of;  // the parent each document's card names ("" none, no card past the list)
    int held;                            // the one document a type table holds, or -1
    std::vector<int> pulled;             // the documents that become pull roots
  };
  // The walk up the parents stops at the first document that is held: with 1 here, 2 is not pulled
  // although a card names it. A parent without a card of its own is still pulled, since the
  // child's card gives its hash, but the walk ends there. Two cards naming each other must end it
  // too, with each document added once. An unusable parent reference is ignored and the opened
  // document is pulled alone.
  const Case cases[] = {
      {"a chain of three, none here", {"1", "2", ""}, -1, {0, 1, 2}},
      {"the parent is here", {"1", "2", ""}, 1, {0}},
      {"the parent's parent is here", {"1", "2", ""}, 2, {0, 1}},
      {"no card names the parent's parent", {"1"}, -1, {0, 1}},
      {"the parent's card names the document back", {"1", "0"}, -1, {0, 1}},
      {"a document without parent", {""}, -1, {0}},
      {"a parent reference that is not hex", {"zz"}, -1, {0}},
      {"a parent reference of 16 bytes", {"short"}, -1, {0}},
      {"a parent reference in capitals", {"UPPER", ""}, -1, {0, 1}},
  };
  // All cases share one database and one appState, so each takes three fresh byte values: 0x40 to
  // 0x42 for the first, 0x43 to 0x45 for the next, up to 0x5a for the ninth. Card hashes lie 0x80
  // higher, from 0xc0 to 0xda, and never meet the documents'.
  uint8_t next = 0x40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint8_t first = next;
    next = static_cast<uint8_t>(next + 3);
    const auto doc = [&](int i) { return base::Bytes(32, static_cast<uint8_t>(first + i)); };
    const auto card = [&](int i) { return base::Bytes(32, static_cast<uint8_t>(0x80 + first + i)); };
    for (size_t i = 0; i < c.parent_of.size(); ++i) {
      const std::string& named = c.parent_of[i];
      std::string parent_hex = named;
      // A single character is the index of a document in this case. An empty text and "zz" pass
      // through unchanged.
      if (named.size() == 1) parent_hex = base::to_hex(doc(named[0] - '0'));
      if (named == "short") parent_hex = base::to_hex(base::Bytes(16, 0xee));
      if (named == "UPPER") {
        parent_hex = base::to_hex(doc(1));
        for (char& ch : parent_hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      }
      // Every card says videoPost, while the held document below goes into the channel table. A
      // parent must thus be found here whatever type its own card gives.
      put_card(card(static_cast<int>(i)), base::to_hex(doc(static_cast<int>(i))), "videoPost", 1, parent_hex);
    }
    if (c.held >= 0)
      page_.rendered().exec("INSERT INTO channel (hash, content) VALUES (x'" + base::to_hex(doc(c.held)) + "', '{}')");

    // Roots from earlier cases stay in the appState, so only the difference between before and
    // after belongs to this case.
    const CborValue before = user_pull_roots();
    PageAnswer a = page_.call("card.open", A({B(kUid), B(card(0))}));
    // Document 0 is never the held one, so `present` is false throughout, even where a parent is
    // here.
    EXPECT_EQ(a.describe(), M({{"ref", B(doc(0))}, {"present", Bool(false)}}).debug());
    std::set<std::string> added;
    const CborValue after = user_pull_roots();
    for (const auto& [k, v] : *after.as_map())
      if (!before.get(*k.as_text())) added.insert(*k.as_text());
    std::set<std::string> want;
    for (int i : c.pulled) want.insert(base::to_hex(doc(i)));
    EXPECT_EQ(added, want);
  }
}

TEST_F(CardsTest, CardOpenRefusals) {
  // Three cards that exist but cannot be opened: a ref that is not hex, one that is valid hex of
  // the wrong length, and one with no ref.
  put_card(card_hash(3), "not hex", "discussion", 1);
  put_card(card_hash(4), base::to_hex(base::Bytes(16, 0xee)), "discussion", 1);
  page_.rendered().exec("INSERT INTO card (hash, content) VALUES (x'" + base::to_hex(card_hash(5)) + "', '{}')");
  struct Case {
    const char* what;
    std::optional<CborValue> args;
    std::string answer;
  };
  // An argument that is not an array gets the short message, while absent arguments are treated
  // like an array with too few elements. The text uid comes with card 4, whose own ref is bad, and
  // still gets the argument error, so arguments are checked before the card's content. A card
  // without a ref is answered like an unknown one.
  const Case cases[] = {
      {"a map", M({{"uid", B(kUid)}}), "400 expected [uid, cardHash]"},
      {"a number", U(1), "400 expected [uid, cardHash]"},
      {"no arguments", std::nullopt, "400 expected [uid: bytes, cardHash: bytes]"},
      {"one element", A({B(kUid)}), "400 expected [uid: bytes, cardHash: bytes]"},
      {"a text card hash", A({B(kUid), T("c0")}), "400 expected [uid: bytes, cardHash: bytes]"},
      {"a text uid", A({T("u"), B(card_hash(4))}), "400 expected [uid: bytes, cardHash: bytes]"},
      {"an unknown card", A({B(kUid), B(card_hash(9))}), "404 card not found"},
      {"a card without ref", A({B(kUid), B(card_hash(5))}), "404 card not found"},
      {"a ref that is not hex", A({B(kUid), B(card_hash(3))}), "500 card.ref is not a hash"},
      {"a 16-byte ref", A({B(kUid), B(card_hash(4))}), "400 root must be 32 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_.call("card.open", c.args).describe(), c.answer) << c.what;
  EXPECT_EQ(triggers_.load(), 0);
}

// ---- Background starts -----------------------------------------------------------

TEST(PullFinished, OneFollowUpPerPullThatAppliedSomething) {
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  invites::FollowUpHandles handles;
  handles.shared = std::make_shared<SharedState>();
  // The callback stands in for the real follow-up and only counts. It refers to this test's
  // locals, so the test must not end while a follow-up is still to run.
  auto closure = pulls::invite_signal_closure(handles, [&](invites::FollowUpHandles h) {
    EXPECT_TRUE(h.shared);
    std::lock_guard lk(m);
    ++started;
    cv.notify_all();
  });
  closure(false);
  closure(true);
  closure(false);
  closure(true);
  // The 60 seconds are an upper bound, not a delay: the wait ends as soon as the second follow-up
  // is counted.
  std::unique_lock lk(m);
  EXPECT_TRUE(cv.wait_for(lk, 60s, [&] { return started == 2; }));
  lk.unlock();
  // Whatever else was queued has had its chance to run.
  (void)base::block_on(base::Runtime::global().spawn([] {}));
  // The lock was released meanwhile because a surplus follow-up would need it to count itself. It
  // is taken again to read the final number.
  lk.lock();
  EXPECT_EQ(started, 2);
}

TEST(AttachmentScan, RunsOnceAndLetsGoOfItsHandles) {
  testing::RenderedDb rendered;
  // The baseline is taken before the task exists, so any reference that the task keeps shows as a
  // higher count at the end.
  const long before = rendered.db().use_count();
  std::atomic<int> runs{0};
  std::atomic<bool> had_rendered{false};
  auto done = pulls::auto_enqueue_task(rendered.db(), nullptr,
                                     [&](const services::RenderedDb& db, const std::shared_ptr<transfer::TransferService>&) {
                                       // Compares the shared pointers, not what they lead to: the
                                       // scan must receive this very connection.
                                       had_rendered = db == rendered.db();
                                       ++runs;
                                     });
  // The count is read right after this with no further wait, so the task has to drop its handles
  // before its future becomes ready.
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(had_rendered.load());
  EXPECT_EQ(rendered.db().use_count(), before) << "the task let go of the connection";
}

}  // namespace
}  // namespace cards_test
}  // namespace backend
