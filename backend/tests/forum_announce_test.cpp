// Announcing a forum over a real store: the card it writes, once per author
// and forum even when announcements overlap, and the answers and refusals.
#include <gtest/gtest.h>

#include <thread>

#include "cards/schema.hpp"
#include "forum_support.hpp"
#include "forums/announce.hpp"

namespace forums::testing {
namespace {

using namespace std::chrono_literals;

// A null pointer, a value that is not bytes or a length other than 32 gives the zero-filled id, so
// a missing field shows up as a failed comparison, not a crash.
Id32 id32(const CborValue* v) {
  Id32 id{};
  if (v && v->as_bytes() && v->as_bytes()->size() == 32) std::copy(v->as_bytes()->begin(), v->as_bytes()->end(), id.begin());
  return id;
}

class Announce : public ForumMethods {
 protected:
  // The base SetUp runs first because the store, server and dependencies used here belong to it. A
  // schema that fails to register ends the set-up with a fatal failure, and gtest then skips the
  // test body.
  void SetUp() override {
    ForumMethods::SetUp();
    ASSERT_TRUE(store_.register_schema(cards::card_schema(), {}).ok());
    register_methods(server_, deps(), {"forum.announce"});
  }
  // Wraps the map in a one-element array, since the method refuses a bare map. Despite its name,
  // `texts` takes values of other kinds, such as the title sent as bytes.
  static CborValue args(uint8_t u, std::vector<std::pair<std::string, CborValue>> texts) {
    std::vector<std::pair<std::string, CborValue>> m{{"uid", B(user(u))}};
    for (auto& t : texts) m.push_back(std::move(t));
    return A({M(std::move(m))});
  }
  // Lists the cards of all authors. A failed query is recorded as a test failure, so the empty
  // list it returns cannot pass for an empty store.
  std::vector<Id32> cards() {
    auto rows = store_.query(store::Filter::eq({}, "_type", T("card")));
    EXPECT_TRUE(rows.ok());
    std::vector<Id32> out;
    if (rows.ok())
      for (const auto& [h, stored] : *rows) out.push_back(h);
    return out;
  }
  // The field names of the rendered card, in the order written.
  std::vector<std::string> written_names(const Id32& hash) {
    // The names are copied out under the lock, so the result stays usable once the lock is
    // released. A hash with no upsert in the batches gives an empty list.
    std::lock_guard lk(render_.mu);
    for (const auto& batch : render_.batches)
      for (const auto& row : batch)
        if (const auto* up = row.as_upsert(); up && up->hash == hash) {
          std::vector<std::string> names;
          for (const auto& [k, v] : up->doc.entries())
            if (const std::string* t = k.as_text()) names.push_back(*t);
          return names;
        }
    return {};
  }
};

TEST_F(Announce, WritesOneCardPerAuthorAndForum) {
  // The key is computed from the trimmed title, while the call below sends "  Test  ". They only
  // match if the method trims before deriving the key.
  const Id32 key = forum_key("Test", "", license())->key;
  const CborValue first = data(call("forum.announce", args(1, {{"title", T("  Test  ")}, {"description", T("")}})));
  const Id32 card = id32(first.get("card"));
  EXPECT_EQ(wire(first), wire(M({{"key", BI(key)}, {"card", BI(card)}})));
  // Taking the signals also empties them, so the later checks see only what came after this one.
  EXPECT_EQ(take_signals(), std::vector<std::string>{kPeerNotify});

  auto names = written_names(card);
  // Only the first eight names are compared; whatever follows them is left open. The min keeps
  // resize from padding a shorter list with empty strings.
  names.resize(std::min<size_t>(names.size(), 8));
  EXPECT_EQ(names, (std::vector<std::string>{"uid", "ref", "refType", "title", "license", "standard", "share", "write"}));
  auto doc = store_.get(card);
  ASSERT_TRUE(doc.ok() && *doc);
  const std::vector<std::pair<std::string, CborValue>> fields{
      {"uid", B(user(1))},
      {"ref", BI(key)},
      {"refType", T("forum")},
      {"title", T("Test")},
      {"license", BI(license())},
      {"standard", T("card@1")},
      {"share", public_share()},
      {"_type", T("card")},
  };
  for (const auto& [name, value] : fields) {
    // A missing field compares as an empty string and fails under its name, without a null being
    // dereferenced.
    const CborValue* got = (*doc)->get(name);
    EXPECT_EQ(got ? wire(*got) : "", wire(value)) << name;
  }
  // The call sent an empty description, and the card leaves the field out instead of storing an
  // empty text.
  EXPECT_EQ((*doc)->get("summary"), nullptr);
  // The store keeps maps in canonical order; the rules are what count.
  const CborValue* write = (*doc)->get("write");
  ASSERT_TRUE(write && write->as_map());
  // The size check together with the two lookups below means that exactly these two rules exist.
  EXPECT_EQ(write->as_map()->size(), 2u);
  for (const char* rule : {"*", "$delete"})
    EXPECT_EQ(write->get(rule) ? wire(*write->get(rule)) : "", wire(T("uid"))) << rule;

  // The bare title without a description is the same forum: the same card,
  // nothing written, nothing said.
  EXPECT_EQ(wire(data(call("forum.announce", args(1, {{"title", T("Test")}})))), wire(first));
  EXPECT_TRUE(take_signals().empty());
  EXPECT_EQ(cards().size(), 1u);

  // A changed description is another forum.
  const CborValue other = data(call("forum.announce", args(1, {{"title", T("Test")}, {"description", T(" About ")}})));
  // The description is trimmed before it enters the key: " About " gives the key of "About", and
  // the summary checked below is stored trimmed too.
  EXPECT_EQ(wire(*other.get("key")), wire(BI(forum_key("Test", "About", license())->key)));
  EXPECT_NE(id32(other.get("card")), card);
  EXPECT_EQ(take_signals(), std::vector<std::string>{kPeerNotify});
  auto described = store_.get(id32(other.get("card")));
  ASSERT_TRUE(described.ok() && *described);
  EXPECT_EQ(wire(*(*described)->get("summary")), wire(T("About")));

  // Another author gets a card of their own.
  const CborValue theirs = data(call("forum.announce", args(2, {{"title", T("Test")}})));
  // The forum key does not depend on the author, but the card does.
  EXPECT_EQ(wire(*theirs.get("key")), wire(BI(key)));
  EXPECT_NE(id32(theirs.get("card")), card);
  // The three cards are author 1 on the bare forum, author 1 on the described one and author 2 on
  // the bare one.
  EXPECT_EQ(cards().size(), 3u);
}

TEST_F(Announce, OverlappingAnnouncementsLeaveOneCard) {
  constexpr int kCalls = 8;
  // The vector is sized once, so no sink moves while calls are still waiting to answer into it.
  // With a sink per call, all the calls can share the id 9.
  std::vector<sorv_test::RecordingSink> sinks(kCalls);
  for (int i = 0; i < kCalls; ++i)
    server_.handle(M({{"op", T("forum.announce")}, {"args", args(1, {{"title", T("Busy")}})}, {"id", U(9)}}),
                   sinks[static_cast<size_t>(i)].sink(), nullptr, session_);
  // Equal answers collapse in the set, so a size of one at the end means all eight calls got the
  // same key and card.
  std::set<std::string> answers;
  for (auto& sink : sinks) {
    // Each sink gets its own deadline of 60 seconds. The wait ends at the first frame, and a call
    // that never answers fails the assertion below instead of hanging the test.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (sink.frames().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(sink.frames().size(), 1u);
    answers.insert(wire(data(sink.frames()[0])));
  }
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_EQ(cards().size(), 1u);
  // Eight calls leave a single signal: those that found the card already there said nothing.
  EXPECT_EQ(take_signals(), std::vector<std::string>{kPeerNotify});
}

TEST_F(Announce, RefusalsWriteNothing) {
  const std::string expected = "expected {uid, title, description}";
  struct Case {
    const char* name;
    CborValue args;
    std::string answer;
  };
  // The long texts are one over their limits, 121 against 120 and 1001 against 1000. A title of
  // the wrong type counts as empty, while a bad uid refuses the whole argument. U+3000 is trimmed
  // like an ordinary space.
  const Case cases[] = {
      {"a bare map", M({{"uid", B(user(1))}, {"title", T("Test")}}), refusal(400, expected)},
      {"no uid", A({M({{"title", T("Test")}})}), refusal(400, expected)},
      {"a text uid", A({M({{"uid", T("me")}, {"title", T("Test")}})}), refusal(400, expected)},
      {"a title as bytes", args(1, {{"title", B(4, 0x41)}}), refusal(400, "forum title is empty")},
      {"a title of blanks", args(1, {{"title", T(" \u3000 ")}}), refusal(400, "forum title is empty")},
      {"a long title", args(1, {{"title", T(std::string(121, 't'))}}),
       refusal(400, "forum title is longer than 120 characters")},
      {"a long description", args(1, {{"title", T("t")}, {"description", T(std::string(1001, 'd'))}}),
       refusal(400, "forum description is longer than 1000 characters")},
  };
  for (const auto& c : cases) EXPECT_EQ(wire(call("forum.announce", c.args)), c.answer) << c.name;
  EXPECT_TRUE(cards().empty());
  EXPECT_TRUE(take_signals().empty());
}

TEST_F(Announce, StoreFailuresAreAnswered) {
  struct Case {
    const char* op;
    const char* prefix;
  };
  // Setting the second operation replaces the first, so in the second round the lookup succeeds
  // and the call gets as far as adding the card.
  for (const Case& c : {Case{"query", "forum card lookup: "}, Case{"put_document", "forum card add: "}}) {
    counted_->fail(c.op);
    const auto frame = call("forum.announce", args(1, {{"title", T("Test")}}));
    ASSERT_TRUE(frame.get("err")) << frame.debug();
    // rfind with position 0 tests for a prefix; the text after it, which comes from the store, is
    // not pinned.
    EXPECT_EQ(frame.get("data")->get("msg")->as_text()->rfind(c.prefix, 0), 0u) << frame.debug();
    EXPECT_EQ(wire(*frame.get("data")->get("code")), wire(I(500))) << c.op;
  }
  counted_->fail("");
  EXPECT_TRUE(cards().empty());
  EXPECT_TRUE(take_signals().empty());
}

}  // namespace
}  // namespace forums::testing
