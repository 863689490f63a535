// The transfer service's side of sync: the peer map of the presence
// signals, the online table, the notice after a pull run, and the change
// push's windows on a clock the test moves.
#include <gtest/gtest.h>

#include <map>

#include "sorv-app-base/sync_signals.hpp"
#include "sorv-sync/start.hpp"
#include "sorv-testing/frames.hpp"
#include "transfer/service.hpp"

namespace transfer {
namespace transfer_presence_test {
namespace {

using namespace std::chrono_literals;
using sorv_test::A;
using sorv_test::M;
using sorv_test::T;
using sorv_test::wire;

// Fills the ids with n to n + 3, so two fields swapped by mistake show up in a comparison. Tests
// use 1, 5 and 9: steps of four keep the ids of different peers from overlapping.
sdk::Peer peer_n(uint8_t n, bool online_flag) {
  sdk::Peer p;
  p.luid = base::Bytes(32, n);
  p.ruid = base::Bytes(32, static_cast<uint8_t>(n + 1));
  p.rhid = base::Bytes(32, static_cast<uint8_t>(n + 2));
  p.rsid = base::Bytes(32, static_cast<uint8_t>(n + 3));
  p.protocol = "quorin";
  p.online = online_flag;
  return p;
}

// Every signal the bus carried, as [name, args...] in wire form.
struct Recorder {
  std::shared_ptr<app_base::SignalBus> bus = std::make_shared<app_base::SignalBus>();
  std::mutex lock;
  std::vector<std::string> seen;
  Recorder() {
    // The listener keeps `this`, so a Recorder must not be moved or copied while its bus is in
    // use. The lock covers additions to `seen`; the tests read it directly, after the calls that
    // emit have returned.
    bus->add_listener([this](const std::string& name, const CborValue::Array& args) {
      CborValue::Array all{CborValue::text(name)};
      for (const auto& a : args) all.push_back(a);
      std::lock_guard lk(lock);
      seen.push_back(wire(CborValue::array(std::move(all))));
    });
  }
};

TEST(PeerPresence, SignalsAndTheOnlineTable) {
  Recorder r;
  TransferService service(r.bus);
  const auto maps = [](uint8_t n, bool online) {
    return wire(A({T(online ? "peer.online" : "peer.offline"),
                   M({{"luid", CborValue::bytes(base::Bytes(32, n))},
                      {"ruid", CborValue::bytes(base::Bytes(32, n + 1))},
                      {"rhid", CborValue::bytes(base::Bytes(32, n + 2))},
                      {"rsid", CborValue::bytes(base::Bytes(32, n + 3))},
                      {"protocol", T("quorin")},
                      {"online", CborValue::boolean(online)}})}));
  };
  sdk::RpcClient client(sdk::make_frame_writer([](const CborValue&) { return sdk::ClientStatus{}; }));

  // The record's own flag plays no part.
  service.on_peer_online(peer_n(1, false), client);
  // The same peer again: the table keeps one entry for it, but the signal goes out and the
  // generation rises once more. Three calls thus give two peers and generation 3.
  service.on_peer_online(peer_n(1, false), client);
  service.on_peer_online(peer_n(5, true), client);
  EXPECT_EQ(service.online_peers().size(), 2u);
  EXPECT_EQ(service.online_generation(), 3u);
  // The record says online, yet the signal must say offline: the call made decides, not the flag.
  service.on_peer_offline(peer_n(1, true));
  service.on_peer_offline(peer_n(9, true));  // never online: still told
  ASSERT_EQ(service.online_peers().size(), 1u);
  EXPECT_EQ(service.online_peers()[0].first.luid, base::Bytes(32, 5));
  EXPECT_EQ(r.seen, (std::vector<std::string>{maps(1, true), maps(1, true), maps(5, true), maps(1, false),
                                              maps(9, false)}));
}

TEST(PullFinished, NoticeOnlyForARunThatStoredSomething) {
  Recorder r;
  std::vector<bool> heard;
  auto done = app_base::sync::on_pull_finished(r.bus, [&](bool changed) {
    heard.push_back(changed);
    // The notice went out first.
    EXPECT_EQ(r.seen.size(), changed ? 1u : 0u);
    // Cleared after each run so that the size check above sees the notices of one run: one for
    // true, none for false.
    r.seen.clear();
  });
  done(true);
  done(false);
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));
  // Without a callback the notice must still go out, and the missing function must not be called.
  auto alone = app_base::sync::on_pull_finished(r.bus, nullptr);
  alone(true);
  EXPECT_EQ(r.seen, std::vector<std::string>{wire(A({T("peer.notify")}))});
}

// A clock the test moves by hand; timers run when it passes them, in order.
struct ManualClock {
  using TimePoint = sorv_sync::ChangePush::TimePoint;
  TimePoint now = TimePoint() + 1h;
  // A multimap because several timers may fall due at the same moment; entries with equal keys
  // keep the order in which they were added.
  std::multimap<TimePoint, std::function<void()>> timers;

