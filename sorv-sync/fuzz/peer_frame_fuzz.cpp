// The sync runner on frames a peer sends, as they come from the core link:
// a runner over the app of one instance of the fake core hub, linked to a
// second instance's identity, takes each frame as the core hands it over
// (replies on the link's reader, the rest on the sync events thread), routes
// requests to its peer-facing server (answering, streaming and left-open
// methods, the sync methods, an unknown method) and replies to its calls to
// the peer (the signals subscription, id 1, and a call the app makes when
// the peer comes online, id 2), and writes what it answers to the core's
// peer.send, queue by queue, as the core takes, holds back or refuses it.
//
// The input is one or more pieces, split at the byte pair ff fe. A piece is
// a frame the peer sends, unless it starts with f7 (a CBOR simple value, no
// frame): then its next byte says what the core does next:
//   0  answers the runner's next 1 + (byte 2 % 4) sends 507 (out buffer full)
//   1  reports the link writable again
//   2  lets the 2 s a held queue waits pass (the router's clock)
//   3  refuses the next send for want of a link (311)
//   4  reports the peer online again (as when the link comes up)
//   5  fails the next send (500)
//   6  reports the peer offline, then online again
// After the pieces the core lets every send through, and the peer calls a
// method the target adds to the server, whose handler runs on the events
// thread once every frame before it has been routed; once the tasks of the
// sync methods have run too, the peer goes offline and the runner stops.
// Every send the runner makes must be one CBOR map within the frame limit,
// and the runner must know the peer's name from the core's identity list.
//
// One hub serves every input (logging two apps in costs far more than an
// input); each input has a runner of its own, so its calls number from 1.
// That makes this a slow target, about ten inputs a second of CPU (100 runs
// of one seed took 7 s of user and 5 s of system time): every input starts
// the runner's events thread and, as the peer comes online, its signal
// thread, and under the sanitizers a new thread costs its stacks, most of
// that time; the rest is the core's round trips on the hub's sockets.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/cbor.hpp"
#include "base/runtime.hpp"
#include "sorv-sdk/peer_key.hpp"
#include "sorv-sdk/rpc.hpp"
#include "sorv-sdk/rpc_frame.hpp"
#include "sorv-sdk/rpc_server.hpp"
#include "sorv-sync/runner.hpp"
#include "sorv-testing/core_hub.hpp"

namespace {

using cbor::CborValue;
using namespace std::chrono_literals;

constexpr uint8_t kControl = 0xf7;
// The call that shows the pieces have all been routed.
constexpr const char* kBarrier = "fuzz.barrier";
constexpr uint64_t kBarrierId = 0xfffffff1;
// Far beyond any answer the runner owes; a wait that long is a runner that
// lost a frame.
constexpr auto kLongest = 60s;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

CborValue map_of(std::vector<std::pair<std::string, CborValue>> pairs) {
  return CborValue::map(cbor::cbor_map_from_pairs(std::move(pairs)));
}

// The engine the runner reports the peer to: it counts what it hears and
// pulls from nobody. The sync methods run their tasks on its runtime of one
// worker, and answer empty lists (no store).
class CountingEngine final : public sorv_sync::Engine {
 public:
  void peer_online(base::ByteView, std::shared_ptr<sorv_sync::PeerCaller>) override {}
  void peer_offline(const sdk::PeerKey&) override {}
  void spawn_pull(const sdk::PeerKey&) override {}
  base::Runtime& runtime() const override { return runtime_; }

  // Once every task posted before has run (the worker takes them in order).
  void settle() const { runtime_.spawn([] {}).wait(); }

 private:
  mutable base::Runtime runtime_{base::Runtime::Options{1, 2, std::chrono::seconds(10)}};
};

class World {
 public:
  World() {
    hub_.add_identity(a_, alice_);
    hub_.add_identity(b_, bob_);
    hub_.add_contact(a_, sorv_test::HubContact::of(bob_, {{hub_.hid(b_), "laptop"}}));
    hub_.add_contact(b_, sorv_test::HubContact::of(alice_, {{hub_.hid(a_), "desk"}}));
    to_bob_ = hub_.peer_of(a_, alice_.uid, b_, bob_.uid);
  }

