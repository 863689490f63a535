// 200 engines on a virtual clock behind a switch that routes datagrams by
// address. No socket is touched: every engine's output goes into the switch,
// which delivers it (or loses or delays it) within the same virtual second.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "harness.h"

using namespace dhttest;

namespace {

constexpr int kEngines = 200;

struct Net;

// Serves as the user pointer of its engine's hooks and as the closure of its events, so it must
// stay at one address as long as the engine lives.
struct Peer {
  Net* net;
  int index;
  sockaddr_in addr;
  std::string id;
  Rng rng;
  dht_engine* e = nullptr;
  // Zero lies far before the clock's start, so the first search is due at once.
  int64_t last_search = 0, last_ping = 0;
  std::vector<Event> events;
  ~Peer() { dht_engine_destroy(e); }
};

// A datagram in flight, with its own copy of the bytes because the engine's buffer is only lent to
// the send hook.
struct Packet {
  int from;
  sockaddr_in to;
  std::string bytes;
};

// Address and port both stay in network order; that is enough, as the same function makes the keys
// for storing and for lookup.
uint64_t Key(const sockaddr_in& a) { return (uint64_t{a.sin_addr.s_addr} << 16) | a.sin_port; }

// The switch draws loss and order from its own rng, and each peer has another, so a run depends on
// nothing but the seed and the settings.
struct Net {
  int64_t now = 1000000;
  Rng rng;
  int loss_permille;
  bool reorder;
  std::vector<std::unique_ptr<Peer>> peers;
  std::unordered_map<uint64_t, int> by_address;
  // pending holds what was sent and not yet handed over; delayed holds packets kept back until the
  // next Advance.
  std::vector<Packet> pending, delayed;
  uint64_t trace = 1469598103934665603ULL;  // FNV-1a of every delivery
  uint64_t delivered = 0;

  Net(uint64_t seed, int loss, bool reorder_) : rng{seed}, loss_permille(loss), reorder(reorder_) {
    for (int i = 0; i < kEngines; i++) {
      // Allocated one by one so that the pointers given to the hooks stay valid while the vector
      // grows.
      auto p = std::make_unique<Peer>();
      p->net = this;
      p->index = i;
      char ip[32];
      // The last octet alone tells the first 250 engines apart: i = 199 gives 10.1.143.200.
      snprintf(ip, sizeof ip, "10.%d.%d.%d", 1 + i / 250, (i * 7) % 250, 1 + i % 250);
      p->addr = V4(ip, 6881);
      // Seeds 1000 apart keep the streams of two runs separate: seed 11 uses 11000 to 11199, seed
      // 12 starts at 12000.
      p->rng = Rng{seed * 1000 + static_cast<uint64_t>(i)};
      p->id.resize(DHT_ID_LEN);
      // Net, rng and id must be in place before the engine starts, because starting it already
      // draws from the random hook.
      p->rng.Fill(p->id.data(), DHT_ID_LEN);
      dht_hooks hooks{p.get(), NowOf, RandomOf, SendOf, OpenSslHash, nullptr};
      p->e = dht_engine_create(&hooks);
      dht_engine_init(p->e, 3, -1, U(p->id), kClientCode);
      by_address[Key(p->addr)] = i;
      peers.push_back(std::move(p));
    }
  }

  static int64_t NowOf(void* user) { return static_cast<Peer*>(user)->net->now; }
  static int RandomOf(void* user, void* buf, size_t len) {
    static_cast<Peer*>(user)->rng.Fill(buf, len);
    return 0;
  }
  // Only queues the datagram. Delivering it here would enter another engine while this one is
  // still inside its own call.
  static int SendOf(void* user, int, const void* buf, size_t len, const sockaddr* to, socklen_t) {
    Peer* p = static_cast<Peer*>(user);
    p->net->pending.push_back(
        Packet{p->index, *reinterpret_cast<const sockaddr_in*>(to), std::string(static_cast<const char*>(buf), len)});
    return static_cast<int>(len);
  }
  static void OnEvent(void* closure, int event, const uint8_t* target, const void* data, size_t len) {
    static_cast<Peer*>(closure)->events.push_back(
        Event{event, std::string(reinterpret_cast<const char*>(target), DHT_ID_LEN),
              std::string(static_cast<const char*>(data ? data : ""), len)});
  }

  // The hash depends on order, so the same packets delivered in another sequence give another
  // trace.
  void Mix(const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < len; i++) trace = (trace ^ p[i]) * 1099511628211ULL;
  }