  sorv_sync::ChangePush::Clock clock() {
    return {[this] { return now; },
            [this](std::chrono::steady_clock::duration d, std::function<void()> run) {
              timers.emplace(now + d, std::move(run));
            }};
  }
  // Moves to `t`, running every timer due on the way at its own time.
  void run_until(TimePoint t) {
    while (!timers.empty() && timers.begin()->first <= t) {
      auto it = timers.begin();
      // The clock stands at the timer's own time while it runs, so a timer it sets in turn is
      // counted from there. One due at 250 ms that asks for another 250 ms lands on 500 ms,
      // whatever the target `t` is.
      now = it->first;
      // Taken out and erased before it runs, because running it may add timers to the same map.
      // The loop then looks at the front again and picks up new ones due by `t`.
      auto run = std::move(it->second);
      timers.erase(it);
      run();
    }
    now = t;
  }
};

TEST(ChangePush, OnePushPerWindow) {
  struct Case {
    std::string name;
    std::vector<std::chrono::milliseconds> notices;  // after the start
    std::vector<std::chrono::milliseconds> pushes;
  };
  std::vector<std::chrono::milliseconds> every_100;
  for (int i = 0; i < 10; ++i) every_100.push_back(i * 100ms);
  std::vector<std::chrono::milliseconds> ten_quick;
  for (int i = 0; i < 10; ++i) ten_quick.push_back(i * 10ms);
  // The folded row in steps: the notice at 0 pushes at once and opens a window. The one at 100
  // waits for its end at 250, where the push opens another window. The one at 260 falls into that
  // and goes out at 500. In the row with 600 ms the window ends with nothing pending, so the later
  // notice finds none open.
  const std::vector<Case> cases = {
      {"one after a quiet spell: at once, nothing more", {0ms}, {0ms}},
      {"ten within 100 ms: at once and 250 ms later", ten_quick, {0ms, 250ms}},
      {"one every 100 ms for a second: every 250 ms, and once after the last", every_100,
       {0ms, 250ms, 500ms, 750ms, 1000ms}},
      {"a change after the window closed: at once again", {0ms, 600ms}, {0ms, 600ms}},
      {"a change right after a trailing push: folded into the next window", {0ms, 100ms, 260ms},
       {0ms, 250ms, 500ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    const auto start = clock.now;
    std::vector<std::chrono::milliseconds> pushed;
    // The callbacks refer to the clock and the list of this iteration, both declared above, so
    // they outlive `push`.
    auto push = sorv_sync::ChangePush::create(
        [&] { pushed.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now - start)); },
        clock.clock());
    auto notify = app_base::sync::peer_notify_listener([push] { push->changed(); });
    for (auto at : c.notices) {
      // Timers due at the notice's own time run before it. In the 100 ms row the notice at 500
      // therefore comes after the push at 500 and is covered by the one at 750.
      clock.run_until(start + at);
      notify("peer.notify", {});
      notify("document.changed", {});  // other names do nothing
    }
    clock.run_until(start + 10s);
    EXPECT_EQ(pushed, c.pushes);
    // No timer may be left: once a window closes with nothing pending, the push must not set
    // another.
    EXPECT_TRUE(clock.timers.empty());
  }
}

TEST(ChangePush, ReachesSubscribedPeersOnTheSystemClock) {
  sdk::RpcServer server;
  sorv_test::RecordingSink out;
  const uint64_t session = server.open_session();
  server.register_method("signals", [](sdk::MethodCall, sdk::Reply reply) { reply.sig(A({T("ok")})); });
  server.handle(M({{"op", T("signals")}, {"id", sorv_test::U(3)}}), out.sink(), nullptr, session);
  // Drops the "ok" reply to the subscription, so the frames compared below are those of the push
  // alone.
  out.clear();
  // The lambda holds its own copy of the server. The subscription was made through the original,
  // so the frame expected below shows that copies share their sessions.
  auto push = sorv_sync::ChangePush::create([server]() mutable { sorv_sync::emit_document_changed(server); });
  auto notify = app_base::sync::peer_notify_listener([push] { push->changed(); });
  notify("peer.notify", {});
  // At once, before any window passed.
  EXPECT_EQ(out.wire_frames(),
            std::vector<std::string>{wire(M({{"sig", sorv_test::U(3)}, {"data", A({T("document.changed")})}}))});
  // The trail thread finds nothing pending and ends; nothing more is sent.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(out.wire_frames().size(), 1u);
}

}  // namespace
}  // namespace transfer_presence_test
}  // namespace transfer
