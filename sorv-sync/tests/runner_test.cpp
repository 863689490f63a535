// The sync runner over the fake core hub: peer frames routed to the
// peer-facing server or the peer's client, per-peer queues pumped into
// peer.send with back-pressure, failures and limits, and the runner's
// follow-ups (engine, sessions, signal subscriptions, hooks).
#include "sorv-sync/runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "sorv-sdk/peer_key.hpp"
#include "sorv-sync/peer_bounds.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/cbor_builders.hpp"
#include "sorv-testing/core_hub.hpp"
#include "sorv-testing/deadlines.hpp"
#include "sorv-testing/recording_engine.hpp"
#include "sorv-testing/test_env.hpp"
#include "sorv-sync/peer_signals.hpp"

namespace sorv_sync::runner {
namespace {

using namespace std::chrono_literals;
using namespace sorv_test;
using sorv_test::A;
using sorv_test::B;
using sorv_test::I;
using sorv_test::M;
using sorv_test::T;
using sorv_test::U;

base::Bytes encoded(const cbor::CborValue& v) { return cbor::encode_to_vec(v); }

// What a logged send carried: the RPC frame, decoded.
cbor::CborValue sent_frame(const CoreHub::Send& s) { return *cbor::decode(s.payload); }

// "ack 7", "sig 3", "fin 3", "op signals 1", ... for comparing send logs.
std::string describe(const cbor::CborValue& f) {
  for (const char* k : {"ack", "err", "sig", "fin", "end"})
    if (const auto* v = f.get(k)) return std::string(k) + " " + std::to_string(*v->as_u64());
  if (const auto* op = f.get("op")) return "op " + *op->as_text() + " " + std::to_string(*f.get("id")->as_u64());
  return f.debug();
}

std::vector<std::string> described_sends(const CoreHub& hub) {
  std::vector<std::string> out;
  for (const auto& s : hub.sends()) out.push_back(describe(sent_frame(s)));
  return out;
}

// Instance A (Alice) and B (Bob) on one hub. Router tests drive A's router
// from the test thread: events are routed and pumps run by hand, on a clock
// the test moves.
struct Pair : ::testing::Test {
  CoreHub hub;
  HubIdentity alice = HubIdentity::make("Alice", 0x11);
  HubIdentity bob = HubIdentity::make("Bob", 0x12);
  size_t a = hub.add_instance(0x0A);
  size_t b = hub.add_instance(0x0B);
  sdk::Peer to_bob;  // B as A sees it
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  SyncRouter router{[this] { return now; }};
  sdk::RpcServer server = router.server_for_protocol("quorin");

  void SetUp() override {
    hub.add_identity(a, alice);
    hub.add_identity(b, bob);
    hub.add_contact(a, HubContact::of(bob, {{hub.hid(b), "laptop"}}));
    to_bob = hub.peer_of(a, alice.uid, b, bob.uid);
  }

  bool pump() {
    auto link = hub.app(a);
    std::lock_guard lk(link->lock);
    return router.pump(*link->app);
  }
  void online(const sdk::Peer& p) { router.route({sdk::AppEvent::Kind::PeerOnline, p, {}, {}, {}, {}}); }
  void frame(const sdk::Peer& p, base::Bytes data) { router.route({sdk::AppEvent::Kind::Frame, p, std::move(data), {}, {}, {}}); }
  // Links A and B at the hub and routes A's PeerOnline.
  void link_bob() {
    hub.link(a, alice.uid, b, bob.uid);
    online(to_bob);
  }
  void answer(const cbor::CborValue& frame) { answer_to(to_bob, frame); }
  void answer_to(const sdk::Peer& p, const cbor::CborValue& frame) { (void)(*router.reply_sink(p))(frame); }
  std::vector<sdk::Peer> links_up() {
    auto link = hub.app(a);
    std::lock_guard lk(link->lock);
    return router.links_up(*link->app);
  }
  // Until A's reader has taken `n` online notices of Bob.
  bool notices_reach(const sdk::App& app, uint64_t n) {
    const auto until = std::chrono::steady_clock::now() + scaled(10s);
    while (app.online_notices(to_bob) < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(2ms);
    return app.online_notices(to_bob) == n;
  }
};

TEST_F(Pair, RequestsReachTheServerWithTheSessionAndAnswerThatPeerOnly) {
  std::vector<uint64_t> sessions;
  server.register_method("probe", [&](sdk::MethodCall call, sdk::Reply reply) {
    sessions.push_back(call.session);
    std::move(reply).ack(T("pong"));
  });
  sdk::Peer stranger = to_bob;
  stranger.ruid = base::Bytes(32, 0x99);
  link_bob();
  online(stranger);  // a second peer with a session of its own

  frame(to_bob, encoded(M({{"op", T("probe")}, {"args", A()}, {"id", U(7)}})));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0], router.session_for(to_bob));
  EXPECT_NE(sessions[0], router.session_for(stranger));
  pump();
  ASSERT_EQ(hub.sends().size(), 1u);
  EXPECT_EQ(peer_key(hub.sends()[0].peer), peer_key(to_bob));
  EXPECT_EQ(sorv_test::wire(sent_frame(hub.sends()[0])), sorv_test::wire(M({{"ack", U(7)}, {"data", T("pong")}})));
}

TEST_F(Pair, RepliesReachThePendingCallOfThatPeer) {
  link_bob();
  auto client = router.client_for(to_bob);
  ASSERT_TRUE(client);
  std::vector<sdk::RpcStream> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(std::move(client->stream("x", A()).value()));
  ASSERT_EQ(calls[2].id(), 3u);
  frame(to_bob, encoded(M({{"ack", U(3)}, {"data", T("three")}})));
  auto got = calls[2].next_timeout(1s);
  ASSERT_EQ(got.status, sdk::RpcStream::Next::Status::Item);
  EXPECT_EQ(got.item->kind, sdk::ReplyItem::Kind::Ack);
  EXPECT_EQ(*got.item->data.as_text(), "three");
  EXPECT_EQ(calls[0].next_timeout(0ms).status, sdk::RpcStream::Next::Status::TimedOut);
}

TEST_F(Pair, FramesThatAreNeitherRequestNorReplyAreDroppedSilently) {
  int calls = 0;
  server.register_method("probe", [&](sdk::MethodCall, sdk::Reply reply) {
    ++calls;
    std::move(reply).ack(T("x"));
  });
  sdk::Peer offline = to_bob;
  offline.rhid = base::Bytes(32, 0x44);
  link_bob();
  struct Case {
    const char* name;
    sdk::Peer from;
    base::Bytes data;
  };
  const std::vector<Case> cases = {
      {"id only", to_bob, encoded(M({{"id", U(1)}}))},
      {"an array", to_bob, encoded(A({T("op"), T("probe")}))},
      {"not CBOR", to_bob, base::Bytes{0xff, 0x00, 0x1c}},
      {"empty", to_bob, base::Bytes{}},
      {"a scalar", to_bob, encoded(U(5))},
      {"request of a peer without session", offline, encoded(M({{"op", T("probe")}, {"id", U(1)}}))},
      {"nested too deep", to_bob, base::Bytes(300, 0x81)},
  };
  sorv_test::CaptureStderr quiet;
  for (const auto& c : cases) {
    frame(c.from, c.data);
    pump();
    EXPECT_EQ(calls, 0) << c.name;
    EXPECT_TRUE(hub.sends().empty()) << c.name;
  }
  EXPECT_EQ(quiet.text(), "");
}

// A request whose arguments are `count` zeros, written out byte by byte
// (building the decoded form would cost the test what the bound saves).
base::Bytes request_of_zeros(const char* op, uint64_t id, uint32_t count) {
  base::Bytes out = encoded(M({{"op", T(op)}, {"id", U(id)}}));
  out[0] = 0xa3;  // a map of three entries: the third, the arguments, follows
  for (uint8_t b : encoded(T("args"))) out.push_back(b);
  out.push_back(0x9a);  // an array with a 32-bit count
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<uint8_t>(count >> shift));
  out.resize(out.size() + count, 0x00);
  return out;
}

