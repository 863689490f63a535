// The sync signals: the stopped-trees list as signal and method, the
// default hooks a started runner gets, and the pull trigger.
#include <gtest/gtest.h>

#include "sorv-app-base/sync_signals.hpp"
#include "sorv-testing/frames.hpp"

namespace app_base::sync {
namespace {

using sorv_test::A;
using sorv_test::M;
using sorv_test::RecordingSink;
using sorv_test::T;
using sorv_test::U;
using sorv_test::wire;

// Records what the signal wiring delivers, so a test can emit on the bus and then look at `pulls`
// and `changes`. `options` holds what `start_runner` passed to the spawn callback, which lets a
// test fire the hooks as a running runner would.
class FakeRunner : public Runner {
 public:
  // Copies the bytes, because the view does not own them and the tests compare them after the emit
  // has returned.
  void trigger_pull(base::ByteView target) override { pulls.emplace_back(target.begin(), target.end()); }
  void changed() override { ++changes; }
  std::vector<base::Bytes> pulls;
  int changes = 0;
  RunnerOptions options;
};

// A bus wired to an RPC server with one subscribed session. Signals and method answers both land
// in `out`, so a test clears it before the step whose frames it checks.
struct Page {
  std::shared_ptr<SignalBus> bus = std::make_shared<SignalBus>();
  sdk::RpcServer server;
  RecordingSink out;
  // Must stay below `server`: members are initialised in declaration order, and this one calls
  // into it.
  uint64_t session = server.open_session();
  // Starts clear of id 1, which the subscription in the constructor holds for the page's whole
  // life.
  uint64_t next = 100;

