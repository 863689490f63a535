/*
 * Checks how RpcServer turns incoming frames into handler calls and how the Reply handed to a
 * handler sends frames back. A typical test feeds a map to `handle`, lets the "s" handler store
 * its Reply, then drives that Reply or `emit` and compares the recorded frames. The server counts
 * open requests per session and also per method, and the tests read both. Handlers run before
 * `handle` returns, so `calls` and `replies` can be used straight after it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "sorv-sdk/rpc_frame.hpp"
#include "sorv-sdk/rpc_server.hpp"
#include "sorv-testing/frames.hpp"

namespace sdk {
namespace {

using namespace sorv_test;

// A server with a method "x" that records its calls and answers nothing,
// and a stream method "s" that keeps its Reply for the test to drive.
class ServerFixture : public ::testing::Test {
 protected:
  // Dropping the Reply in "x" does not close its request: it stays in the open count, which the
  // tests on reused ids rely on.
  void SetUp() override {
    server.register_method("x", [this](MethodCall call, Reply) {
      std::lock_guard lk(m);
      calls.push_back(std::move(call));
    });
    server.register_method("s", [this](MethodCall, Reply reply) {
      std::lock_guard lk(m);
      replies.push_back(std::move(reply));
    });
    session = server.open_session();
  }

  // Session ids start at 1, which leaves 0 free to mean the fixture's own session. The null
  // argument is the stream hook, so on this path Reply::stream sends its items itself.
  void handle(const CborValue& frame, uint64_t in_session = 0) {
    server.handle(frame, out.sink(), nullptr, in_session ? in_session : session);
  }

  RpcServer server;
  RecordingSink out;
  uint64_t session = 0;
  std::mutex m;
  std::vector<MethodCall> calls;
  std::vector<Reply> replies;
};

TEST_F(ServerFixture, FrameEdgeTable) {
  const uint64_t max_id = std::numeric_limits<uint64_t>::max();
  CborValue two_ops = M({{"op", T("x")}, {"op", T("nope")}, {"id", U(4)}});
  struct Case {
    const char* name;
    CborValue frame;
    std::vector<CborValue> answers;
    std::optional<CborValue> handler_args;  // set when "x" must be called with these
  };
  // A frame without an unsigned id gets no answer, because an error frame has to name the id it
  // answers. With an id, a missing or non-text op gives 400 and an unregistered name gives 300. An
  // unsigned `end` comes before the op: {end: 70, op: "x", id: 8} neither calls "x" nor sends
  // anything, as request 70 is not open. A text `end` is passed over, so id 9 is judged as a call
  // without an op.
  std::vector<Case> cases = {
      {"no args gives an empty array", M({{"op", T("x")}, {"id", U(7)}}), {}, A({})},
      {"args of any kind pass through", M({{"op", T("x")}, {"id", U(7)}, {"args", T("text")}}), {}, T("text")},
      {"no op", M({{"id", U(7)}}), {rpc_error_frame(7, 400, "Invalid message format")}, std::nullopt},
      {"op not text", M({{"op", I(5)}, {"id", U(7)}}), {rpc_error_frame(7, 400, "Invalid message format")},
       std::nullopt},
      {"no id", M({{"op", T("x")}}), {}, std::nullopt},
      {"negative id", M({{"op", T("x")}, {"id", I(-1)}}), {}, std::nullopt},
      {"text id", M({{"op", T("x")}, {"id", T("7")}}), {}, std::nullopt},
      {"end wins over call", M({{"end", U(70)}, {"op", T("x")}, {"id", U(8)}}), {}, std::nullopt},
      {"text end is no end", M({{"end", T("7")}, {"id", U(9)}}), {rpc_error_frame(9, 400, "Invalid message format")},
       std::nullopt},
      {"unknown method", M({{"op", T("nope")}, {"id", U(3)}}), {rpc_error_frame(3, 300, "No method found: nope")},
       std::nullopt},
      {"first op counts", two_ops, {}, A({})},
      {"largest id comes back", M({{"op", T("nope")}, {"id", U(max_id)}}),
       {rpc_error_frame(max_id, 300, "No method found: nope")}, std::nullopt},
      {"not a map", A({T("op")}), {}, std::nullopt},
      {"empty map", M({}), {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.clear();
    calls.clear();
    handle(c.frame);
    EXPECT_EQ(out.wire_frames(), wires(c.answers));
    if (c.handler_args) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].args, *c.handler_args);
      EXPECT_EQ(calls[0].method, "x");
      EXPECT_EQ(calls[0].session, session);
    } else {
      EXPECT_TRUE(calls.empty());
    }
  }
  // The two 400/300 frames are exactly these bytes: id first, then data.
  EXPECT_EQ(wire(rpc_error_frame(3, 300, "No method found: nope")),
            "a263657272036464617461a264636f646519012c636d7367754e6f206d6574686f6420666f756e643a206e6f7065");
}

// The first end frame removes the request and sends fin; the second finds nothing open. Ending
// does not use up the handler's one final answer, which is why the stored Reply can still send its
// own fin.
TEST_F(ServerFixture, EndFrameFinishesAnOpenStreamOnce) {
  handle(M({{"op", T("s")}, {"id", U(5)}}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(server.endpoint_size("s"), 1u);

  handle(M({{"end", U(5)}}));
  handle(M({{"end", U(5)}}));
  EXPECT_EQ(out.wire_frames(), wires({M({{"fin", U(5)}})}));
  EXPECT_EQ(server.open_requests(session), 0u);
  EXPECT_EQ(server.endpoint_size("s"), 0u);
  EXPECT_FALSE(replies[0].is_open());

  // Emits no longer reach it; the handler's own sig still goes out, and its
  // final fin is the second one the requester sees.
  out.clear();
  server.emit("s", T("event"));
  EXPECT_TRUE(out.frames().empty());
  replies[0].sig(T("late"));
  std::move(replies[0]).fin();
  EXPECT_EQ(out.wire_frames(), wires({rpc_response_frame("sig", 5, T("late")), M({{"fin", U(5)}})}));
}

// An end frame is matched by session and id together. Request 5 belongs to `other`, so the same id
// sent from the fixture's session misses it and it stays open.
TEST_F(ServerFixture, EndFrameForRequestsThatAreNotOpenSendsNothing) {
  uint64_t other = server.open_session();
  handle(M({{"op", T("s")}, {"id", U(5)}}), other);
  handle(M({{"end", U(5)}}));         // another session's request
  handle(M({{"end", U(6)}}));         // never opened
  handle(M({{"end", U(5)}}), 999);    // no such session
  EXPECT_TRUE(out.frames().empty());
  EXPECT_EQ(server.open_requests(other), 1u);
}

// The second call takes over id 4, yet the list kept for "s" still counts it. `emit` therefore has
// to check which method the open request belongs to now, or the caller of "x" would get an event
// of "s".
TEST_F(ServerFixture, EmitSkipsAnIdThatARequestOfAnotherMethodTookOver) {
  handle(M({{"op", T("s")}, {"id", U(4)}}));
  handle(M({{"op", T("x")}, {"id", U(4)}}));  // the same id, left open
  server.emit("s", A({T("document.changed")}));
  EXPECT_TRUE(out.frames().empty());
}

TEST_F(ServerFixture, EmitReachesEveryOpenRequestOfTheMethod) {
  RecordingSink second;
  uint64_t other = server.open_session();
  handle(M({{"op", T("s")}, {"id", U(1)}}));
  handle(M({{"op", T("s")}, {"id", U(2)}}));
  server.handle(M({{"op", T("s")}, {"id", U(1)}}), second.sink(), nullptr, other);
  handle(M({{"op", T("x")}, {"id", U(3)}}));  // another method: not reached

  server.emit("nobody", T("ignored"));
  server.emit("s", A({T("document.changed")}));
  auto first = out.wire_frames();
  std::sort(first.begin(), first.end());
  auto expected = wires({rpc_response_frame("sig", 1, A({T("document.changed")})),
                         rpc_response_frame("sig", 2, A({T("document.changed")}))});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second.wire_frames(), wires({rpc_response_frame("sig", 1, A({T("document.changed")}))}));
}

TEST_F(ServerFixture, ReplyStreamSendsItemsThenFin) {
  struct Case {
    const char* name;
    int items;
    std::vector<CborValue> expected;
  };
  std::vector<Case> cases = {
      {"three items", 3,
       {rpc_response_frame("sig", 9, U(0)), rpc_response_frame("sig", 9, U(1)), rpc_response_frame("sig", 9, U(2)),
        M({{"fin", U(9)}})}},
      {"empty source", 0, {M({{"fin", U(9)}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.clear();
    replies.clear();
    handle(M({{"op", T("s")}, {"id", U(9)}}));
    ASSERT_EQ(replies.size(), 1u);
    // The source is pulled until it returns nullopt, then fin is sent. For three items it is
    // called four times, giving 0, 1, 2 and nullopt; an empty source is called once.
    int next = 0;
    std::move(replies[0]).stream([&]() -> std::optional<CborValue> {
      if (next == c.items) return std::nullopt;
      return U(static_cast<uint64_t>(next++));
    });
    EXPECT_EQ(out.wire_frames(), wires(c.expected));
    EXPECT_EQ(server.open_requests(session), 0u);
  }
}

// The source never ends, so only the end frame can stop the loop. The requester's sink calls
// `server.handle` from inside the send of item 0, and `stream` must notice the closed request
// before pulling item 1. Holding a lock that `handle` needs during the send would deadlock.
TEST_F(ServerFixture, ReplyStreamStopsWhenTheRequesterEnds) {
  // The requester sends {end: 4} as soon as it sees the first item.
  std::vector<CborValue> seen;
  ReplySink requester = make_reply_sink([&](const CborValue& frame) {
    seen.push_back(frame);
    if (frame.get("sig") != nullptr) server.handle(M({{"end", U(4)}}), out.sink(), nullptr, session);
    return base::Status();
  });
  server.handle(M({{"op", T("s")}, {"id", U(4)}}), requester, nullptr, session);
  uint64_t produced = 0;
  std::move(replies[0]).stream([&]() -> std::optional<CborValue> { return U(produced++); });
  EXPECT_EQ(produced, 1u);
  // Two fins go out: the stream's own to the requester's sink, and the answer to the end frame to
  // the sink passed with that frame.
  EXPECT_EQ(wires(seen), wires({rpc_response_frame("sig", 4, U(0)), M({{"fin", U(4)}})}));
  EXPECT_EQ(out.wire_frames(), wires({M({{"fin", U(4)}})}));
}

// With a hook, `stream` hands over the Reply and the source and leaves the sending to the hook.
// This source is endless, so pulling it to the end would never return.
TEST_F(ServerFixture, ReplyStreamWithAHookSendsNothingItself) {
  int hook_calls = 0;
  auto hook = std::make_shared<const StreamHookFn>([&](Reply reply, ItemSource items) {
    ++hook_calls;
    EXPECT_EQ(reply.id(), 6u);
    EXPECT_EQ(items(), std::optional<CborValue>(T("a")));
  });
  server.handle(M({{"op", T("s")}, {"id", U(6)}}), out.sink(), hook, session);
  std::move(replies[0]).stream([] { return std::optional<CborValue>(T("a")); });
  EXPECT_EQ(hook_calls, 1);
  EXPECT_TRUE(out.frames().empty());
}

// Copies of a Reply share one answered state: after the 404 the ack through `copy` is dropped, and
// the later end frame finds no open request.
TEST_F(ServerFixture, FinalAnswersAreSentOnceAndEndTheRequest) {
  handle(M({{"op", T("s")}, {"id", U(2)}}));
  Reply copy = replies[0];
  std::move(replies[0]).error(404, "Workspace not found");
  std::move(copy).ack(T("too late"));
  EXPECT_FALSE(copy.is_open());
  handle(M({{"end", U(2)}}));
  EXPECT_EQ(out.wire_frames(), wires({M({{"err", U(2)}, {"data", M({{"code", I(404)}, {"msg", T("Workspace not found")}})}})}));
  EXPECT_EQ(server.endpoint_size("s"), 0u);
}

TEST_F(ServerFixture, AckAlwaysCarriesDataAndFinNever) {
  handle(M({{"op", T("s")}, {"id", U(1)}}));
  handle(M({{"op", T("s")}, {"id", U(2)}}));
  std::move(replies[0]).ack(CborValue::null());
  std::move(replies[1]).fin();
  EXPECT_EQ(out.wire_frames(), (std::vector<std::string>{"a26361636b016464617461f6", "a16366696e02"}));
}

TEST_F(ServerFixture, RacingAckAndErrSendOneFrame) {
  for (uint64_t id = 1; id <= 200; ++id) {
    handle(M({{"op", T("s")}, {"id", U(id)}}));
    Reply a = replies.back();
    Reply b = replies.back();
    // Both threads spin on `go` so that they answer at nearly the same moment. Either may win; the
    // loser sends nothing, so 200 rounds give 200 frames.
    std::atomic<bool> go{false};
    std::thread t1([&] {
      while (!go) {}
      std::move(a).ack(T("ok"));
    });
    std::thread t2([&] {
      while (!go) {}
      std::move(b).error(500, "failed");
    });
    go = true;
    t1.join();
    t2.join();
  }
  EXPECT_EQ(out.frames().size(), 200u);
  EXPECT_EQ(server.open_requests(session), 0u);
}

TEST_F(ServerFixture, SigAfterEndIsStillSent) {
  handle(M({{"op", T("s")}, {"id", U(3)}}));
  handle(M({{"end", U(3)}}));
  out.clear();
  EXPECT_FALSE(replies[0].is_open());
  replies[0].sig(T("x"));
  EXPECT_EQ(out.wire_frames(), wires({rpc_response_frame("sig", 3, T("x"))}));
}

// Closing a session removes its requests without sending fin. Afterwards a valid call is dropped
// silently, but the op and the method name are checked before the session, so bad frames still get
// their 400 or 300.
TEST_F(ServerFixture, ClosedSessionsDropCallsButStillAnswerBadFrames) {
  handle(M({{"op", T("s")}, {"id", U(1)}}));
  handle(M({{"op", T("s")}, {"id", U(2)}}));
  server.close_session(session);
  EXPECT_EQ(server.endpoint_size("s"), 0u);
  EXPECT_FALSE(replies[0].is_open());
  EXPECT_TRUE(out.frames().empty());

  calls.clear();
  handle(M({{"op", T("x")}, {"id", U(3)}}));
  EXPECT_TRUE(calls.empty());
  handle(M({{"op", T("nope")}, {"id", U(4)}}));
  handle(M({{"id", U(5)}}));
  EXPECT_EQ(out.wire_frames(),
            wires({rpc_error_frame(4, 300, "No method found: nope"), rpc_error_frame(5, 400, "Invalid message format")}));
  server.close_session(session);  // twice: nothing happens
}

// Registering from inside a running handler means the server must not hold a lock that
// `register_method` needs during the call, and must keep the old handler alive until it returns.
TEST_F(ServerFixture, ReRegisteringReplacesTheHandlerForLaterCalls) {
  std::vector<std::string> seen;
  server.register_method("r", [&](MethodCall, Reply reply) {
    seen.push_back("old");
    // Re-registering while running keeps this call on the old handler.
    server.register_method("r", [&](MethodCall, Reply r) {
      seen.push_back("new");
      std::move(r).ack(CborValue());
    });
    std::move(reply).ack(CborValue());
  });
  handle(M({{"op", T("r")}, {"id", U(1)}}));
  handle(M({{"op", T("r")}, {"id", U(2)}}));
  EXPECT_EQ(seen, (std::vector<std::string>{"old", "new"}));
}

// Within a session the id is the key, so the second call overwrites the first and the count stays
// 1. `endpoint_size` can therefore exceed the number of requests `emit` reaches.
TEST_F(ServerFixture, ReusedOpenIdReplacesTheRegistration) {
  handle(M({{"op", T("s")}, {"id", U(1)}}));
  handle(M({{"op", T("x")}, {"id", U(1)}}));
  EXPECT_EQ(server.open_requests(session), 1u);
  EXPECT_EQ(server.endpoint_size("x"), 1u);
  EXPECT_EQ(server.endpoint_size("s"), 1u);  // left behind, as documented
}

TEST(RpcServer, SessionsCountFromOne) {
  RpcServer server;
  EXPECT_EQ(server.open_session(), 1u);
  EXPECT_EQ(server.open_session(), 2u);
}

TEST(RpcServer, MethodNamesKeepTheirFirstRegistrationPlace) {
  RpcServer server;
  auto nop = [](MethodCall, Reply) {};
  for (const char* name : {"b", "a", "c", "a"}) server.register_method(name, nop);
  EXPECT_EQ(server.method_names(), (std::vector<std::string>{"b", "a", "c"}));
}

}  // namespace
}  // namespace sdk