// What one peer's requests may hold: each request a few items, each frame a
// bounded number, and a bounded number of requests open at once; the peer is
// answered past each bound and served again within them.
TEST_F(Pair, APeersRequestsAreBoundedInItemsFramesAndOpenCount) {
  int probes = 0;
  std::vector<sdk::Reply> held;
  server.register_method("probe", [&](sdk::MethodCall, sdk::Reply reply) {
    ++probes;
    std::move(reply).ack(T("pong"));
  });
  server.register_method("hold", [&](sdk::MethodCall, sdk::Reply reply) { held.push_back(std::move(reply)); });
  link_bob();
  frame(to_bob, request_of_zeros("probe", 1, kMaxPeerRequestItems));
  // Past the frame's bound nothing is read, not even the id.
  frame(to_bob, request_of_zeros("probe", 2, kMaxPeerFrameItems));
  for (uint64_t id = 10; id < 10 + kMaxOpenPeerRequests + 1; ++id)
    frame(to_bob, encoded(M({{"op", T("hold")}, {"args", A()}, {"id", U(id)}})));
  frame(to_bob, encoded(M({{"op", T("probe")}, {"args", A()}, {"id", U(3)}})));
  // One open request ended by the peer makes room for the next.
  frame(to_bob, encoded(M({{"end", U(10)}})));
  frame(to_bob, encoded(M({{"op", T("probe")}, {"args", A()}, {"id", U(4)}})));
  while (pump()) {
  }
  EXPECT_EQ(held.size(), kMaxOpenPeerRequests);
  EXPECT_EQ(probes, 1);
  std::vector<std::string> sends;
  for (const auto& s : hub.sends()) {
    const cbor::CborValue f = sent_frame(s);
    const cbor::CborValue* data = f.get("data");
    if (f.get("err") && data)
      sends.push_back(describe(f) + " " + std::to_string(*data->get("code")->as_i64()) + " " +
                      *data->get("msg")->as_text());
    else
      sends.push_back(describe(f));
  }
  const std::string past_open = std::to_string(10 + kMaxOpenPeerRequests);
  EXPECT_EQ(sends, (std::vector<std::string>{"err 1 413 request too large", "err " + past_open +
                                             " 503 too many open requests", "err 3 503 too many open requests",
                                             "fin 10", "ack 4"}));
}

TEST_F(Pair, ANewOnlineOfTheSameKeyReplacesSessionClientAndQueue) {
  server.register_method("sub", [](sdk::MethodCall, sdk::Reply) {});  // left open
  link_bob();
  const uint64_t first = *router.session_for(to_bob);
  auto old_client = *router.client_for(to_bob);
  auto call = old_client.stream("x", A());
  frame(to_bob, encoded(M({{"op", T("sub")}, {"id", U(1)}})));
  EXPECT_EQ(server.open_requests(first), 1u);
  hub.block_sends(a, 1);
  answer(M({{"ack", U(5)}}));
  pump();
  ASSERT_NE(router.queue(sdk::PeerKey::of(to_bob)), nullptr);  // held by the 507

  sorv_test::CaptureStderr quiet;  // the failed call's subscription line
  online(to_bob);
  EXPECT_EQ(router.queue(sdk::PeerKey::of(to_bob)), nullptr);
  EXPECT_EQ(server.open_requests(first), 0u);
  EXPECT_NE(router.session_for(to_bob), first);
  auto got = call->next_timeout(1s);
  ASSERT_EQ(got.status, sdk::RpcStream::Next::Status::Item);
  EXPECT_EQ(got.item->error->display(), "rpc error 311: No connection.");
  EXPECT_EQ(router.client_for(to_bob)->pending_count(), 0u);
  // The old call's {end} belongs to the old session and never goes out in
  // the new one.
  { auto dropped = std::move(call.value()); }
  pump();
  EXPECT_EQ(hub.sends().size(), 1u);  // the refused try only
}

TEST_F(Pair, ALateReplyOfAnEarlierSessionReachesNoCallOfTheNext) {
  // A reply can still be in flight in the core when the peer goes offline
  // and comes back; the next client's ids go on from the last one's, so it
  // finds no call instead of the new call that reused its id.
  link_bob();
  auto earlier = router.client_for(to_bob)->stream("signals", A());
  ASSERT_TRUE(earlier.ok());
  const uint64_t old_id = earlier->id();
  sorv_test::CaptureStderr quiet;  // the ended subscription's line
  for (const auto kind : {sdk::AppEvent::Kind::PeerOffline, sdk::AppEvent::Kind::PeerOnline})
    router.route({kind, to_bob, {}, {}, {}, {}});
  auto next = router.client_for(to_bob)->stream("document.file", A());
  ASSERT_TRUE(next.ok());
  EXPECT_GT(next->id(), old_id);
  frame(to_bob, encoded(M({{"sig", U(old_id)}, {"data", A({T("ok")})}})));
  EXPECT_EQ(next->next_timeout(0ms).status, sdk::RpcStream::Next::Status::TimedOut);
}

