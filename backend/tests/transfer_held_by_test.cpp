// "files.heldBy" against scripted peers: who is online, what each answered
// of the hashes asked, and that a silent peer holds up no other request.
#include <gtest/gtest.h>

#include <future>

#include "page_server.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "transfer/held_by.hpp"
#include "transfer/methods.hpp"
#include "transfer_support.hpp"

namespace transfer {
namespace {

using namespace std::chrono_literals;
using namespace transfer::testing;
using backend::testing::PageServer;
using sorv_test::A;
using sorv_test::B;
using sorv_test::Bool;
using sorv_test::M;
using sorv_test::T;

// Lower-case hex containing letters, which the upper-case row needs: without letters both
// spellings would be the same and the row would prove nothing.
const std::string kH = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kOther = "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752";

// How a request names a peer: the three remote ids as byte strings. The same map opens each entry
// of the answer.
CborValue description(const sdk::Peer& p) { return M({{"uid", B(p.ruid)}, {"hid", B(p.rhid)}, {"sid", B(p.rsid)}}); }
// Builds the expected answer for one peer. Leaving `held` out drops the key, which stands for "not
// known"; an empty list keeps the key with an empty array, which stands for "asked, and has none
// of them". The tests depend on that difference.
CborValue entry(const sdk::Peer& p, bool online, std::optional<std::vector<std::string>> held = std::nullopt) {
  CborValue::Map m = *description(p).as_map();
  m.emplace_back(T("online"), Bool(online));
  if (held) {
    CborValue::Array texts;
    for (const auto& h : *held) texts.push_back(T(h));
    m.emplace_back(T("held"), A(std::move(texts)));
  }
  return CborValue::map(std::move(m));
}

// A peer's answer: one entry per hash it was asked, `held` telling which it
// has, each hash written as `spelled` makes it.
ScriptedPeer::Answer holds(std::set<std::string> held, std::function<std::string(std::string)> spelled = {}) {
  // Both values are captured by copy because the answer is called later, when the parameters of
  // `holds` are gone.
  return [held, spelled](uint64_t id, const CborValue& args) {
    CborValue::Array entries;
    // The arguments are one array holding the array of hashes, so `front()` is the list itself. An
    // empty outer array, or a hash that is not text, would break this script.
    for (const auto& h : *args.as_array()->front().as_array()) {
      const std::string text = *h.as_text();
      // `held` is looked up by the hash as it was asked, and `spelled` changes just what is
      // written back. A peer can thus recognise a lower-case hash and answer with it in upper
      // case.
      entries.push_back(M({{"hash", T(spelled ? spelled(text) : text)},
                           {"name", T("f")},
                           {"contentAvailable", Bool(held.count(text) > 0)}}));
    }
    return std::vector<CborValue>{sig(id, A(std::move(entries))), fin(id)};
  };
}
ScriptedPeer::Answer fails_with(int64_t code) {
  return [code](uint64_t id, const CborValue&) { return std::vector<CborValue>{err(id, code, "no")}; };
}
// Sends no frame at all, not even a fin, so the asking side has to give up by its own time limit.
ScriptedPeer::Answer silent() {
  return [](uint64_t, const CborValue&) { return std::vector<CborValue>{}; };
}

// The service gets a bus but no blob store, and the method is registered with a null first
// dependency: answering `files.heldBy` is a matter of the online peers alone. The page server
// carries this one method, and the calls go through it as a page's would.
struct HeldByTest : ::testing::Test {
  Signals signals;
  FakeWaits waits;
  std::shared_ptr<TransferService> service = std::make_shared<TransferService>(signals.bus);
  PageServer page;
  sorv_test::CaptureStderr quiet;  // the requeue lines of peers coming online