  void run(const uint8_t* data, size_t size) {
    {
      std::lock_guard lk(lock_);
      routed_ = false;
    }
    hub_.clear_sends();
    drain_peer_events();
    start();
    link();
    if (!runner_->name_of()(bob_.uid).has_value()) fail("the runner does not know the peer's name");
    // The pieces, split at ff fe.
    size_t start = 0;
    while (start <= size) {
      size_t end = start;
      while (end + 1 < size && !(data[end] == 0xff && data[end + 1] == 0xfe)) ++end;
      if (end + 1 >= size) end = size;
      piece(data + start, end - start);
      start = end + 2;
    }
    barrier();
    engine_->settle();
    unlink();
    stop();
    check_sends();
  }

 private:
  sorv_sync::runner::Options options() {
    sorv_sync::runner::Options o;
    o.engine = engine_;
    o.clock = [this] {
      std::lock_guard lk(lock_);
      return now_;
    };
    o.on_online = [this](const sdk::Peer&, const sdk::RpcClient& client) {
      auto call = client.stream("x", CborValue::array());
      std::lock_guard lk(lock_);
      if (call.ok()) calls_.push_back(std::move(call).value());
      ++onlines_;
      changed_.notify_all();
    };
    o.on_offline = [this](const sdk::Peer&) {
      std::lock_guard lk(lock_);
      ++offlines_;
      changed_.notify_all();
    };
    o.serve = [this](sdk::RpcServer& server, const std::shared_ptr<sorv_sync::runner::SessionPeers>&) {
      server.register_method(kBarrier, [this](sdk::MethodCall call, sdk::Reply reply) {
        if (call.id == kBarrierId) {
          std::lock_guard lk(lock_);
          routed_ = true;
          changed_.notify_all();
        }
        std::move(reply).ack(CborValue::null());
      });
      server.register_method("echo", [](sdk::MethodCall call, sdk::Reply reply) { std::move(reply).ack(std::move(call.args)); });
      server.register_method("feed", [](sdk::MethodCall call, sdk::Reply reply) {
        auto left = std::make_shared<int>(2);
        std::move(reply).stream([left, args = call.args]() -> std::optional<CborValue> {
          if ((*left)-- <= 0) return std::nullopt;
          return args;
        });
      });
    };
    return o;
  }

  void start() {
    auto spawned = sorv_sync::runner::spawn(hub_.app(a_), "quorin", options());
    if (!spawned.ok()) fail("the runner did not start");
    runner_ = std::move(spawned).value();
  }

  void stop() {
    runner_->stop();
    runner_.reset();
    std::lock_guard lk(lock_);
    calls_.clear();
  }

  // Until the runner has taken the peer online (or offline) `n` times in all.
  void wait_for(const uint64_t& count, uint64_t n) {
    std::unique_lock lk(lock_);
    if (!changed_.wait_for(lk, kLongest, [&] { return count >= n; })) fail("the runner did not follow the peer's state");
  }

  void link() {
    uint64_t n = 0;
    {
      std::lock_guard lk(lock_);
      n = onlines_ + 1;
    }
    hub_.link(a_, alice_.uid, b_, bob_.uid);
    wait_for(onlines_, n);
  }

  void unlink() {
    uint64_t n = 0;
    {
      std::lock_guard lk(lock_);
      n = offlines_ + 1;
    }
    hub_.unlink(a_, alice_.uid, b_, bob_.uid);
    wait_for(offlines_, n);
  }