TEST_F(Pair, AnAnswerOfAnEndedSessionIsDroppedAndTheNextSessionGetsItsOwn) {
  const std::string dropped = "rpc_app: " + base::to_hex(bob.uid).substr(0, 8) + ":" +
                              base::to_hex(hub.hid(b)).substr(0, 8) + ": answer for an ended session dropped";
  struct Case {
    const char* name;
    bool answered_before_the_end;  // but not yet sent
  };
  std::vector<sdk::Reply> held;
  server.register_method("slow", [&](sdk::MethodCall, sdk::Reply reply) { held.push_back(std::move(reply)); });
  for (const Case c : {Case{"answered after the next session began", false}, Case{"answered, then ended", true}}) {
    SCOPED_TRACE(c.name);
    hub.clear_sends();
    held.clear();
    link_bob();
    frame(to_bob, encoded(M({{"op", T("slow")}, {"args", A()}, {"id", U(1)}})));
    ASSERT_EQ(held.size(), 1u);
    sorv_test::CaptureStderr err;
    if (c.answered_before_the_end) std::move(held[0]).ack(T("for session 1"));
    online(to_bob);  // the peer came back: session 1 ends, session 2 begins
    frame(to_bob, encoded(M({{"op", T("slow")}, {"args", A()}, {"id", U(1)}})));
    ASSERT_EQ(held.size(), 2u);
    if (!c.answered_before_the_end) std::move(held[0]).ack(T("for session 1"));
    std::move(held[1]).ack(T("for session 2"));
    pump();
    ASSERT_EQ(hub.sends().size(), 1u);
    EXPECT_EQ(sorv_test::wire(sent_frame(hub.sends()[0])), sorv_test::wire(M({{"ack", U(1)}, {"data", T("for session 2")}})));
    EXPECT_EQ(err.lines(), std::vector<std::string>{dropped});
    hub.unlink(a, alice.uid, b, bob.uid);
  }
}

TEST_F(Pair, BlockedQueueKeepsItsFrameFirstUntilTwoSecondsOrWritable) {
  link_bob();
  hub.block_sends(a, 1);
  answer(M({{"ack", U(1)}}));
  answer(M({{"ack", U(2)}}));
  pump();
  EXPECT_TRUE(router.any_blocked());
  now += 1999ms;
  pump();
  EXPECT_EQ(hub.sends().size(), 1u);  // the refused first try only
  now += 1ms;
  pump();
  EXPECT_EQ(described_sends(hub), (std::vector<std::string>{"ack 1", "ack 1", "ack 2"}));
  EXPECT_EQ(hub.sends()[0].outcome, "507 Out buffer full, wait for writable");

  // A writable notice for the connection unblocks at once, whatever the
  // service; one for another host does not.
  hub.clear_sends();
  hub.block_sends(a, 1);
  answer(M({{"ack", U(3)}}));
  pump();
  sdk::Peer other_service = to_bob;
  other_service.rsid = base::Bytes(32, 0x55);
  other_service.protocol = "other";
  answer_to(other_service, M({{"ack", U(9)}}));
  hub.block_sends(a, 1);
  pump();  // the other service's queue is blocked as well
  ASSERT_NE(router.queue(sdk::PeerKey::of(other_service)), nullptr);
  EXPECT_TRUE(router.queue(sdk::PeerKey::of(other_service))->blocked_since.has_value());
  router.route({sdk::AppEvent::Kind::Writable, {}, {}, to_bob.luid, to_bob.ruid, base::Bytes(32, 0x77)});
  EXPECT_TRUE(router.queue(sdk::PeerKey::of(to_bob))->blocked_since.has_value());
  router.route({sdk::AppEvent::Kind::Writable, {}, {}, to_bob.luid, to_bob.ruid, to_bob.rhid});
  EXPECT_FALSE(router.any_blocked());
  sorv_test::CaptureStderr quiet;  // the other service is not linked: 311
  pump();
  auto sends = described_sends(hub);
  EXPECT_EQ(std::count(sends.begin(), sends.end(), "ack 3"), 2);
}

TEST_F(Pair, DisconnectAndReconnectUnblockEveryQueue) {
  for (auto kind : {sdk::AppEvent::Kind::Disconnected, sdk::AppEvent::Kind::Reconnected}) {
    link_bob();
    hub.block_sends(a, 1);
    answer(M({{"ack", U(1)}}));
    pump();
    ASSERT_TRUE(router.any_blocked());
    router.route({kind, {}, {}, {}, {}, {}});
    EXPECT_FALSE(router.any_blocked());
    pump();
    EXPECT_EQ(router.queue(sdk::PeerKey::of(to_bob)), nullptr);
    hub.unlink(a, alice.uid, b, bob.uid);
  }
}

TEST_F(Pair, AFailedSendFailsThePeersCallsAndDropsItsQueue) {
  online(to_bob);  // reported, but the hub has no connection for it
  auto call = router.client_for(to_bob)->stream("x", A());
  answer(M({{"ack", U(1)}}));
  sorv_test::CaptureStderr err;
  pump();
  auto lines = err.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "rpc_app: peer.send failed for Bob:laptop: rpc error 311: No connection.");
  EXPECT_EQ(hub.sends().size(), 1u);  // the rest went with the queue
  EXPECT_EQ(router.queue(sdk::PeerKey::of(to_bob)), nullptr);
  auto got = call->next_timeout(1s);
  ASSERT_EQ(got.status, sdk::RpcStream::Next::Status::Item);
  EXPECT_EQ(got.item->error->display(), "rpc error 311: No connection.");
}

// The core announced Bob before it would carry frames to him: once it
// announces him again, his link is up, and the router says so once.
TEST_F(Pair, ALinkRefusedThenAnnouncedAgainIsUpOnce) {
  hub.announce(a, alice.uid, b, bob.uid);
  online(to_bob);
  const sdk::App& app = *hub.app(a)->app;
  ASSERT_TRUE(notices_reach(app, 1));
  answer(M({{"ack", U(1)}}));
  sorv_test::CaptureStderr quiet;  // the refused send's line
  pump();
  ASSERT_EQ(hub.sends().at(0).outcome, "311 No connection.");
  EXPECT_TRUE(links_up().empty());  // no new notice yet

  hub.link(a, alice.uid, b, bob.uid);
  ASSERT_TRUE(notices_reach(app, 2));
  EXPECT_EQ(links_up(), std::vector<sdk::Peer>{to_bob});
  EXPECT_TRUE(links_up().empty());
}

// The core repeats notices of peers it carries frames to (a remote core
// lists its services again whenever an app of its own logs in): a repeat
// after sends that went, or that failed for another cause, starts nothing.
TEST_F(Pair, RepeatedNoticesOfAPeerWithoutARefusedLinkChangeNothing) {
  link_bob();
  const sdk::App& app = *hub.app(a)->app;
  ASSERT_TRUE(notices_reach(app, 1));
  answer(M({{"ack", U(1)}}));
  pump();
  hub.fail_sends(a, 1, 403, "Identity not granted");
  answer(M({{"ack", U(2)}}));
  sorv_test::CaptureStderr quiet;  // the refused send's line
  pump();
  ASSERT_EQ(described_sends(hub).size(), 2u);
  EXPECT_EQ(hub.sends().at(1).outcome, "403 Identity not granted");

  hub.link(a, alice.uid, b, bob.uid);
  ASSERT_TRUE(notices_reach(app, 2));
  EXPECT_TRUE(links_up().empty());
}