  void SetUp() override {
    service->set_next_item(waits.next());
    register_methods(page.server(), MethodDeps{nullptr, service}, {"files.heldBy"});
  }
  void online(const ScriptedPeer& p) { service->on_peer_online(p.peer(), p.client()); }
};

TEST_F(HeldByTest, AnswersWhatEachNamedPeerHolds) {
  const auto upper = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  struct Case {
    const char* name;
    ScriptedPeer::Answer answer;  // of the online peer; none: it is offline
    std::function<CborValue(const sdk::Peer&)> args;
    std::function<CborValue(const sdk::Peer&)> want;
    // How many requests must reach the peer. Zero shows that the answer was made without asking
    // it.
    size_t queries;
  };
  // Three outcomes are kept apart for an online peer. A normal answer yields the hashes it has,
  // and error 13 counts as an answer too: it has none. Error 500 or silence says nothing about the
  // files, so the entry stays online but has no `held`.
  const std::vector<Case> cases = {
      {"nothing asked", holds({kH}), [](const sdk::Peer&) { return A({A(), A()}); },
       [](const sdk::Peer&) { return A(); }, 0},
      {"an offline peer has no held", nullptr, [](const sdk::Peer& p) { return A({A({T(kH)}), A({description(p)})}); },
       [](const sdk::Peer& p) { return A({entry(p, false)}); }, 0},
      {"a holder, its hash as it wrote it", holds({kH}, upper),
       [](const sdk::Peer& p) { return A({A({B(*base::from_hex(kH)), T(kOther)}), A({description(p)})}); },
       [&](const sdk::Peer& p) { return A({entry(p, true, std::vector<std::string>{upper(kH)})}); }, 1},
      {"a peer holding none of them", holds({}),
       [](const sdk::Peer& p) { return A({A({T(kH)}), A({description(p)})}); },
       [](const sdk::Peer& p) { return A({entry(p, true, std::vector<std::string>{})}); }, 1},
      {"a peer that knows none of them", fails_with(13),
       [](const sdk::Peer& p) { return A({A({T("zz")}), A({description(p)})}); },
       [](const sdk::Peer& p) { return A({entry(p, true, std::vector<std::string>{})}); }, 1},
      {"a peer failing otherwise", fails_with(500),
       [](const sdk::Peer& p) { return A({A({T(kH)}), A({description(p)})}); },
       [](const sdk::Peer& p) { return A({entry(p, true)}); }, 1},
      {"a silent peer", silent(), [](const sdk::Peer& p) { return A({A({T(kH)}), A({description(p)})}); },
       [](const sdk::Peer& p) { return A({entry(p, true)}); }, 1},
      {"a uid given as text is no description", holds({kH}),
       [](const sdk::Peer& p) {
         // Items of the peer list that are no description, here a uid of the wrong kind and a
         // plain text, are passed over. The call still succeeds, with an empty answer and no
         // query.
         return A({A({T(kH)}), A({M({{"uid", T(base::to_hex(p.ruid))}, {"hid", B(p.rhid)}, {"sid", B(p.rsid)}}),
                                   T("not a map")})});
       },
       [](const sdk::Peer&) { return A(); }, 0},
      {"one peer named twice is asked twice", holds({kH}),
       [](const sdk::Peer& p) { return A({A({T(kH)}), A({description(p), description(p)})}); },
       [](const sdk::Peer& p) {
         // Entries are not merged: two descriptions of one peer give two entries and two queries,
         // so the page can match answers to its list by position.
         return A({entry(p, true, std::vector<std::string>{kH}), entry(p, true, std::vector<std::string>{kH})});
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made even for the offline row, whose arguments need the peer's ids. The empty answer
    // function is harmless there because no request may reach it.
    ScriptedPeer peer(1, c.answer);
    if (c.answer) online(peer);
    auto a = page.call("files.heldBy", c.args(peer.peer()));
    ASSERT_TRUE(a.ok()) << a.describe();
    EXPECT_EQ(a.value->debug(), c.want(peer.peer()).debug());
    ASSERT_EQ(peer.requests().size(), c.queries);
    for (const auto& q : peer.requests()) {
      EXPECT_EQ(q.get("op")->debug(), T("document.fileMeta").debug());
      // Every hash of the request, as texts in its order, in one inner array.
      const auto asked = c.args(peer.peer()).as_array()->front();
      // Hashes given as bytes are expected as hex text and texts go through unchanged, even "zz".
      // For the holder row the bytes of `kH` and the text `kOther` become [[kH, kOther]].
      CborValue::Array texts;
      for (const auto& h : *asked.as_array())
        texts.push_back(h.as_bytes() ? T(base::to_hex(*h.as_bytes())) : h);
      EXPECT_EQ(q.get("args")->debug(), A({A(std::move(texts))}).debug());
    }
    // The service is shared by the rows and each row's peer is built with the same number, so this
    // one has to leave the online table before the next row starts.
    service->on_peer_offline(peer.peer());
  }
}

// Only the remote identity, host and app service find the peer.
TEST_F(HeldByTest, FindsThePeerByItsRemoteIdentityHostAndService) {
  ScriptedPeer peer(1, holds({kH}));
  online(peer);
  sdk::Peer other_host = peer.peer();
  // Just the host differs. Matching on uid and service alone would report this peer as online and
  // send a second query; the test expects it offline, in its place in the request's order, and one
  // query in total.
  other_host.rhid = Bytes(32, 0xee);
  auto a = page.call("files.heldBy", A({A({T(kH)}), A({description(other_host), description(peer.peer())})}));
  ASSERT_TRUE(a.ok()) << a.describe();
  EXPECT_EQ(a.value->debug(),
            A({entry(other_host, false), entry(peer.peer(), true, std::vector<std::string>{kH})}).debug());
  EXPECT_EQ(peer.requests().size(), 1u);
}

// The outer shape is strict: two arrays, or error 400. This differs from a bad item inside the
// peer list, which is skipped without an error.
TEST_F(HeldByTest, RefusesArgumentsOfAnotherShape) {
  const std::vector<std::pair<CborValue, std::string>> cases = {
      {T("x"), "args must be array"},
      {A(), "expected [hashes, peers]"},
      {A({A({T(kH)})}), "expected [hashes, peers]"},
      {A({T(kH), A()}), "expected [hashes, peers]"},
      {A({A(), T("peers")}), "expected [hashes, peers]"},
  };
  for (const auto& [args, text] : cases) {
    SCOPED_TRACE(args.debug());
    auto a = page.call("files.heldBy", args);
    EXPECT_EQ(a.code, 400);
    EXPECT_EQ(a.message, text);
  }
}

// The wait for a silent peer happens on the request's own thread: another
// request is answered while it lasts.
TEST_F(HeldByTest, ASilentPeerHoldsUpNoOtherRequest) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> asking;
  // Replaces the fake wait with one that reports being reached and then blocks. `set_value` may be
  // called once per promise, so exactly one wait may come through here: the slow request asks one
  // peer, and the quick one names none.
  service->set_next_item([&, released](sdk::RpcStream&, std::chrono::steady_clock::duration) {
    asking.set_value();
    released.wait();
    return sdk::RpcStream::Next{sdk::RpcStream::Next::Status::TimedOut, std::nullopt};
  });
  ScriptedPeer peer(1, silent());
  online(peer);
  const uint64_t slow = page.send("files.heldBy", A({A({T(kH)}), A({description(peer.peer())})}));
  // Without this the quick call could be answered before the slow request had begun to wait, and
  // the test would pass without showing anything.
  asking.get_future().wait();

  auto quick = page.call("files.heldBy", A({A({T(kH)}), A()}));
  ASSERT_TRUE(quick.ok()) << quick.describe();
  // The slow request must still be unanswered here; otherwise the quick answer would not prove
  // that the two overlapped.
  EXPECT_EQ(page.frame_count(slow), 0u);

  // Lets the blocked wait return as timed out, so the slow request ends like one to any silent
  // peer: online, with no `held`.
  release.set_value();
  auto late = page.answer(slow);
  ASSERT_TRUE(late.ok()) << late.describe();
  EXPECT_EQ(late.value->debug(), A({entry(peer.peer(), true)}).debug());
}

}  // namespace
}  // namespace transfer