  // Delivers until nothing is left in flight this second.
  void Deliver() {
    // The limit ends an exchange that would go on forever; whatever is left stays in pending for
    // the next call.
    for (int round = 0; round < 64 && !pending.empty(); round++) {
      std::vector<Packet> batch;
      // Replies sent during delivery go to the emptied pending list and form the next round, so
      // the batch being walked never grows.
      batch.swap(pending);
      // A Fisher-Yates shuffle: each packet from the last down swaps with a random one at or
      // before its place.
      if (reorder)
        for (size_t i = batch.size(); i > 1; i--) std::swap(batch[i - 1], batch[rng.Below(i)]);
      for (Packet& pk : batch) {
        // 100 permille loses one packet in ten. At 0 the test stops before drawing a number.
        if (loss_permille && static_cast<int>(rng.Below(1000)) < loss_permille) continue;
        // One in ten of the surviving packets waits for the next Advance, where it goes through
        // the same draws and may be lost or held back again.
        if (reorder && rng.Below(10) == 0) {
          delayed.push_back(std::move(pk));
          continue;
        }
        auto it = by_address.find(Key(pk.to));
        if (it == by_address.end()) continue;
        Peer* to = peers[static_cast<size_t>(it->second)].get();
        const sockaddr_in& from = peers[static_cast<size_t>(pk.from)]->addr;
        // Sender, receiver and bytes all enter the trace, and only for packets that arrive.
        Mix(&pk.from, sizeof pk.from);
        Mix(&it->second, sizeof it->second);
        Mix(pk.bytes.data(), pk.bytes.size());
        delivered++;
        // Exactly the datagram plus a zero byte that the length leaves out, as in Harness::Feed.
        std::vector<uint8_t> buf(pk.bytes.begin(), pk.bytes.end());
        buf.push_back(0);
        dht_periodic(to->e, buf.data(), pk.bytes.size(), SA(from), sizeof from, nullptr, OnEvent, to);
      }
    }
  }

  int Good(Peer& p) {
    int good = 0;
    dht_count_nodes(p.e, AF_INET, &good, nullptr, nullptr, nullptr);
    return good;
  }

  // What the core's glue does each second: housekeeping, then, while fewer
  // than 4 nodes are good, a search for the own id every 15 s or, with no
  // node at all, a ping to the bootstrap node every 30 s.
  void Advance(int64_t seconds) {
    // The clock moves first so that the engines see the new time. Delayed packets join pending
    // ahead of this step's traffic, and delivery comes last, after every engine has had its turn.
    now += seconds;
    for (Packet& pk : delayed) pending.push_back(std::move(pk));
    delayed.clear();
    for (auto& p : peers) {
      dht_periodic(p->e, nullptr, 0, nullptr, 0, nullptr, OnEvent, p.get());
      int good = 0, dubious = 0;
      dht_count_nodes(p->e, AF_INET, &good, &dubious, nullptr, nullptr);
      if (good >= 4) continue;
      if (good + dubious > 0) {
        if (now - p->last_search >= 15) {
          dht_start_search(p->e, U(p->id), 0, AF_INET, OnEvent, p.get());
          // Engine 0 is the bootstrap node and must not ping itself; it learns of the others from
          // their pings.
          p->last_search = now;
        }
      } else if (p->index != 0 && now - p->last_ping > 29) {
        dht_ping_address(p->e, SA(peers[0]->addr), sizeof peers[0]->addr);
        p->last_ping = now;
      }
    }
    Deliver();
  }

  // Tests the condition before each step, so no time passes if it already holds, and once more
  // after the last step.
  template <class Pred>
  bool RunUntil(Pred done, int max_seconds) {
    for (int s = 0; s < max_seconds; s++) {
      if (done()) return true;
      Advance(1);
    }
    return done();
  }

  // Compares the event and its data but not the target, which is enough because a run uses a
  // single target.
  bool HasValue(const Peer& p, int event, const std::string& value) {
    for (const Event& ev : p.events)
      if (ev.event == event && ev.data == value) return true;
    return false;
  }
};

struct Outcome {
  uint64_t trace;
  uint64_t delivered;
  int64_t seconds;
};