  // A frame from the peer, as the core hands it to the app.
  void deliver(base::ByteView bytes) {
    const sdk::Peer& p = to_bob_;
    hub_.push(a_, map_of({{"type", CborValue::text("frame")},
                          {"peer", map_of({{"luid", CborValue::bytes(p.luid)},
                                           {"ruid", CborValue::bytes(p.ruid)},
                                           {"rhid", CborValue::bytes(p.rhid)},
                                           {"rsid", CborValue::bytes(p.rsid)},
                                           {"protocol", CborValue::text(p.protocol)}})},
                          {"data", CborValue::bytes(bytes)}}));
  }

  void piece(const uint8_t* data, size_t size) {
    if (size == 0 || data[0] != kControl) {
      deliver(base::ByteView(data, size));
      return;
    }
    const uint8_t op = size > 1 ? data[1] : 0;
    const uint8_t arg = size > 2 ? data[2] : 0;
    switch (op % 7) {
      case 0: hub_.block_sends(a_, 1 + arg % 4); break;
      case 1: hub_.drain(a_, alice_.uid, b_, bob_.uid); break;
      case 2: pass(sorv_sync::runner::kBlockedRetry); break;
      case 3: hub_.fail_sends(a_, 1, sdk::rpc_code::kNoConnection, "No connection."); break;
      case 4: hub_.announce(a_, alice_.uid, b_, bob_.uid); break;
      case 5: hub_.fail_sends(a_, 1, 500, "failed"); break;
      case 6:
        unlink();
        link();
        break;
    }
  }

  void pass(std::chrono::steady_clock::duration d) {
    std::lock_guard lk(lock_);
    now_ += d;
  }

  // The peer's call of the barrier method, after the core was told to let
  // every send through: its handler runs once every frame before it has
  // been routed (what the runner sends does not decide it: a failed send
  // drops what waits behind it, and a peer started over its old session's
  // queue).
  void barrier() {
    hub_.block_sends(a_, 0);
    hub_.fail_sends(a_, 0, 0, "");
    deliver(cbor::encode_to_vec(map_of({{"op", CborValue::text(kBarrier)},
                                        {"args", CborValue::array()},
                                        {"id", CborValue::uinteger(kBarrierId)}})));
    std::unique_lock lk(lock_);
    if (!changed_.wait_for(lk, kLongest, [this] { return routed_; })) fail("the runner never routed the peer's last call");
  }

  // What the runner sent: frames it wrote, each one map within the limit.
  void check_sends() const {
    if (!hub_.violations().empty()) fail(hub_.violations().front().c_str());
    for (const auto& s : hub_.sends()) {
      if (s.from != a_) continue;
      if (s.payload.size() > sorv_sync::runner::kMaxPeerFrame) fail("a frame above the limit was sent");
      auto frame = cbor::decode(s.payload);
      if (!frame.ok() || !frame->is_map()) fail("the runner sent a frame that is no map");
    }
  }

  // What reached the peer's app, which nothing else reads.
  void drain_peer_events() {
    auto app = hub_.app(b_);
    std::lock_guard lk(app->lock);
    if (!app->app) return;
    while (app->app->events().try_recv()) {
    }
  }

  sorv_test::CoreHub hub_;
  sorv_test::HubIdentity alice_ = sorv_test::HubIdentity::make("Alice", 0x11);
  sorv_test::HubIdentity bob_ = sorv_test::HubIdentity::make("Bob", 0x12);
  size_t a_ = hub_.add_instance(0x0A);
  size_t b_ = hub_.add_instance(0x0B);
  sdk::Peer to_bob_;  // B as A sees it
  std::shared_ptr<CountingEngine> engine_ = std::make_shared<CountingEngine>();
  std::unique_ptr<sorv_sync::runner::Runner> runner_;

  std::mutex lock_;
  std::condition_variable changed_;
  uint64_t onlines_ = 0;
  uint64_t offlines_ = 0;
  std::vector<sdk::RpcStream> calls_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  bool routed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  // Made once and never taken down: its apps' threads outlive the inputs.
  static World* world = new World();
  world->run(data, size);
  return 0;
}