  Page() {
    bus->attach_rpc(server, "signals");
    register_methods(server, *bus);
    // Subscribes under id 1; each signal frame checked below carries that id as its `sig`.
    server.handle(M({{"op", T("signals")}, {"id", U(1)}}), out.sink(), nullptr, session);
  }
  // The data of the answer to `sync.stopped`, called with odd arguments.
  CborValue stopped() {
    // Drops earlier signal frames so that the answer must be the only one. Signal frames therefore
    // have to be checked before this method is called.
    out.clear();
    uint64_t id = next++;
    server.handle(M({{"op", T("sync.stopped")}, {"args", M({{"x", U(1)}})}, {"id", U(id)}}), out.sink(), nullptr,
                  session);
    auto frames = out.frames();
    // A failed EXPECT does not stop the test, so the return below still guards against no frames
    // and a frame without `data`.
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() || !frames[0].get("data") ? CborValue() : *frames[0].get("data");
  }
};

// A services record with or without a core link; only the link is read.
std::shared_ptr<services::Services> services_with_link(bool link) {
  auto s = std::make_shared<services::Services>();
  if (link) s->app = std::make_shared<sdk::AppSlot>();
  return s;
}

// Fills the fields with consecutive byte values so that a swapped field shows up: `tree(1, true)`
// has luid 1, root 2, uid 3 and signer 4, each 32 bytes long, and the peer "peer-1". Numbers at
// least 4 apart, such as 1 and 5, share no values.
StoppedTree tree(uint8_t n, bool with_signer) {
  StoppedTree t{base::Bytes(32, n), base::Bytes(32, static_cast<uint8_t>(n + 1)), "peer-" + std::to_string(n),
                base::Bytes(32, static_cast<uint8_t>(n + 2)), std::nullopt};
  if (with_signer) t.signer_id = base::Bytes(32, static_cast<uint8_t>(n + 3));
  return t;
}

TEST(SyncSignalsTest, RunnerReportsReachThePageAndTheMethod) {
  Page page;
  // Before any report the method answers an empty array, not null.
  EXPECT_EQ(wire(page.stopped()), wire(A({})));

  auto services = services_with_link(true);
  std::shared_ptr<FakeRunner> fake;
  // The options given are empty, so the hooks the callback receives were put there by
  // `start_runner` itself.
  auto runner = start_runner(*services, page.bus, "quorin", {}, [&](sdk::AppHandle, const std::string& app,
                                                                     std::shared_ptr<store::Store>, RunnerOptions o) {
    EXPECT_EQ(app, "quorin");
    fake = std::make_shared<FakeRunner>();
    fake->options = std::move(o);
    return fake;
  });
  ASSERT_TRUE(runner);
  // ASSERT rather than EXPECT, since both hooks are called below and calling an empty
  // `std::function` throws.
  ASSERT_TRUE(fake->options.on_stopped && fake->options.on_error);
  EXPECT_EQ(fake->options.runtime, &base::Runtime::global());

  // The expected form of both trees. A missing signer is sent as an explicit null, so the
  // `signerId` key is there either way.
  const auto list = A({M({{"luid", CborValue::bytes(base::Bytes(32, 1))},
                          {"root", CborValue::bytes(base::Bytes(32, 2))},
                          {"peer", T("peer-1")},
                          {"uid", CborValue::bytes(base::Bytes(32, 3))},
                          {"signerId", CborValue::bytes(base::Bytes(32, 4))}}),
                       M({{"luid", CborValue::bytes(base::Bytes(32, 5))},
                          {"root", CborValue::bytes(base::Bytes(32, 6))},
                          {"peer", T("peer-5")},
                          {"uid", CborValue::bytes(base::Bytes(32, 7))},
                          {"signerId", CborValue::null()}})});
  page.out.clear();
  // One report has two effects: the signal goes out with the whole list, and the method answers
  // that same list from then on.
  fake->options.on_stopped({tree(1, true), tree(5, false)});
  EXPECT_EQ(page.out.wire_frames(),
            std::vector<std::string>{wire(M({{"sig", U(1)}, {"data", A({T("sync.stopped"), list})}}))});
  EXPECT_EQ(wire(page.stopped()), wire(list));

  page.out.clear();
  // A report replaces the list instead of adding to it, and an empty one is still signalled, which
  // is how the page learns that nothing is stopped any more.
  fake->options.on_stopped({});
  EXPECT_EQ(page.out.wire_frames(),
            std::vector<std::string>{wire(M({{"sig", U(1)}, {"data", A({T("sync.stopped"), A({})})}}))});
  EXPECT_EQ(wire(page.stopped()), wire(A({})));

  page.out.clear();
  // The error signal carries the tree's own fields plus a `kind`, as a single map rather than a
  // list.
  fake->options.on_error(tree(1, false));
  EXPECT_EQ(page.out.wire_frames(),
            std::vector<std::string>{wire(M({{"sig", U(1)},
                                             {"data", A({T("sync.error"), M({{"kind", T("unknownSigner")},
                                                                              {"luid", CborValue::bytes(base::Bytes(32, 1))},
                                                                              {"root", CborValue::bytes(base::Bytes(32, 2))},
                                                                              {"peer", T("peer-1")},
                                                                              {"uid", CborValue::bytes(base::Bytes(32, 3))},
                                                                              {"signerId", CborValue::null()}})})}}))});
  // An error report leaves the list alone.
  EXPECT_EQ(wire(page.stopped()), wire(A({})));
}

TEST(SyncSignalsTest, PullTriggerNeedsBytes) {
  Page page;
  auto services = services_with_link(true);
  std::shared_ptr<FakeRunner> fake = std::make_shared<FakeRunner>();
  bool own_hook_kept = false;
  RunnerOptions options;
  // A hook the caller sets must survive the filling in of defaults; this one only notes that it
  // was called.
  options.on_error = [&](const StoppedTree&) { own_hook_kept = true; };
  // The returned runner is not kept; the test's own `fake` keeps the object alive for the emits
  // below.
  start_runner(*services, page.bus, "quorin", std::move(options),
               [&](sdk::AppHandle, const std::string&, std::shared_ptr<store::Store>, RunnerOptions o) {
                 fake->options = std::move(o);
                 return fake;
               });
  fake->options.on_error(tree(1, false));
  EXPECT_TRUE(own_hook_kept);

  // Text, no argument at all, and a number: none is a byte string, so none may cause a pull or
  // fail on the missing first argument.
  const std::vector<CborValue::Array> ignored = {{T("abc")}, {}, {U(5)}};
  for (const auto& args : ignored) page.bus->emit_signal("sync.trigger_pull", args);
  // A valid payload under another signal's name, which shows that the name is matched too.
  page.bus->emit_signal("forum.trigger_sync", {CborValue::bytes(base::Bytes{9})});
  EXPECT_TRUE(fake->pulls.empty());
  // Only the first argument counts; the extra text neither blocks the pull nor becomes part of the
  // target.
  page.bus->emit_signal("sync.trigger_pull", {CborValue::bytes(base::Bytes{1, 2}), T("extra")});
  EXPECT_EQ(fake->pulls, std::vector<base::Bytes>{(base::Bytes{1, 2})});
}

// Every change notice, whatever its arguments, reaches the runner, which
// tells its peers; no other signal does, and the notice still reaches the
// page.
TEST(SyncSignalsTest, ChangeNoticesReachTheRunnerAndThePage) {
  Page page;
  auto services = services_with_link(true);
  auto fake = std::make_shared<FakeRunner>();
  auto runner = start_runner(*services, page.bus, "quorin", {},
                             [&](sdk::AppHandle, const std::string&, std::shared_ptr<store::Store>, RunnerOptions) {
                               return fake;
                             });
  ASSERT_TRUE(runner);
  // Leaves only the notice's own frame for the exact comparison below.
  page.out.clear();
  emit_peer_notify(*page.bus);
  EXPECT_EQ(fake->changes, 1);
  EXPECT_EQ(page.out.wire_frames(), std::vector<std::string>{wire(M({{"sig", U(1)}, {"data", A({T("peer.notify")})}}))});
  page.bus->emit_signal("peer.notify", {T("extra")});
  page.bus->emit_signal("document.changed", {});
  page.bus->emit_signal("sync.trigger_pull", {CborValue::bytes(base::Bytes{1})});
  // One from `emit_peer_notify` and one from the notice with an extra argument; the other two
  // signals add nothing.
  EXPECT_EQ(fake->changes, 2);
}

TEST(SyncSignalsTest, NoCoreLinkStartsNoRunner) {
  Page page;
  auto services = services_with_link(false);
  // Counts spawns separately from the null result, so a runner that was made and then dropped
  // would also be noticed.
  int spawned = 0;
  auto runner = start_runner(*services, page.bus, "quorin", {},
                             [&](sdk::AppHandle, const std::string&, std::shared_ptr<store::Store>, RunnerOptions) {
                               ++spawned;
                               return std::make_shared<FakeRunner>();
                             });
  EXPECT_EQ(runner, nullptr);
  EXPECT_EQ(spawned, 0);
  page.bus->emit_signal("sync.trigger_pull", {CborValue::bytes(base::Bytes{1})});  // reaches nobody
}

}  // namespace
}  // namespace app_base::sync