// Runs in phases: bootstrap, one put, a get from all the others, and optionally the expiry. Each
// phase builds on the state and the clock the one before left behind.
Outcome RunNetwork(uint64_t seed, int loss_permille, bool reorder, bool check_expiry) {
  Net net(seed, loss_permille, reorder);
  int64_t start = net.now;
  for (int i = 1; i < kEngines; i++) {
    // Counts the ping below as the first one, so Advance repeats it only after 30 s.
    net.peers[i]->last_ping = net.now;
    dht_ping_address(net.peers[i]->e, SA(net.peers[0]->addr), sizeof net.peers[0]->addr);
  }
  net.Deliver();

  // Everyone reaches at least 4 good nodes.
  bool ready = net.RunUntil(
      [&] { return std::all_of(net.peers.begin(), net.peers.end(), [&](auto& p) { return net.Good(*p) >= 4; }); },
      900);
  int below = 0;
  for (auto& p : net.peers) below += net.Good(*p) < 4;
  EXPECT_TRUE(ready) << below << " engines have fewer than 4 good nodes";

  // One engine puts an item; every other engine then finds it.
  const std::string target = Sha256("network test item");
  const std::string value = "a value published by engine 1";
  Peer& writer = *net.peers[1];
  // Both a new search and joining a running one count as success; only a negative result fails.
  EXPECT_GE(dht_put_mutable(writer.e, U(target), 1, value.data(), value.size(), Net::OnEvent, &writer), 0);
  EXPECT_TRUE(net.RunUntil([&] { return net.HasValue(writer, DHT_EVENT_PUT_DONE, ""); }, 300));
  int holders = 0;
  for (auto& p : net.peers) holders += dht_find_mutable(p->e, U(target)) != nullptr;
  EXPECT_GE(holders, 2);  // the writer and the nodes closest to the target

  for (auto& p : net.peers)
    if (p->index != 1) {
      EXPECT_GE(dht_get_mutable(p->e, U(target), AF_INET, Net::OnEvent, p.get()), 0);
    }
  // Counts engines and not events, so an engine that hears of the value twice still adds one.
  auto found = [&] {
    int n = 0;
    for (auto& p : net.peers) n += p->index != 1 && net.HasValue(*p, DHT_EVENT_MUTABLE, value);
    return n;
  };
  net.RunUntil([&] { return found() == kEngines - 1; }, 300);
  EXPECT_EQ(found(), kEngines - 1);

  if (check_expiry) {
    // Items stay 7200 s after their last store and are gone by the expiry
    // run after that (one every 120 to 360 s).
    int64_t latest = 0;
    for (auto& p : net.peers) {
      const dht_mutable_item* it = dht_find_mutable(p->e, U(target));
      if (it) latest = std::max(latest, it->time);
    }
    // A store time of 0 marks an engine that held no item at this point; the loop below skips it.
    std::vector<int64_t> stored(kEngines, 0);
    for (auto& p : net.peers) {
      const dht_mutable_item* it = dht_find_mutable(p->e, U(target));
      stored[static_cast<size_t>(p->index)] = it ? it->time : 0;
    }
    // The 400 s go past the longest gap of 360 s between expiry runs, so the last engine has had
    // its run when the loop ends.
    while (net.now < latest + DHT_ITEM_LIFETIME + 400) {
      net.Advance(120);
      for (auto& p : net.peers) {
        int64_t t = stored[static_cast<size_t>(p->index)];
        if (!t) continue;
        bool present = dht_find_mutable(p->e, U(target)) != nullptr;
        // At an age of up to 7200 s the item must be there and beyond 7560 s it must be gone. In
        // between either is right, as it depends on when the expiry ran.
        if (net.now - t <= DHT_ITEM_LIFETIME) {
          EXPECT_TRUE(present) << "engine " << p->index << " lost it early";
        }
        if (net.now - t > DHT_ITEM_LIFETIME + 360) {
          EXPECT_FALSE(present) << "engine " << p->index << " kept it";
        }
      }
    }
    // Covers all engines, including those that were skipped above.
    int left = 0;
    for (auto& p : net.peers) left += dht_mutable_count(p->e);
    EXPECT_EQ(left, 0);
  }
  return Outcome{net.trace, net.delivered, net.now - start};
}

TEST(DhtNetwork, TwoHundredEnginesWithoutLoss) {
  Outcome o = RunNetwork(11, 0, false, true);
  RecordProperty("datagrams", std::to_string(o.delivered));
}

TEST(DhtNetwork, TwoHundredEnginesWithLossAndReordering) {
  Outcome o = RunNetwork(12, 100, true, true);
  RecordProperty("datagrams", std::to_string(o.delivered));
}

// Equal traces mean the same packets reached the same engines in the same order. The run with seed
// 14 shows that the trace does change with the seed.
TEST(DhtNetwork, TheSameSeedReplaysTheSameRun) {
  Outcome a = RunNetwork(13, 100, true, false);
  Outcome b = RunNetwork(13, 100, true, false);
  EXPECT_EQ(a.trace, b.trace);
  EXPECT_EQ(a.delivered, b.delivered);
  EXPECT_EQ(a.seconds, b.seconds);
  Outcome c = RunNetwork(14, 100, true, false);
  EXPECT_NE(a.trace, c.trace);
}

}  // namespace
