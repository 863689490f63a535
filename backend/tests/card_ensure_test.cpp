// Bringing the card of a channel or video post in line with it
// (`card.ensure`) through the page's server over a real store, with the
// "peer.notify" signals it leaves; and the card's fields, summaries, paths
// and the walk to a public entry on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "cards/ensure.hpp"
#include "cards/schema.hpp"
#include "frame/schema_rules.hpp"
#include "page_store.hpp"
#include "sorv-testing/deadlines.hpp"

namespace backend {
namespace card_ensure_test {
namespace {

using cbor::CborValue;
using sorv_test::A;
using sorv_test::B;
using sorv_test::F;
using sorv_test::I;
using sorv_test::M;
using sorv_test::T;
using sorv_test::wire;
using testing::PageAnswer;
using testing::PageStore;
using Fields = std::vector<std::pair<std::string, CborValue>>;

// Compares what card.ensure answers with what the store then holds. The fixture writes channels,
// videos and albums into a PageStore, changes or deletes them behind the card's back, and calls
// ensure to bring the card in line; outcome, card, cards_of and notifies read back the answer, the
// stored cards and the running count of signals. The later tests skip the page and call the cards
// functions directly with documents built in memory. Both halves share the value builders below,
// and compare values by their wire form.
const base::Bytes kOwner(32, 0xb1), kStranger(32, 0xb2);

CborValue bytes(const base::Id32& id) { return CborValue::bytes(base::ByteView(id)); }
CborValue licence() { return M({{"license", T("SRL")}}); }
CborValue public_share() { return M({{"public", licence()}}); }
// A share that defers to the document named in the `parent` field instead of carrying its own
// public entry.
CborValue parent_share() { return M({{"ref", T("parent")}}); }
// The hash is fixed, so two references with the same name and type have the same wire form and can
// be compared directly.
CborValue file_ref(std::string name, std::string type = "image/png") {
  return M({{"hash", B(32, 0x77)}, {"name", T(std::move(name))}, {"type", T(std::move(type))}});
}
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// `base` with `more` replacing its entries of the same name or added after
// them; an entry given as null is dropped.
CborValue with(Fields base, Fields more) {
  // A replaced entry keeps its place in the list and a new one goes to the end. With {a: 1, b: 2}
  // and {b: null, c: 3} the result is {a: 1, c: 3}.
  for (auto& [key, value] : more) {
    auto same = std::find_if(base.begin(), base.end(), [&](const auto& f) { return f.first == key; });
    if (same != base.end())
      same->second = std::move(value);
    else
      base.emplace_back(key, std::move(value));
  }
  // Done after the merge, so a null for a name that `base` lacks is dropped too and never reaches
  // the document.
  std::erase_if(base, [](const auto& f) { return f.second.is_null(); });
  return M(std::move(base));
}

// A complete, valid channel with a public share. Tests pass it through with() both to create a
// channel and to write its full next state in an edit.
Fields channel_fields(const base::Bytes& owner) {
  return {{"uid", B(owner)},
          {"name", T("Daily clips")},
          {"description", T("About clips")},
          {"share", public_share()},
          {"write", M({{"*", T("uid")}, {"$delete", T("uid")},
                       {"$child", M({{"videoPost", M({{"$create", T("uid")}, {"*", T("uid")}})}})}})}};
}
// The video has a public entry of its own, so it can be carded without looking at the channel
// unless a test swaps in parent_share(). Its duration sits one level down, inside `videoFile`.
Fields video_fields(const base::Bytes& owner, const base::Id32& channel) {
  return {{"uid", B(owner)},
          {"parent", bytes(channel)},
          {"title", T("First clip")},
          {"description", T("A clip")},
          {"videoFile", M({{"hash", B(32, 0x66)}, {"name", T("clip.mp4")}, {"type", T("video/mp4")},
                           {"duration", F(12.5)}})},
          {"share", public_share()},
          {"write", M({{"*", T("uid")}, {"$delete", T("uid")}})}};
}

// Unwraps the result without a check, so it is meant for values known to form a document.
store::Document doc(CborValue v) { return store::Document::from_value(std::move(v)).value(); }

class CardEnsureTest : public ::testing::Test {
 protected:
  CardEnsureTest() = default;
  // Hands type declarations to the PageStore, which lets a derived fixture run the same helpers
  // against a changed card type.
  explicit CardEnsureTest(std::vector<schema::SchemaDecl> first) : page_(std::move(first)) {}