TEST_F(Pair, AQueueOverItsCapIsHandledAsAFailedSend) {
  link_bob();
  auto call = router.client_for(to_bob)->stream("x", A());
  hub.block_sends(a, 1);
  const cbor::CborValue big = M({{"ack", U(1)}, {"data", B(size_t(1) << 20, 0x61)}});
  answer(big);
  pump();
  ASSERT_TRUE(router.any_blocked());
  for (int i = 0; i < 69; ++i) answer(big);
  sorv_test::CaptureStderr err;
  pump();
  EXPECT_EQ(err.lines().at(0), "rpc_app: peer.send failed for Bob:laptop: outgoing queue over 64 MiB");
  EXPECT_EQ(router.queue(sdk::PeerKey::of(to_bob)), nullptr);
  EXPECT_EQ(call->next_timeout(1s).item->error->display(), "rpc error 311: No connection.");
  EXPECT_EQ(hub.sends().size(), 1u);
}

TEST_F(Pair, AFrameTooLargeForPeerSendFailsAloneAndTheOthersGo) {
  link_bob();
  sorv_test::CaptureStderr err;
  answer(M({{"ack", U(1)}}));
  auto too_big = (*router.reply_sink(to_bob))(M({{"ack", U(2)}, {"data", B(size_t(5) << 20, 0x62)}}));
  EXPECT_FALSE(too_big.ok());
  answer(M({{"ack", U(3)}}));
  auto request = router.client_for(to_bob)->one_shot("put", A({B(size_t(5) << 20, 0x63)}));
  ASSERT_FALSE(request.ok());
  EXPECT_EQ(request.error().kind, sdk::ClientError::Kind::FrameTooLarge);
  EXPECT_EQ(router.client_for(to_bob)->pending_count(), 0u);
  pump();
  EXPECT_EQ(described_sends(hub), (std::vector<std::string>{"ack 1", "ack 3"}));
  ASSERT_EQ(err.lines().size(), 1u);
  EXPECT_EQ(err.lines()[0].rfind("rpc_app: answer to " + base::to_hex(bob.uid).substr(0, 8) + ":" +
                                     base::to_hex(hub.hid(b)).substr(0, 8) + " dropped: frame too large (",
                                 0),
            0u)
      << err.lines()[0];

  // Just under the limit still goes whole.
  hub.clear_sends();
  const size_t overhead = encoded(M({{"ack", U(4)}, {"data", B(size_t(0), 0)}})).size() + 4;
  answer(M({{"ack", U(4)}, {"data", B(kMaxPeerFrame - overhead, 0x64)}}));
  EXPECT_EQ(encoded(M({{"ack", U(4)}, {"data", B(kMaxPeerFrame - overhead, 0x64)}})).size(), kMaxPeerFrame);
  pump();
  EXPECT_EQ(described_sends(hub), (std::vector<std::string>{"ack 4"}));
}

TEST_F(Pair, StreamItemsGoEightAPassWithTheirFinsAhead) {
  server.register_method("feed", [](sdk::MethodCall call, sdk::Reply reply) {
    auto left = std::make_shared<int>(1);
    std::move(reply).stream([left, id = call.id]() -> std::optional<cbor::CborValue> {
      if ((*left)-- <= 0) return std::nullopt;
      return I(int64_t(id) * 10);
    });
  });
  link_bob();
  for (uint64_t id = 1; id <= 10; ++id) frame(to_bob, encoded(M({{"op", T("feed")}, {"id", U(id)}})));
  frame(to_bob, encoded(M({{"op", T("feed")}, {"id", U(11)}})));
  frame(to_bob, encoded(M({{"end", U(11)}})));  // cancelled before it was pumped

  EXPECT_TRUE(pump());
  EXPECT_EQ(described_sends(hub), (std::vector<std::string>{"fin 11", "sig 1", "sig 2", "sig 3", "sig 4", "sig 5",
                                                            "sig 6", "sig 7", "sig 8"}));
  hub.clear_sends();
  EXPECT_FALSE(pump());
  EXPECT_EQ(described_sends(hub), (std::vector<std::string>{"fin 1", "fin 2", "fin 3", "fin 4", "fin 5", "fin 6",
                                                            "fin 7", "sig 9", "sig 10"}));
  hub.clear_sends();
  EXPECT_FALSE(pump());
  EXPECT_EQ(described_sends(hub), (std::vector<std::string>{"fin 8", "fin 9", "fin 10"}));
  EXPECT_EQ(router.queue(sdk::PeerKey::of(to_bob)), nullptr);
  EXPECT_EQ(sent_frame(hub.sends()[0]).get("fin")->as_u64(), 8u);
}

TEST_F(Pair, StreamItemsNeverPumpedGoWithTheRouter) {
  // A waiting item's reply holds a writer that holds the channel the item
  // waits in; the leak check at exit fails the run if they outlive it.
  auto local = std::make_unique<SyncRouter>();
  local->server_for_protocol("quorin").register_method("feed", [](sdk::MethodCall, sdk::Reply reply) {
    std::move(reply).stream([]() -> std::optional<cbor::CborValue> { return I(1); });
  });
  local->route({sdk::AppEvent::Kind::PeerOnline, to_bob, {}, {}, {}, {}});
  local->route({sdk::AppEvent::Kind::Frame, to_bob, encoded(M({{"op", T("feed")}, {"id", U(1)}})), {}, {}, {}});
  auto late = local->reply_sink(to_bob);
  local.reset();
  EXPECT_FALSE((*late)(M({{"ack", U(2)}})).ok());  // the runner is gone
}

TEST_F(Pair, LabelsNameWhatTheIdentityCacheKnows) {
  HubContact carol;
  carol.uid = base::Bytes(32, 0x02);
  carol.name = "Bob";
  carol.hosts = {{base::Bytes(32, 0x05), "desk"}, {base::Bytes(32, 0x06), std::nullopt}};
  HubContact nameless;
  nameless.uid = base::Bytes(32, 0x07);
  hub.add_contact(a, carol);
  hub.add_contact(a, nameless);
  auto app = hub.app(a);
  std::lock_guard lk(app->lock);
  ASSERT_TRUE(app->app->load_identity_cache().ok());
  struct Case {
    uint8_t ruid, rhid;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0x01, 0x03, "01010101:03030303"},  // not in the cache
      {0x02, 0x03, "Bob:03030303"},       // known, without that host
      {0x02, 0x05, "Bob:desk"},
      {0x02, 0x06, "Bob:06060606"},  // a host without a name
      {0x07, 0x05, "07070707:05050505"},
  };
  for (const auto& c : cases) {
    sdk::Peer p = to_bob;
    p.ruid = base::Bytes(32, c.ruid);
    p.rhid = base::Bytes(32, c.rhid);
    EXPECT_EQ(peer_label(*app->app, p), c.want);
  }
}

