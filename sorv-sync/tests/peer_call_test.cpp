// Calling a method of an online peer through its PeerCaller, over two
// running sync runners on the fake core hub: the answer's data, the peer's
// refusal, the deadline, and what becomes of a call that is dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "sorv-sdk/peer_key.hpp"
#include "sorv-sync/runner.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/cbor_builders.hpp"
#include "sorv-testing/core_hub.hpp"
#include "sorv-testing/recording_engine.hpp"
#include "sorv-testing/deadlines.hpp"

namespace sorv_sync {
namespace {

using namespace std::chrono_literals;
using namespace sorv_test;
using sorv_test::A;
using sorv_test::M;
using sorv_test::T;
using sorv_test::U;

struct PeerCalls : ::testing::Test {
  base::Runtime runtime;
  CoreHub hub;
  HubIdentity alice = HubIdentity::make("Alice", 0x11);
  HubIdentity bob = HubIdentity::make("Bob", 0x12);
  size_t a = hub.add_instance(0x0A);
  size_t b = hub.add_instance(0x0B);
  std::shared_ptr<RecordingEngine> engine_a = std::make_shared<RecordingEngine>();
  std::unique_ptr<sorv_sync::runner::Runner> runner_a, runner_b;
  std::shared_ptr<PeerCaller> to_bob;

  // Requests of Bob's "hold" method, left unanswered until the test answers.
  std::mutex m;
  std::condition_variable cv;
  std::vector<sdk::Reply> held;

  void SetUp() override {
    hub.add_identity(a, alice);
    hub.add_identity(b, bob);
    sorv_sync::runner::Options oa;
    oa.engine = engine_a;
    runner_a = std::move(sorv_sync::runner::spawn(hub.app(a), "quorin", std::move(oa)).value());
    runner_b = std::move(sorv_sync::runner::spawn(hub.app(b), "quorin", {}).value());
    auto server = runner_b->server();
    server.register_method("echo", [](sdk::MethodCall call, sdk::Reply reply) { std::move(reply).ack(call.args); });
    server.register_method("refuse", [](sdk::MethodCall, sdk::Reply reply) { std::move(reply).error(404, "no such tree"); });
    server.register_method("hold", [this](sdk::MethodCall, sdk::Reply reply) {
      std::lock_guard lk(m);
      held.push_back(std::move(reply));
      cv.notify_all();
    });
    hub.link(a, alice.uid, b, bob.uid);
    const sdk::PeerKey key = sdk::PeerKey::of(hub.peer_of(a, alice.uid, b, bob.uid));
    ASSERT_TRUE(engine_a->wait_for("online", key, 1));
    to_bob = engine_a->caller(key);
    // A's runner subscribes to Bob's signals through the same client; once
    // that request is open the client's table changes only with the test's.
    for (const auto until = std::chrono::steady_clock::now() + sorv_test::scaled(30s);
         runner_b->server().endpoint_size("signals") != 1 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(runner_b->server().endpoint_size("signals"), 1u);
  }
  void TearDown() override {
    answer_held();
    sorv_test::CaptureStderr quiet;  // the ended subscriptions' lines
    runner_a.reset();
    runner_b.reset();
  }
  bool held_count(size_t n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 10s, [&] { return held.size() >= n; });
  }
  void answer_held() {
    std::vector<sdk::Reply> replies;
    {
      std::lock_guard lk(m);
      replies.swap(held);
    }
    for (auto& r : replies) std::move(r).ack(T("late"));
  }
};

TEST_F(PeerCalls, AnswersRefusalsAndTheDeadline) {
  struct Case {
    const char* name;
    const char* method;
    bool late_clock;  // the request's deadline has passed as soon as it is written
    CallResult want;
  };
  const std::vector<Case> cases = {
      {"answer", "echo", false, A({T("hi"), U(7)})},
      {"refusal", "refuse", false, std::string("rpc error 404: no such tree")},
      {"no method", "missing", false, std::string("rpc error 300: No method found: missing")},
      {"no answer by the deadline", "hold", true, std::string("request timed out after 15s")},
  };
  for (const auto& c : cases) {
    to_bob->client().set_clock_for_testing([late = c.late_clock] {
      return std::chrono::steady_clock::now() - (late ? 15s : 0s);
    });
    auto got = to_bob->call(c.method, A({T("hi"), U(7)}), runtime).wait();
    ASSERT_EQ(got.ok(), c.want.ok()) << c.name;
    if (got.ok()) {
      EXPECT_EQ(sorv_test::wire(*got), sorv_test::wire(*c.want)) << c.name;
    } else {
      EXPECT_EQ(got.error(), c.want.error()) << c.name;
    }
  }
}

TEST_F(PeerCalls, NothingIsSentBeforeTheCallStarts) {
  { auto unstarted = to_bob->call("hold", A(), runtime); }
  // A later call that reaches Bob shows what reached him before it.
  ASSERT_TRUE(to_bob->call("echo", A(), runtime).wait().ok());
  std::lock_guard lk(m);
  EXPECT_TRUE(held.empty());
}

TEST_F(PeerCalls, ADroppedCallRunsToItsAnswerWhichIsDiscarded) {
  const size_t open_before = to_bob->client().pending_count();
  {
    auto call = to_bob->call("hold", A(), runtime);
    call.start();
  }
  ASSERT_TRUE(held_count(1));
  EXPECT_EQ(to_bob->client().pending_count(), open_before + 1);
  answer_held();
  // The job took its answer: the request left the client's table.
  for (const auto until = std::chrono::steady_clock::now() + sorv_test::scaled(30s);
       to_bob->client().pending_count() != open_before && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(to_bob->client().pending_count(), open_before);
  EXPECT_TRUE(to_bob->call("echo", A(), runtime).wait().ok());
}

}  // namespace
}  // namespace sorv_sync