  // The owner is used twice, as the `uid` field and as the user creating the document; the two
  // must agree for that user to card it later.
  base::Id32 channel(Fields more = {}, const base::Bytes& owner = kOwner) {
    return page_.create("channel", with(channel_fields(owner), std::move(more)), owner);
  }
  base::Id32 video(const base::Id32& in, Fields more = {}) {
    return page_.create("videoPost", with(video_fields(kOwner, in), std::move(more)), kOwner);
  }
  // Saves straight to the store, so an existing card lags behind until ensure is called. `next` is
  // the whole new document: a field left out of it is gone. A failed assertion leaves this helper
  // but not the calling test.
  void edit(const base::Id32& hash, CborValue next, const base::Bytes& by = kOwner) {
    auto saved = page_.store().save(by, hash, doc(std::move(next)));
    ASSERT_TRUE(saved.ok()) << saved.error().text();
  }
  // Deletes the source document itself and makes no card.ensure call; what becomes of the cards
  // shows at the next ensure.
  void remove(const base::Id32& hash) { ASSERT_TRUE(page_.store().delete_document(kOwner, hash).ok()); }

  PageAnswer ensure(const base::Id32& hash, const base::Bytes& uid = kOwner) {
    return page_.call("card.ensure", A({B(uid), bytes(hash)}));
  }
  // Falls back to the description of the answer, so a refused call shows its error in the failed
  // comparison instead of an empty string.
  static std::string outcome(const PageAnswer& a) {
    const CborValue* o = a.ok() ? a.value->get("outcome") : nullptr;
    return o && o->as_text() ? *o->as_text() : a.describe();
  }
  // The stored card an answer names.
  store::Document card(const PageAnswer& a) {
    const CborValue* h = a.ok() ? a.value->get("card") : nullptr;
    EXPECT_TRUE(h && h->as_bytes() && h->as_bytes()->size() == 32) << a.describe();
    base::Id32 id{};
    // The expectation above does not stop the function, so the length is tested again before 32
    // bytes are copied. With a bad answer the id stays zero and the lookup decides what is
    // returned.
    if (h && h->as_bytes() && h->as_bytes()->size() == 32) std::copy_n(h->as_bytes()->begin(), 32, id.begin());
    auto got = page_.store().get(id);
    EXPECT_TRUE(got.ok() && got->has_value());
    return got.ok() && *got ? **got : store::Document();
  }
  // The hashes of the cards of `uid` presenting `ref`.
  std::vector<base::Id32> cards_of(const base::Id32& ref, const base::Bytes& uid = kOwner) {
    // Type, source and user are all part of the query, so another user's card of the same document
    // is not counted as this one's.
    store::Filter f = store::Filter::eq({}, "_type", T("card"));
    f = store::Filter::eq(std::move(f), "ref", bytes(ref));
    f = store::Filter::eq(std::move(f), "uid", B(uid));
    auto rows = page_.store().query(f);
    EXPECT_TRUE(rows.ok());
    std::vector<base::Id32> out;
    // A failed query is recorded as a test failure and yields an empty list, so callers need not
    // check for it.
    if (rows.ok())
      for (const auto& row : *rows) out.push_back(row.first);
    return out;
  }
  // Counts from the start of the test and resets nothing, so the tests compare running totals.
  size_t notifies() const {
    auto s = page_.signals();
    return static_cast<size_t>(std::count(s.begin(), s.end(), "peer.notify"));
  }