// The runner's pump writes a send and goes back to its events; the core's
// answer wakes it. Driven here by hand: every step waits for that wake.
struct NonWaiting : Pair {
  std::mutex wake_lock;
  std::condition_variable wake_cv;
  int wakes = 0;

  void SetUp() override {
    Pair::SetUp();
    router.set_wake([this] {
      std::lock_guard lk(wake_lock);
      ++wakes;
      wake_cv.notify_all();
    });
  }
  bool step() {
    auto link = hub.app(a);
    std::lock_guard lk(link->lock);
    return router.send_without_waiting(*link->app);
  }
  // Steps until nothing is in flight, waiting for each answer's wake.
  bool settle_all() {
    for (;;) {
      int seen;
      {
        std::lock_guard lk(wake_lock);
        seen = wakes;
      }
      step();
      if (!router.any_in_flight()) return true;
      std::unique_lock lk(wake_lock);
      if (!wake_cv.wait_for(lk, scaled(10s), [&] { return wakes != seen; })) return false;
    }
  }
};

TEST_F(NonWaiting, ASendIsOnlyWrittenAndItsAnswerWakesTheNextInOrder) {
  link_bob();
  for (uint64_t id = 1; id <= 4; ++id) answer(M({{"ack", U(id)}}));
  EXPECT_FALSE(step());
  // One request per queue is out at a time: the core answers each send on
  // its own, and a frame behind a refused one must not overtake it.
  EXPECT_TRUE(router.any_in_flight());
  ASSERT_TRUE(settle_all());
  EXPECT_EQ(described_sends(hub), (std::vector<std::string>{"ack 1", "ack 2", "ack 3", "ack 4"}));
  EXPECT_EQ(router.queue(sdk::PeerKey::of(to_bob)), nullptr);
  EXPECT_EQ(hub.app(a)->app->client().pending_count(), 0u);
}

TEST_F(NonWaiting, RefusedAndFailedSendsLoseNothingElseAndKeepTheOrder) {
  struct Case {
    const char* name;
    std::function<void()> before;
    std::vector<std::string> sends;  // what the hub logged, in order
    bool queue_kept;
  };
  const std::vector<Case> cases = {
      {"a 507 holds the frame first until writable",
       [&] { hub.block_sends(a, 1); },
       {"ack 1", "ack 1", "ack 2", "ack 3"},
       true},
      {"two 507s in a row",
       [&] { hub.block_sends(a, 2); },
       {"ack 1", "ack 1", "ack 1", "ack 2", "ack 3"},
       true},
      {"a failed send drops the queue",
       [&] { hub.fail_sends(a, 1, 311, "No connection."); },
       {"ack 1"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link_bob();
    auto call = router.client_for(to_bob)->stream("x", A());
    ASSERT_TRUE(call.ok());
    ASSERT_TRUE(settle_all());  // its request is out before the refusals begin
    hub.clear_sends();
    c.before();
    for (uint64_t id = 1; id <= 3; ++id) answer(M({{"ack", U(id)}}));
    sorv_test::CaptureStderr err;
    for (int round = 0; round < 4; ++round) {
      ASSERT_TRUE(settle_all());
      if (!router.any_blocked()) break;
      // The hold ends at the core's writable notice, as the runner hears it.
      router.route({sdk::AppEvent::Kind::Writable, {}, {}, to_bob.luid, to_bob.ruid, to_bob.rhid});
    }
    ASSERT_TRUE(settle_all());
    EXPECT_EQ(described_sends(hub), c.sends);
    EXPECT_EQ(router.queue(sdk::PeerKey::of(to_bob)), nullptr);
    auto got = call->next_timeout(c.queue_kept ? 0ms : 1s);
    if (c.queue_kept) {
      EXPECT_EQ(got.status, sdk::RpcStream::Next::Status::TimedOut);
      EXPECT_EQ(err.text(), "");
    } else {
      ASSERT_EQ(got.status, sdk::RpcStream::Next::Status::Item);
      EXPECT_EQ(got.item->error->display(), "rpc error 311: No connection.");
      EXPECT_EQ(err.lines().at(0), "rpc_app: peer.send failed for Bob:laptop: rpc error 311: No connection.");
    }
    hub.unlink(a, alice.uid, b, bob.uid);
  }
}

TEST_F(NonWaiting, ANumberedStreamKeepsItsWindowOnItsWayAndItsRefusedFrameGoesAgainAlone) {
  // Ten items of one stream; the first send the core gets is refused, and
  // so is the first after the writable notice. The hub refuses by count, as
  // a core whose output drained between two requests takes the second
  // after refusing the first. "0!" is item 0 refused.
  constexpr int kItems = 10;
  struct Case {
    const char* name;
    sdk::StreamOrder order;
    size_t first_write;              // sends written before any answer
    std::vector<std::string> sends;  // item numbers as the hub got them
  };
  static_assert(kNumberedStreamWindow == 8);
  const std::vector<Case> cases = {
      {"in order: one at a time, the refused item first again",
       sdk::StreamOrder::InOrder,
       1,
       {"0!", "0!", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "fin"}},
      {"numbered: a window, then the refused item alone, then the rest and the fin last",
       sdk::StreamOrder::Numbered,
       kNumberedStreamWindow,
       {"0!", "1", "2", "3", "4", "5", "6", "7", "0!", "0", "8", "9", "fin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.register_method("feed", [order = c.order](sdk::MethodCall, sdk::Reply reply) {
      auto next = std::make_shared<int64_t>(0);
      std::move(reply).stream(
          [next]() -> std::optional<cbor::CborValue> {
            if (*next == kItems) return std::nullopt;
            return I((*next)++);
          },
          order);
    });
    link_bob();
    hub.block_sends(a, 1);
    frame(to_bob, encoded(M({{"op", T("feed")}, {"id", U(1)}})));
    EXPECT_FALSE(step());
    ASSERT_TRUE(hub.wait_for_sends(c.first_write));
    EXPECT_EQ(hub.sends().size(), c.first_write);  // nothing is written between steps
    for (int round = 0; round < 4; ++round) {
      ASSERT_TRUE(settle_all());
      if (!router.any_blocked()) break;
      if (round == 0) hub.block_sends(a, 1);
      router.route({sdk::AppEvent::Kind::Writable, {}, {}, to_bob.luid, to_bob.ruid, to_bob.rhid});
    }
    ASSERT_TRUE(settle_all());
    std::vector<std::string> got;
    for (const auto& s : hub.sends()) {
      const cbor::CborValue f = sent_frame(s);
      const bool refused = s.outcome == "507 Out buffer full, wait for writable";
      got.push_back(f.get("fin") ? "fin" : std::to_string(f.get("data")->as_integer()->arg) + (refused ? "!" : ""));
    }
    EXPECT_EQ(got, c.sends);
    EXPECT_EQ(router.queue(sdk::PeerKey::of(to_bob)), nullptr);
    hub.unlink(a, alice.uid, b, bob.uid);
    hub.clear_sends();
  }
}

TEST_F(NonWaiting, ANumberedStreamsRefusedFramesGoAgainTogetherAndNewOnesOnlyAfterThem) {
  // A core refuses every frame behind the first it cannot take: here the
  // first three of a window. After the writable notice all three are
  // written again before any answer is taken, in their order, and the next
  // new item only once the core took them: going one at a time, each
  // waited for the core's answer to the one before while the link ran dry.
  constexpr int kItems = 12;
  constexpr size_t kRefused = 3;
  server.register_method("feed", [](sdk::MethodCall, sdk::Reply reply) {
    auto next = std::make_shared<int64_t>(0);
    std::move(reply).stream(
        [next]() -> std::optional<cbor::CborValue> {
          if (*next == kItems) return std::nullopt;
          return I((*next)++);
        },
        sdk::StreamOrder::Numbered);
  });
  link_bob();
  hub.block_sends(a, kRefused);
  frame(to_bob, encoded(M({{"op", T("feed")}, {"id", U(1)}})));
  EXPECT_FALSE(step());
  ASSERT_TRUE(hub.wait_for_sends(kNumberedStreamWindow));
  ASSERT_TRUE(settle_all());
  ASSERT_TRUE(router.any_blocked());
  router.route({sdk::AppEvent::Kind::Writable, {}, {}, to_bob.luid, to_bob.ruid, to_bob.rhid});
  step();
  ASSERT_TRUE(hub.wait_for_sends(kNumberedStreamWindow + kRefused));
  EXPECT_EQ(hub.sends().size(), kNumberedStreamWindow + kRefused);  // nothing new before they are taken
  ASSERT_TRUE(settle_all());
  ASSERT_TRUE(settle_all());  // the fin, queued once the last frame was taken
  std::vector<std::string> got;
  for (const auto& s : hub.sends()) {
    const cbor::CborValue f = sent_frame(s);
    const bool refused = s.outcome == "507 Out buffer full, wait for writable";
    got.push_back(f.get("fin") ? "fin" : std::to_string(f.get("data")->as_integer()->arg) + (refused ? "!" : ""));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"0!", "1!", "2!", "3", "4", "5", "6", "7", "0", "1", "2", "8", "9", "10",
                                           "11", "fin"}));
  EXPECT_EQ(router.queue(sdk::PeerKey::of(to_bob)), nullptr);
}

TEST_F(NonWaiting, AWritableNoticeRoutedBeforeItsRefusalIsTakenEndsTheHold) {
  // The link's reader queues the core's notice after the 507 it follows,
  // but the events thread can route the notice before the pump takes the
  // answer; the core sends that notice once, so the hold must not wait
  // for another.
  link_bob();
  hub.block_sends(a, 1);
  answer(M({{"ack", U(1)}}));
  answer(M({{"ack", U(2)}}));
  int seen;
  {
    std::lock_guard lk(wake_lock);
    seen = wakes;
  }
  step();  // written; its answer, a 507, wakes the pump
  {
    std::unique_lock lk(wake_lock);
    ASSERT_TRUE(wake_cv.wait_for(lk, scaled(10s), [&] { return wakes != seen; }));
  }
  router.route({sdk::AppEvent::Kind::Writable, {}, {}, to_bob.luid, to_bob.ruid, to_bob.rhid});
  ASSERT_TRUE(settle_all());
  EXPECT_FALSE(router.any_blocked());
  EXPECT_EQ(described_sends(hub), (std::vector<std::string>{"ack 1", "ack 1", "ack 2"}));
  EXPECT_EQ(hub.sends()[0].outcome, "507 Out buffer full, wait for writable");
}

TEST_F(NonWaiting, TheWaitingPumpTakesTheAnswerOfASendAlreadyOut) {
  link_bob();
  hub.block_sends(a, 1);
  answer(M({{"ack", U(1)}}));
  answer(M({{"ack", U(2)}}));
  step();  // written, not yet answered
  pump();  // waits for that answer first: a 507, so nothing more goes
  EXPECT_TRUE(router.any_blocked());
  EXPECT_FALSE(router.any_in_flight());
  EXPECT_EQ(described_sends(hub), (std::vector<std::string>{"ack 1"}));
  now += kBlockedRetry;
  pump();
  EXPECT_EQ(described_sends(hub), (std::vector<std::string>{"ack 1", "ack 1", "ack 2"}));
}