  PageStore page_;
};

// ---- Through the page's server -----------------------------------------------------

TEST_F(CardEnsureTest, RefusesMalformedArgumentsAndCallersWhoDoNotOwnTheSource) {
  const base::Id32 ch = channel();
  // An album has no card spec, yet a stranger asking for its card gets the ownership error below:
  // ownership is decided before the kind of document matters.
  const base::Id32 album = page_.create("album", M({{"uid", B(kOwner)}, {"name", T("Trip")}}), kOwner);
  struct Case {
    CborValue args;
    int64_t code;
    std::string message;
  };
  // The rows follow the order of the checks: arguments that are no array, then elements missing or
  // of the wrong type, then a byte string of 31 bytes, which passes the type check but not the
  // length, and last a caller whose uid is not the owner's. An empty uid counts as a stranger's.
  // Argument errors give 400, the ownership error 500.
  const Case cases[] = {
      {M({{"uid", B(kOwner)}}), 400, "expected [uid, hash]"},
      {A(), 400, "expected [uid: bytes, hash: bytes]"},
      {A({B(kOwner)}), 400, "expected [uid: bytes, hash: bytes]"},
      {A({T("me"), bytes(ch)}), 400, "expected [uid: bytes, hash: bytes]"},
      {A({B(kOwner), T("hash")}), 400, "expected [uid: bytes, hash: bytes]"},
      {A({B(kOwner), B(31, 0xee)}), 400, "hash must be 32 bytes"},
      {A({B(kStranger), bytes(ch)}), 500, "card.ensure: only the document's owner may card it"},
      {A({B(kStranger), bytes(album)}), 500, "card.ensure: only the document's owner may card it"},
      {A({B(base::Bytes{}), bytes(ch)}), 500, "card.ensure: only the document's owner may card it"},
  };
  for (const auto& c : cases) {
    auto a = page_.call("card.ensure", c.args);
    EXPECT_EQ(a.code, c.code) << wire(c.args);
    EXPECT_EQ(a.message, c.message) << wire(c.args);
  }
  // Checked after the whole table, so no refused call may have stored a card for either user or
  // sent a signal.
  EXPECT_TRUE(cards_of(ch).empty());
  EXPECT_TRUE(cards_of(ch, kStranger).empty());
  EXPECT_EQ(notifies(), 0u);
  // Elements after the hash are not looked at.
  EXPECT_EQ(outcome(page_.call("card.ensure", A({B(kOwner), bytes(ch), T("more")}))), "created");
}

TEST_F(CardEnsureTest, CreatesTheCardThenUpdatesTheSameOne) {
  // The spaces around the name show that the title is trimmed, and the avatar is what becomes the
  // poster.
  const base::Id32 ch = channel({{"name", T("  Daily clips  ")}, {"avatar", file_ref("me.png")}});
  auto first = ensure(ch);
  ASSERT_EQ(outcome(first), "created");
  // The answer's shape is fixed here: exactly two entries, `outcome` first and `card` second.
  ASSERT_EQ(first.value->as_map()->size(), 2u);
  EXPECT_EQ(*first.value->as_map()->at(0).first.as_text(), "outcome");
  EXPECT_EQ(*first.value->as_map()->at(1).first.as_text(), "card");
  ASSERT_EQ(cards_of(ch).size(), 1u);
  EXPECT_EQ(wire(*first.value->get("card")), wire(bytes(cards_of(ch).front())));
  EXPECT_EQ(notifies(), 1u);

  store::Document c = card(first);
  EXPECT_EQ(*c.doc_type(), "card");
  EXPECT_EQ(*c.get("title")->as_text(), "Daily clips");
  EXPECT_EQ(*c.get("summary")->as_text(), "About clips");
  EXPECT_EQ(*c.get("refType")->as_text(), "channel");
  EXPECT_EQ(wire(*c.get("ref")), wire(bytes(ch)));
  EXPECT_EQ(wire(*c.get("poster")), wire(file_ref("me.png")));
  EXPECT_EQ(wire(*c.get("share")), wire(public_share()));
  // The channel has no parent, and the channel spec names no source for tags or duration, so these
  // are left out rather than stored as null.
  for (const char* absent : {"parentRef", "tags", "duration"}) EXPECT_FALSE(c.get(absent)) << absent;

  // The edit starts from the plain fields, so it changes the description and also takes the avatar
  // away.
  edit(ch, with(channel_fields(kOwner), {{"description", T("  Clips of every day ")}}));
  auto second = ensure(ch);
  ASSERT_EQ(outcome(second), "updated");
  // The same hash as before: an update rewrites the existing card in place, so references to it
  // stay good.
  EXPECT_EQ(wire(*second.value->get("card")), wire(*first.value->get("card")));
  EXPECT_EQ(*card(second).get("summary")->as_text(), "Clips of every day");
  EXPECT_FALSE(card(second).get("poster")) << "the avatar is gone from the channel";

  // Nothing changed: the save writes nothing, and the card is still in line.
  auto third = ensure(ch);
  EXPECT_EQ(outcome(third), "updated");
  EXPECT_EQ(wire(*third.value->get("card")), wire(*first.value->get("card")));
  EXPECT_EQ(cards_of(ch).size(), 1u);
  // One signal for the creation and one for each of the two later calls: "updated" signals even
  // when nothing differed.
  EXPECT_EQ(notifies(), 3u);
}

TEST_F(CardEnsureTest, RetiresWhatIsNoLongerPublicOrTitledAndLeavesNothingElseBehind) {
  const base::Id32 ch = channel();
  const base::Id32 clip = video(ch);
  const base::Id32 album = page_.create("album", M({{"uid", B(kOwner)}, {"name", T("Trip")}, {"share", public_share()}}),
                                        kOwner);
  // Shared with a member list but without a public entry, so it has a usable name and still gets
  // no card.
  const base::Id32 hidden = channel({{"name", T("Hidden")}, {"share", M({{"members", A()}})}});

  // Cards made while the sources could be carded; one of the album's,
  // written by hand since no spec draws it.
  ASSERT_EQ(outcome(ensure(ch)), "created");
  auto clip_card = ensure(clip);
  ASSERT_EQ(outcome(clip_card), "created");
  EXPECT_EQ(wire(*card(clip_card).get("parentRef")), wire(bytes(ch)));
  EXPECT_EQ(outcome(ensure(hidden)), "none");
  EXPECT_EQ(outcome(ensure(album)), "none");
  // Two cards were created; the two "none" answers sent nothing.
  EXPECT_EQ(notifies(), 2u);
  page_.create("card",
               M({{"uid", B(kOwner)}, {"ref", bytes(album)}, {"refType", T("album")}, {"title", T("Trip")},
                  {"standard", T("card@1")}, {"write", M({{"*", T("uid")}, {"$delete", T("uid")}})}}),
               kOwner);
  // A document without a spec is treated like one that may not be carded: with a card present it
  // is removed, while the call above, with none present, answered "none".
  EXPECT_EQ(outcome(ensure(album)), "retired");
  EXPECT_TRUE(cards_of(album).empty());

  // The channel stops being public; then the video loses its title.
  edit(ch, with(channel_fields(kOwner), {{"share", M({{"members", A()}})}}));
  EXPECT_EQ(outcome(ensure(ch)), "retired");
  EXPECT_TRUE(cards_of(ch).empty());
  // With the card gone a second call has nothing to remove, so retiring can be repeated without
  // harm.
  EXPECT_EQ(outcome(ensure(ch)), "none");
  // U+3000 is the ideographic space. It is trimmed like the ordinary ones, which leaves the title
  // empty.
  edit(clip, with(video_fields(kOwner, ch), {{"title", T(" \u3000 ")}}));
  // "retired" and not "none" shows that the video's card outlived the retiring of its channel's
  // card; the video still had its own public entry.
  EXPECT_EQ(outcome(ensure(clip)), "retired");
  EXPECT_TRUE(cards_of(clip).empty());
  // The two creations plus three retired cards: album, channel and video. The "none" in between
  // adds nothing.
  EXPECT_EQ(notifies(), 5u);
}

TEST_F(CardEnsureTest, ADeletedChannelTakesItsCardAndTheUsersCardsBelowIt) {
  const base::Id32 ch = channel();
  const base::Id32 a = video(ch, {{"title", T("a")}});
  const base::Id32 b = video(ch, {{"title", T("b")}});
  // Three cards by the same user. Those of the videos name the channel in `parentRef`, which is
  // what ties them to it.
  for (const auto& h : {ch, a, b}) ASSERT_EQ(outcome(ensure(h)), "created");
  // Another user's card naming the same parent stays.
  const base::Id32 theirs =
      page_.create("card",
                   M({{"uid", B(kStranger)}, {"ref", B(32, 0x99)}, {"parentRef", bytes(ch)}, {"refType", T("videoPost")},
                      {"title", T("theirs")}, {"standard", T("card@1")}}),
                   kStranger);
  const size_t before = notifies();

  remove(ch);
  // A single call for the deleted channel, after which the cards of both videos are gone too,
  // though ensure was not called for them again.
  EXPECT_EQ(outcome(ensure(ch)), "retired");
  for (const auto& h : {ch, a, b}) EXPECT_TRUE(cards_of(h).empty());
  auto kept = page_.store().get(theirs);
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(kept->has_value());
  // One signal for the whole call, however many cards went with it.
  EXPECT_EQ(notifies(), before + 1);

  // Nothing left of either: none, and no signal.
  EXPECT_EQ(outcome(ensure(ch)), "none");
  EXPECT_EQ(outcome(ensure(base::Id32{})), "none");
  EXPECT_EQ(notifies(), before + 1);
}

// The sources are filled to their limits to show that whatever they accept, once shortened, the
// card type accepts as well. Were a limit of the card tighter than its source's, ensure would
// answer with a store error instead of "created".
TEST_F(CardEnsureTest, ACardOfAMaximalChannelOrVideoPassesTheCardType) {
  // Four-byte characters at every limit of the sources.
  const std::string wide = "\U0001F3AC";
  const base::Id32 ch = channel({{"name", T(repeat(wide, 128))},
                                 {"description", T(repeat(wide, 1024))},
                                 {"avatar", file_ref(repeat(wide, 300), repeat("t", 100))}});
  const base::Id32 clip = video(ch, {{"title", T(repeat(wide, 256))},
                                     {"description", T(repeat(wide, 8192))},
                                     {"bannerImage", file_ref(repeat(wide, 256), repeat(wide, 64))},
                                     {"tags", A({T(repeat(wide, 64)), T(repeat(wide, 64))})}});
  for (const auto& h : {ch, clip}) {
    auto a = ensure(h);
    ASSERT_EQ(outcome(a), "created");
    const std::string summary = *card(a).get("summary")->as_text();
    // 279 characters and the ellipsis make 280. In UTF-8 that is 279 × 4 + 3 = 1119 bytes, so the
    // limit has to count characters and not bytes.
    EXPECT_EQ(summary, repeat(wide, 279) + "\u2026");
  }
}

TEST_F(CardEnsureTest, APublicEntryIsInheritedFromTheParent) {
  // The licence differs from the one in the default video fields, so finding it on the card proves
  // that it came from the channel.
  const base::Id32 ch = channel({{"share", M({{"public", M({{"license", T("CC")}})}})}});
  const base::Id32 inheriting = video(ch, {{"share", parent_share()}});
  // Its own share has no `ref` to the parent, so the channel being public does not help it.
  const base::Id32 closed = video(ch, {{"title", T("closed")}, {"share", M({{"members", A()}})}});
  auto a = ensure(inheriting);
  ASSERT_EQ(outcome(a), "created");
  // The card carries the entry that was found, not the video's reference to its parent.
  EXPECT_EQ(wire(*card(a).get("share")), wire(M({{"public", M({{"license", T("CC")}})}})));
  EXPECT_EQ(outcome(ensure(closed)), "none");
}

// Ensure looks for a card and then creates one, so two calls that both look before either writes
// would leave two cards. The test holds the first call inside its signature until the second has
// arrived, and then expects the second to find the first one's card.
TEST_F(CardEnsureTest, TwoFirstCallsAtOnceLeaveOneCard) {
  const base::Id32 ch = channel();
  // The first card's signature waits until the second call is queued
  // behind it, or (without the turn) has reached its own signature.
  struct Gate : store::Signer {
    std::mutex m;
    std::condition_variable cv;
    std::atomic<int> signing{0};
    // Set by the test before the signer is installed; it is called from inside the wait with `m`
    // held.
    std::function<bool()> second_queued;
    base::Expected<store::Signature, std::string> sign(base::ByteView uid, const base::Id32&, base::ByteView) override {
      std::unique_lock lk(m);
      ++signing;
      cv.notify_all();
      // Two signatures at once mean that the calls did not take turns; a queued second call means
      // that they did. Either ends the wait, and the time limit keeps a broken run from hanging.
      cv.wait_for(lk, sorv_test::scaled(std::chrono::seconds(20)), [&] { return signing > 1 || second_queued(); });
      return store::Signature{base::Bytes(uid.begin(), uid.end()), "ed25519", base::Bytes(64, 0x5a), {}, {}};
    }
  };
  auto gate = std::make_shared<Gate>();
  gate->second_queued = [&] { return cards::ensure_waiters(kOwner, ch) > 0; };
  // Installed after the channel has been stored, so the signature held up is that of a card.
  page_.store().with_signer(gate);
  // The lock's queue is polled from the signature's wait.
  std::thread poke([&] {
    const auto until = std::chrono::steady_clock::now() + sorv_test::scaled(std::chrono::seconds(20));
    while (std::chrono::steady_clock::now() < until && cards::ensure_waiters(kOwner, ch) == 0 && gate->signing < 2)
      std::this_thread::yield();
    // Taken so the signature is either before its check or already waiting.
    { std::lock_guard lk(gate->m); }
    // Joining the lock's queue does not notify `cv`, so without this call the waiting signature
    // could sleep until its time limit.
    gate->cv.notify_all();
  });

  // Both calls are sent before either answer is collected; waiting for the first answer here would
  // never bring them together.
  const uint64_t one = page_.send("card.ensure", A({B(kOwner), bytes(ch)}));
  const uint64_t two = page_.send("card.ensure", A({B(kOwner), bytes(ch)}));
  std::vector<std::string> outcomes{outcome(page_.answer(one)), outcome(page_.answer(two))};
  // The thread uses `gate` and `ch` by reference and has to end before they go out of scope.
  poke.join();
  // Which of the two calls gets the turn first is left open, so the outcomes are sorted before
  // comparing.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"created", "updated"}));
  EXPECT_EQ(cards_of(ch).size(), 1u);
}

// A card type whose titles are shorter than any channel's name.
std::vector<schema::SchemaDecl> short_titled_cards() {
  schema::SchemaDecl d = cards::card_schema();
  // The default channel name, "Daily clips", has 11 characters, so a title limited to 3 makes the
  // store refuse the card while the channel itself is still accepted.
  d.fields.at("title") = frame::schema_rules::text_field().required().max(3);
  std::vector<schema::SchemaDecl> out;
  out.push_back(std::move(d));
  return out;
}

class RefusedCardTest : public CardEnsureTest {
 protected:
  RefusedCardTest() : CardEnsureTest(short_titled_cards()) {}
};

TEST_F(RefusedCardTest, AStoreRefusalKeepsItsPrefixAndEmitsNothing) {
  const base::Id32 ch = channel();
  auto a = ensure(ch);
  EXPECT_EQ(a.code, 500);
  // A search backwards from position 0 can match at the start alone, so this tests for a prefix
  // and leaves the rest of the store's message open.
  EXPECT_EQ(a.message.rfind("card.ensure add: schema validation failed: ", 0), 0u) << a.message;
  EXPECT_TRUE(cards_of(ch).empty());
  EXPECT_EQ(notifies(), 0u);
}

// ---- The card's fields on their own -----------------------------------------------

const base::Id32 kSource = [] {
  base::Id32 h{};
  h.fill(0x5c);
  return h;
}();
// Different from kSource, so a card with `ref` and `parentRef` exchanged would not pass.
const base::Id32 kChannel = [] {
  base::Id32 h{};
  h.fill(0xc4);
  return h;
}();

TEST(CardFields, AreSetInTheirOrderWithTheSourcesValues) {
  const auto spec = cards::card_spec("videoPost");
  ASSERT_TRUE(spec);
  const CborValue pub = M({{"license", T("SRL")}});
  // The public entry is passed in ready-made; this function does not walk to the parents. The
  // `_type` is added by hand because the document never goes through the store.
  auto fields = cards::card_fields(
      *spec, kSource,
      doc(with(video_fields(kOwner, kChannel),
               {{"_type", T("videoPost")}, {"tags", A({T("a")})}, {"bannerImage", file_ref("b.png")}})),
      pub);
  ASSERT_TRUE(fields);
  std::vector<std::string> keys;
  for (const auto& [k, v] : fields->entries()) keys.push_back(*k.as_text());
  // Entry order is part of the contract: the list has to match name by name, not just as a set.
  EXPECT_EQ(keys, (std::vector<std::string>{"uid", "ref", "refType", "parentRef", "title", "summary", "tags", "poster",
                                            "duration", "standard", "share", "write"}));
  // Three values change place on the way: the duration leaves `videoFile`, the banner becomes
  // `poster`, and the public entry is wrapped in a new share. `standard` has no counterpart in the
  // source.
  EXPECT_EQ(wire(fields->value()),
            wire(M({{"uid", B(kOwner)},
                    {"ref", bytes(kSource)},
                    {"refType", T("videoPost")},
                    {"parentRef", bytes(kChannel)},
                    {"title", T("First clip")},
                    {"summary", T("A clip")},
                    {"tags", A({T("a")})},
                    {"poster", file_ref("b.png")},
                    {"duration", F(12.5)},
                    {"standard", T("card@1")},
                    {"share", M({{"public", pub}})},
                    {"write", M({{"*", T("uid")}, {"$delete", T("uid")}})}})));
}

TEST(CardFields, LeaveOutValuesOfAnotherKindAndNeedATitleAUidAndAPublicEntry) {
  const auto spec = *cards::card_spec("videoPost");
  struct Case {
    const char* what;
    Fields change;
    bool public_entry;
    // The field looked at and its value; null for absent. No card at all
    // when `field` is empty.
    std::string field;
    CborValue value;
  };
  // An unusable optional value costs the card that field, while an unusable title, uid or public
  // entry costs the whole card. From the tags ["a", 3, "b"] the texts remain, and if none remain
  // the field is absent, not an empty list. A banner must have hash, name and type, but their
  // kinds are not checked and further entries are kept.
  const Case cases[] = {
      {"texts among the tags", {{"tags", A({T("a"), I(3), T("b")})}}, true, "tags", A({T("a"), T("b")})},
      {"tags without a text", {{"tags", A({I(1), B(2, 0)})}}, true, "tags", CborValue()},
      {"tags that are a text", {{"tags", T("a")}}, true, "tags", CborValue()},
      {"a banner without type", {{"bannerImage", M({{"hash", B(32, 1)}, {"name", T("b")}})}}, true, "poster",
       CborValue()},
      {"a banner with more", {{"bannerImage", M({{"hash", I(1)}, {"name", T("b")}, {"type", T("t")}, {"w", I(9)}})}},
       true, "poster", M({{"hash", I(1)}, {"name", T("b")}, {"type", T("t")}, {"w", I(9)}})},
      {"a whole duration", {{"videoFile", M({{"duration", I(12)}})}}, true, "duration", I(12)},
      {"a duration as a text", {{"videoFile", M({{"duration", T("12.5")}})}}, true, "duration", CborValue()},
      {"no video file", {{"videoFile", CborValue()}}, true, "duration", CborValue()},
      {"a description of spaces", {{"description", T(" \t\u00a0 ")}}, true, "summary", CborValue()},
      {"a description that is no text", {{"description", I(5)}}, true, "summary", CborValue()},
      {"a title with white space around", {{"title", T("\u2003Clip\n")}}, true, "title", T("Clip")},
      {"a parent of another length", {{"parent", B(31, 1)}}, true, "parentRef", CborValue()},
      {"a blank title", {{"title", T("  ")}}, true, "", CborValue()},
      {"no title", {{"title", CborValue()}}, true, "", CborValue()},
      {"a title that is no text", {{"title", I(1)}}, true, "", CborValue()},
      {"a uid that is no byte string", {{"uid", T("me")}}, true, "", CborValue()},
      {"no public entry", {}, false, "", CborValue()},
  };
  for (const auto& c : cases) {
    Fields change = c.change;
    // The table is constant, so the type is added to a copy of the change.
    change.emplace_back("_type", T("videoPost"));
    // A null in `change` removes the field; keep the absent ones null here.
    auto fields = cards::card_fields(spec, kSource, doc(with(video_fields(kOwner, kChannel), change)),
                                     c.public_entry ? std::optional<CborValue>(licence()) : std::nullopt);
    if (c.field.empty()) {
      EXPECT_FALSE(fields) << c.what;
      continue;
    }
    ASSERT_TRUE(fields) << c.what;
    const CborValue* got = fields->get(c.field);
    // Absence is told from the pointer: a field present with a null value would fail here.
    if (c.value.is_null())
      EXPECT_FALSE(got) << c.what;
    else
      EXPECT_EQ(got ? wire(*got) : "absent", wire(c.value)) << c.what;
  }
}

TEST(CardSpecs, ChannelsAndVideoPostsOnly) {
  const auto channel = cards::card_spec("channel");
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->title, "name");
  EXPECT_EQ(channel->poster, std::optional<std::string_view>("avatar"));
  // An empty optional means that the spec names no source field, so a channel's card never gets
  // tags or a duration.
  EXPECT_FALSE(channel->tags);
  EXPECT_FALSE(channel->duration);
  EXPECT_EQ(channel->summary_limit, 280u);
  const auto video = cards::card_spec("videoPost");
  ASSERT_TRUE(video);
  EXPECT_EQ(video->duration, std::optional<std::string_view>("videoFile.duration"));
  // Names must match exactly, including case, and the empty name has no spec. Since "card" has
  // none either, a card is not itself carded.
  for (const char* other : {"", "album", "Channel", "videopost", "card"}) EXPECT_FALSE(cards::card_spec(other)) << other;
}

TEST(CardSummaries, CutByCharactersWithAnEllipsis) {
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  // The ellipsis counts towards the limit: 281 letters with limit 280 become 279 letters and the
  // ellipsis. 280 two-byte letters stay whole at 560 bytes. With limit 0 a text that is not empty
  // still becomes a lone ellipsis, one character over the limit, while an empty text stays empty.
  const Case cases[] = {
      {std::string(280, 'a'), 280, std::string(280, 'a')},
      {std::string(281, 'a'), 280, std::string(279, 'a') + "\u2026"},
      {repeat("\u00e9", 281), 280, repeat("\u00e9", 279) + "\u2026"},
      {repeat("\u00e9", 280), 280, repeat("\u00e9", 280)},
      {"x", 0, "\u2026"},
      {"", 0, ""},
      {"abc", 1, "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(cards::summarize(c.text, c.limit), c.want) << c.text.size() << "/" << c.limit;
}

TEST(CardValueAtPath, FollowsMapsOnly) {
  const store::Document d = doc(M({{"a", M({{"b", M({{"c", I(1)}})}, {"t", T("x")}})}, {"n", I(2)}}));
  struct Case {
    const char* path;
    std::optional<CborValue> want;
  };
  // "a.b.c" goes through the maps at `a` and `b` to the integer 1. Stepping into a text ("a.t.x")
  // or an integer ("n.x") finds nothing, and neither does an empty name, whether as the whole path
  // or after a final dot.
  const Case cases[] = {
      {"n", I(2)},          {"a.b.c", I(1)},       {"a.t", T("x")},         {"a.t.x", std::nullopt},
      {"a.b.d", std::nullopt}, {"missing", std::nullopt}, {"n.x", std::nullopt}, {"", std::nullopt},
      {"a.", std::nullopt},
  };
  for (const auto& c : cases) {
    const CborValue* got = cards::value_at_path(d, c.path);
    EXPECT_EQ(got ? wire(*got) : "none", c.want ? wire(*c.want) : "none") << c.path;
  }
}

// ---- The walk to a public entry ----------------------------------------------------

// Documents by hash, each counting the lookups made of it.
struct Parents {
  std::map<base::Id32, store::Document> docs;
  // One total over all hashes, so asking for the same document twice counts as two.
  int lookups = 0;
  // When set, each lookup fails with this text before `docs` is consulted.
  std::optional<std::string> failure;

  // The returned function points back at this object, which must outlive it and stay where it is;
  // the tests call it on a named variable.
  cards::ParentLookup lookup() {
    return [this](const base::Id32& h) -> base::Expected<std::optional<store::Document>, std::string> {
      ++lookups;
      if (failure) return *failure;
      auto it = docs.find(h);
      // A missing document is a successful lookup with an empty result, which the walk has to tell
      // apart from a failure.
      if (it == docs.end()) return std::optional<store::Document>();
      return std::optional<store::Document>(it->second);
    };
  }
};

// Distinct for 0 to 255, since just the low byte of `n` is kept; the fixed second byte keeps id(0)
// from being the zero hash.
base::Id32 id(int n) {
  base::Id32 h{};
  h[0] = static_cast<uint8_t>(n);
  h[1] = 0x1d;
  return h;
}

// A document whose share points to its parent `id(parent)`.
store::Document inheriting(int parent) {
  return doc(M({{"uid", B(kOwner)}, {"parent", bytes(id(parent))}, {"share", parent_share()}}));
}

TEST(CardPublicEntry, IsFoundUpAChainOfAtMost32Lookups) {
  // A chain 1 → 2 → … → n whose last document is public.
  auto chain = [](int n) {
    Parents p;
    for (int i = 1; i < n; ++i) p.docs[id(i)] = inheriting(i + 1);
    // The public entry holds `n`, so the result tells which document it was read from. The `ref`
    // beside it must not send the walk further.
    p.docs[id(n)] = doc(M({{"uid", B(kOwner)}, {"share", M({{"ref", T("parent")}, {"public", I(n)}})}}));
    return p;
  };
  Parents ok = chain(32);
  auto found = cards::find_public_entry(inheriting(1), ok.lookup());
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(wire(found->value_or(T("none"))), wire(I(32))) << "the 32nd lookup reaches it";
  Parents too_far = chain(33);
  // The public document would be the 33rd lookup. Reaching the bound is not an error: the walk
  // succeeds with no entry.
  found = cards::find_public_entry(inheriting(1), too_far.lookup());
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(*found);
  EXPECT_EQ(too_far.lookups, 32);
}

TEST(CardPublicEntry, EndsOnCyclesMissingParentsAndFailures) {
  Parents cycle;
  cycle.docs[id(1)] = inheriting(2);
  cycle.docs[id(2)] = inheriting(1);
  auto found = cards::find_public_entry(inheriting(1), cycle.lookup());
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(*found);
  // Documents 1 and 2 point at each other. The bound on lookups ends the walk; a repeated hash is
  // looked up again and not noticed sooner.
  EXPECT_EQ(cycle.lookups, 32);

  struct Case {
    const char* what;
    store::Document source;
    std::optional<CborValue> want;
  };
  Parents one;
  one.docs[id(1)] = doc(M({{"share", M({{"public", T("p")}})}}));
  one.docs[id(2)] = doc(M({{"share", M({{"members", A()}})}}));
  // An entry of the document's own wins over its parent's, and a null entry counts as found, not
  // as missing. The two rows with an unusable share name the public document 1 as parent, so
  // getting nothing shows that the parent was not followed.
  const Case cases[] = {
      {"its own public entry", doc(M({{"share", M({{"ref", T("parent")}, {"public", T("own")}})}})), T("own")},
      {"a null public entry", doc(M({{"share", M({{"public", CborValue()}})}})), CborValue()},
      {"a parent's", inheriting(1), T("p")},
      {"a parent that does not inherit further", inheriting(2), std::nullopt},
      {"a parent not stored", inheriting(9), std::nullopt},
      {"a share that is no map", doc(M({{"parent", bytes(id(1))}, {"share", T("parent")}})), std::nullopt},
      {"a ref to something else", doc(M({{"parent", bytes(id(1))}, {"share", M({{"ref", T("self")}})}})),
       std::nullopt},
      {"no parent", doc(M({{"share", parent_share()}})), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = cards::find_public_entry(c.source, one.lookup());
    ASSERT_TRUE(got.ok()) << c.what;
    EXPECT_EQ(*got ? wire(**got) : "none", c.want ? wire(*c.want) : "none") << c.what;
  }

  // Set after the table has run, since from here on the same lookup fails for each hash.
  one.failure = "disk gone";
  auto failed = cards::find_public_entry(inheriting(1), one.lookup());
  ASSERT_FALSE(failed.ok());
  // The walk passes the failure on with its own prefix instead of treating the parent as missing.
  EXPECT_EQ(failed.error(), "parent lookup: disk gone");
}

TEST(CardInheritsParentShare, AnyEntryRefToTheTextParent) {
  struct Case {
    CborValue share;
    bool want;
  };
  // The value must be the text "parent" in this exact case; six bytes of another kind do not
  // match, nor does an array with the same words. A public entry beside the `ref` makes no
  // difference to this question, although the walk would take that entry first.
  const Case cases[] = {
      {parent_share(), true},
      {M({{"public", I(1)}, {"ref", T("parent")}}), true},
      {M({{"ref", T("Parent")}}), false},
      {M({{"ref", B(6, 0)}}), false},
      {A({T("ref"), T("parent")}), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cards::inherits_parent_share(doc(M({{"share", c.share}}))), c.want) << wire(c.share);
}

}  // namespace
}  // namespace card_ensure_test
}  // namespace backend