TEST(SyncLogTest, PresenceAloneTurnsTheLinesOn) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool on;
  };
  const std::vector<Case> cases = {
      {{{"SORV_SYNC_LOG", "1"}}, true},
      {{{"SORV_SYNC_LOG", "0"}}, true},
      {{{"SORV_SYNC_LOG", ""}}, true},
      {{{"SORV_SYNC_LOGS", "1"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    sorv_test::TestEnv env;
    env.use_variables(c.vars);
    EXPECT_EQ(sorv_sync::sync_log_from(env), c.on) << (c.vars.empty() ? "absent" : c.vars.begin()->first);
  }
  // Read once: a later change of the environment is not seen.
  const bool first = sorv_sync::sync_log_enabled();
  sorv_test::TestEnv env;
  env.use_variables(first ? std::map<std::string, std::string>{} : std::map<std::string, std::string>{{"SORV_SYNC_LOG", ""}});
  sorv_test::UseEnv use(env);
  EXPECT_EQ(sorv_sync::sync_log_enabled(), first);
}

// ---- the running runner ----

struct Running : ::testing::Test {
  CoreHub hub;
  HubIdentity alice = HubIdentity::make("Alice", 0x11);
  HubIdentity bob = HubIdentity::make("Bob", 0x12);
  size_t a = hub.add_instance(0x0A);
  size_t b = hub.add_instance(0x0B);
  std::shared_ptr<RecordingEngine> engine_a = std::make_shared<RecordingEngine>();
  std::shared_ptr<RecordingEngine> engine_b = std::make_shared<RecordingEngine>();
  std::mutex m;
  std::vector<std::string> hooks;
  std::unique_ptr<Runner> runner_a, runner_b;

  void SetUp() override {
    hub.add_identity(a, alice);
    hub.add_identity(b, bob);
    hub.add_contact(a, HubContact::of(bob));
    runner_a = start(a, engine_a);
    runner_b = start(b, engine_b);
  }
  void TearDown() override {
    runner_a.reset();
    runner_b.reset();
  }
  std::unique_ptr<Runner> start(size_t i, std::shared_ptr<RecordingEngine> engine, ServeMethods serve = {}) {
    Options o;
    o.engine = std::move(engine);
    o.serve = std::move(serve);
    o.on_online = [this, i](const sdk::Peer& p, const sdk::RpcClient&) {
      std::lock_guard lk(m);
      hooks.push_back(std::to_string(i) + " online " + base::to_hex(p.ruid).substr(0, 4));
    };
    o.on_offline = [this, i](const sdk::Peer& p) {
      std::lock_guard lk(m);
      hooks.push_back(std::to_string(i) + " offline " + base::to_hex(p.ruid).substr(0, 4));
    };
    auto r = spawn(hub.app(i), "quorin", std::move(o));
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
  sdk::PeerKey key_a() const { return sdk::PeerKey::of(hub.peer_of(a, alice.uid, b, bob.uid)); }
  sdk::PeerKey key_b() const { return sdk::PeerKey::of(hub.peer_of(b, bob.uid, a, alice.uid)); }
  // Waits until B's "signals" has `n` subscribers.
  bool subscribed(size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (runner_b->server().endpoint_size("signals") == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<std::string> hook_calls() {
    std::lock_guard lk(m);
    return hooks;
  }
  // Waits until the hooks were called `n` times with `call`.
  bool hooked(const std::string& call, long n) {
    for (int i = 0; i < 500; ++i) {
      auto calls = hook_calls();
      if (std::count(calls.begin(), calls.end(), call) == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(Running, PeersComingAndGoingReachEngineSessionsAndHooks) {
  hub.link(a, alice.uid, b, bob.uid);
  ASSERT_TRUE(engine_a->wait_until([](const auto& c) { return !c.empty(); }));
  EXPECT_EQ(engine_a->calls()[0], (RecordingEngine::Call{"online", key_a(), alice.uid}));
  EXPECT_EQ(engine_a->caller(key_a())->ruid(), bob.uid);
  ASSERT_TRUE(subscribed(1));
  {
    std::lock_guard lk(runner_a->session_peers()->lock);
    ASSERT_EQ(runner_a->session_peers()->peers.size(), 1u);
    EXPECT_EQ(sdk::PeerKey::of(runner_a->session_peers()->peers.begin()->second), key_a());
  }
  EXPECT_EQ(runner_a->name_of()(bob.uid), "Bob");

  // B pushes a change; A's subscription asks its engine for a pull.
  runner_b->server().emit("signals", A({T("document.changed")}));
  ASSERT_TRUE(engine_a->wait_for("pull", key_a(), 1));

  // A request from A's engine to B's server, round trip through both runners.
  runner_b->server().register_method("echo", [](sdk::MethodCall call, sdk::Reply reply) { std::move(reply).ack(call.args); });
  auto answer = engine_a->caller(key_a())->client().one_shot("echo", A({T("hi")}));
  ASSERT_TRUE(answer.ok()) << answer.error().display();
  EXPECT_EQ(sorv_test::wire(*answer), sorv_test::wire(A({T("hi")})));

  sorv_test::CaptureStderr quiet;  // the ended subscriptions' lines
  hub.unlink(a, alice.uid, b, bob.uid);
  ASSERT_TRUE(engine_a->wait_for("offline", key_a(), 1));
  ASSERT_TRUE(subscribed(0));
  // Online again: a new subscription while the first has ended.
  hub.link(a, alice.uid, b, bob.uid);
  ASSERT_TRUE(engine_a->wait_for("online", key_a(), 2));
  ASSERT_TRUE(subscribed(1)) << [&] {
    std::string log = "endpoints " + std::to_string(runner_b->server().endpoint_size("signals"));
    for (const auto& s : hub.sends()) log += "\n" + std::to_string(s.from) + " " + describe(sent_frame(s)) + " " + s.outcome;
    return log;
  }();
  runner_b->server().emit("signals", A({T("document.changed")}));
  ASSERT_TRUE(engine_a->wait_for("pull", key_a(), 2));
  {
    std::lock_guard lk(runner_a->session_peers()->lock);
    EXPECT_EQ(runner_a->session_peers()->peers.size(), 1u);
  }
  const std::string bob4 = base::to_hex(bob.uid).substr(0, 4);
  EXPECT_TRUE(hooked("0 online " + bob4, 2));
  EXPECT_TRUE(hooked("0 offline " + bob4, 1));
}

TEST_F(Running, APeerOfAnotherProtocolGetsNoSessionButItsOfflineIsHeard) {
  size_t c = hub.add_instance(0x0C, "other", {"other"});
  HubIdentity carol = HubIdentity::make("Carol", 0x13);
  hub.add_identity(c, carol);
  hub.link(a, alice.uid, c, carol.uid);
  const sdk::PeerKey key = sdk::PeerKey::of(hub.peer_of(a, alice.uid, c, carol.uid));
  // Linked to B afterwards: once A has handled that, it has handled Carol.
  hub.link(a, alice.uid, b, bob.uid);
  ASSERT_TRUE(engine_a->wait_for("online", key_a(), 1));
  EXPECT_EQ(engine_a->count("online", key), 0u);
  hub.unlink(a, alice.uid, c, carol.uid);
  ASSERT_TRUE(engine_a->wait_for("offline", key, 1));
  const std::string carol4 = base::to_hex(carol.uid).substr(0, 4);
  EXPECT_TRUE(hooked("0 offline " + carol4, 1));
  EXPECT_TRUE(hooked("0 online " + carol4, 0));
  {
    std::lock_guard lk(runner_a->session_peers()->lock);
    EXPECT_EQ(runner_a->session_peers()->peers.size(), 1u);
  }
}

TEST_F(Running, TheAppsMethodsAnswerARequestThatWaitedForTheRunnersStart) {
  // B's app is online before its runner runs: A sees it and asks at once.
  runner_b.reset();
  hub.link(a, alice.uid, b, bob.uid);
  ASSERT_TRUE(engine_a->wait_for("online", key_a(), 1));
  std::optional<sdk::ClientResult<cbor::CborValue>> answer;
  std::thread asker([&] { answer = engine_a->caller(key_a())->client().one_shot("echo", A({T("early")})); });
  auto asked = [&] {
    for (const auto& s : hub.sends())
      if (s.from == a && describe(sent_frame(s)).rfind("op echo", 0) == 0) return true;
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!asked() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(asked());

  // The request waits among B's events; the method is there before it.
  runner_b = start(b, engine_b, [&](sdk::RpcServer& server, const std::shared_ptr<SessionPeers>& peers) {
    EXPECT_TRUE(peers);
    server.register_method("echo", [](sdk::MethodCall call, sdk::Reply reply) { std::move(reply).ack(call.args); });
  });
  asker.join();
  ASSERT_TRUE(answer && answer->ok()) << (answer ? answer->error().display() : "no answer");
  EXPECT_EQ(sorv_test::wire(**answer), sorv_test::wire(A({T("early")})));
}

TEST_F(Running, TheSignalsMethodAnswersOkAndStaysOpen) {
  hub.link(a, alice.uid, b, bob.uid);
  ASSERT_TRUE(engine_b->wait_for("online", key_b(), 1));
  auto stream = engine_b->caller(key_b())->client().stream("signals", A());
  ASSERT_TRUE(stream.ok());
  auto first = stream->next_timeout(5s);
  ASSERT_EQ(first.status, sdk::RpcStream::Next::Status::Item);
  EXPECT_EQ(sorv_test::wire(first.item->data), sorv_test::wire(A({T("ok")})));
  EXPECT_EQ(stream->next_timeout(50ms).status, sdk::RpcStream::Next::Status::TimedOut);
}

TEST_F(Running, FramesToOnePeerArriveInTheOrderWrittenThroughRefusals) {
  std::mutex seen_lock;
  std::vector<int64_t> seen;
  runner_b->server().register_method("note", [&](sdk::MethodCall call, sdk::Reply reply) {
    {
      std::lock_guard lk(seen_lock);
      seen.push_back(*call.args.as_array()->at(0).as_i64());
    }
    std::move(reply).ack(call.args);
  });
  hub.link(a, alice.uid, b, bob.uid);
  ASSERT_TRUE(engine_a->wait_for("online", key_a(), 1));
  ASSERT_TRUE(subscribed(1));
  const sdk::RpcClient client = engine_a->caller(key_a())->client();
  // Refusals on both sides: A's requests and B's answers are held and sent
  // again, each at its place.
  hub.block_sends(a, 1);
  hub.block_sends(b, 1);
  constexpr int kCalls = 40;
  std::vector<sdk::RpcStream> calls;
  for (int i = 0; i < kCalls; ++i) {
    auto c = client.stream("note", A({I(i)}));
    ASSERT_TRUE(c.ok());
    calls.push_back(std::move(c).value());
  }
  for (int i = 0; i < kCalls; ++i) {
    auto got = calls[size_t(i)].next_timeout(scaled(15s));
    ASSERT_EQ(got.status, sdk::RpcStream::Next::Status::Item) << i;
    ASSERT_EQ(got.item->kind, sdk::ReplyItem::Kind::Ack) << i;
    EXPECT_EQ(*got.item->data.as_array()->at(0).as_i64(), i);
  }
  std::lock_guard lk(seen_lock);
  ASSERT_EQ(seen.size(), size_t(kCalls));
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(seen[size_t(i)], i);
}

// Announced before the core carries frames between them, both sides find
// their sends refused; when the core links them and announces them again,
// each starts the other over: its engine hears of the peer again (a pull
// runs at once) and the subscriptions work.
TEST_F(Running, APeerWhoseLinkWasRefusedStartsOverWhenTheLinkComesUp) {
  sorv_test::CaptureStderr quiet;  // the refused sends' and ended subscriptions' lines
  hub.announce(a, alice.uid, b, bob.uid);
  ASSERT_TRUE(engine_a->wait_for("online", key_a(), 1));
  ASSERT_TRUE(engine_b->wait_for("online", key_b(), 1));
  auto refused_from = [&](size_t from) {
    for (const auto& s : hub.sends())
      if (s.from == from && s.outcome == "311 No connection.") return true;
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + scaled(10s);
  while (!(refused_from(a) && refused_from(b)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(refused_from(a) && refused_from(b));
  EXPECT_EQ(engine_a->count("online", key_a()), 1u);

  hub.link(a, alice.uid, b, bob.uid);
  ASSERT_TRUE(engine_a->wait_for("online", key_a(), 2));
  ASSERT_TRUE(engine_b->wait_for("online", key_b(), 2));
  ASSERT_TRUE(subscribed(1));
  runner_b->server().emit("signals", A({T("document.changed")}));
  ASSERT_TRUE(engine_a->wait_for("pull", key_a(), 1));
  const std::string bob4 = base::to_hex(bob.uid).substr(0, 4);
  EXPECT_TRUE(hooked("0 online " + bob4, 2));
}

// A stop closes the sessions on purpose: the calls still under way and
// every subscription on a session (the runner's own, and another watcher's
// such as the forums') end as on a closed link, and nothing says a
// subscription ended with an error.
TEST_F(Running, StoppingWithFramesQueuedEndsTheCallsAndSubscriptionsQuietly) {
  runner_b->server().register_method("echo", [](sdk::MethodCall call, sdk::Reply reply) { std::move(reply).ack(call.args); });
  hub.link(a, alice.uid, b, bob.uid);
  ASSERT_TRUE(engine_a->wait_for("online", key_a(), 1));
  ASSERT_TRUE(subscribed(1));
  const sdk::RpcClient client = engine_a->caller(key_a())->client();
  std::thread watcher([client, key = key_a()] { sorv_sync::peer_signals_loop(key, client, [](const sdk::PeerKey&) {}); });
  ASSERT_TRUE(subscribed(2));
  // B hears nothing more: A's frames stay queued or in flight at A.
  hub.pause_delivery(b);
  hub.block_sends(a, 1000);
  std::vector<sdk::RpcStream> calls;
  for (int i = 0; i < 5; ++i) calls.push_back(std::move(client.stream("echo", A({I(i)})).value()));
  ASSERT_TRUE(hub.wait_for_sends(1));
  sorv_test::CaptureStderr log;
  runner_a->stop();
  watcher.join();
  for (auto& c : calls) EXPECT_EQ(c.next_timeout(scaled(5s)).status, sdk::RpcStream::Next::Status::Closed);
  EXPECT_EQ(log.text().find("ended with error"), std::string::npos) << log.text();
  hub.resume_delivery(b);
}

// A pull whose task runs on past the stop may ask its peer once more: that
// call fails at once, however it is made, instead of waiting out its whole
// deadline in a queue that nothing sends any more.
TEST_F(Running, ACallMadeAfterTheStopFailsAtOnce) {
  hub.link(a, alice.uid, b, bob.uid);
  ASSERT_TRUE(engine_a->wait_for("online", key_a(), 1));
  const sdk::RpcClient client = engine_a->caller(key_a())->client();
  {
    sorv_test::CaptureStderr quiet;  // the ended subscription's line
    runner_a->stop();
  }
  const auto failure = [](auto result) -> std::optional<sdk::ClientError> {
    if (result.ok()) return std::nullopt;
    return std::move(result).error();
  };
  struct Case {
    const char* way;
    std::function<std::optional<sdk::ClientError>()> call;
  };
  const Case cases[] = {
      {"one-shot", [&] { return failure(client.send_one_shot("document.pull", A())); }},
      {"stream", [&] { return failure(client.stream("signals", A())); }},
      {"submitted", [&] { return failure(client.submit("document.discover", A())); }},
  };
  for (const auto& c : cases) {
    const auto failed = c.call();
    if (!failed) {
      ADD_FAILURE() << c.way << ": written";
      continue;
    }
    EXPECT_EQ(failed->kind, sdk::ClientError::Kind::Disconnected) << c.way;
  }
  EXPECT_EQ(client.pending_count(), 0u);
}

}  // namespace
}  // namespace sorv_sync::runner
