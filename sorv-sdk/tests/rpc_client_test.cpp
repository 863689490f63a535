/*
 * Drives RpcClient without a socket: a writer made by make_frame_writer() catches what the client
 * sends, and the tests hand replies to dispatch_reply() themselves. Request and reply meet by id,
 * counted up from 1, and pending_count() tells how many are still open. That count has to fall
 * back to 0 however a request ends, be it an answer, an error, a timeout, a failed write or a
 * caller that gives up. One-shot calls, streams and submitted requests are taken through such
 * endings, and the texts of ClientError are compared word for word.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sorv-sdk/rpc.hpp"
#include "sorv-sdk/rpc_frame.hpp"
#include "sorv-testing/frames.hpp"
#include "sorv-testing/capture_stderr.hpp"

namespace sdk {
namespace {

using namespace sorv_test;

// A client whose writer records every frame and can answer a request at
// once through `respond` (the reply is dispatched before the caller waits,
// which the reply channel allows), so most cases need no second thread.
class ClientFixture : public ::testing::Test {
 protected:
  ClientFixture()
      : client(make_frame_writer([this](const CborValue& frame) -> ClientStatus {
          // Copied under the lock and called after it is released. The answer goes back into the
          // client on this same thread, and a frame written from there would lock `m` a second
          // time, which std::mutex does not allow.
          std::function<void(uint64_t)> answer;
          {
            std::lock_guard lk(m);
            written.push_back(frame);
            // The frame is recorded before the write fails, so a test can still see what was
            // tried.
            if (fail_writes) return ClientError::io("Broken pipe (os error 32)");
            answer = respond;
          }
          // An `end` frame has no id and so gets no answer.
          auto id = rpc_request_id(frame.get("id"));
          if (answer && id) answer(*id);
          return {};
        })) {}

  // Makes the deadline fall `left` from now instead of 15 seconds.
  void shorten_deadline(std::chrono::milliseconds left) {
    // The client adds kRequestTimeout to the clock it is given: now - 15 s + 30 ms + 15 s falls 30
    // ms from now.
    client.set_clock_for_testing(
        [left] { return std::chrono::steady_clock::now() - kRequestTimeout + left; });
  }

  std::vector<CborValue> frames() {
    std::lock_guard lk(m);
    return written;
  }

  std::mutex m;
  std::vector<CborValue> written;
  std::function<void(uint64_t)> respond;
  bool fail_writes = false;
  // Last, because its writer uses the members above: they are built before the client and
  // destroyed after it.
  RpcClient client;
};

std::string outcome(const ClientResult<CborValue>& r) {
  return r.ok() ? "value " + r.value().debug() : "error " + r.error().display();
}

TEST_F(ClientFixture, RequestIdsRunFromOne) {
  // The data echoes the id, so the returned value shows which id the call had.
  respond = [this](uint64_t id) { client.dispatch_reply(M({{"ack", U(id)}, {"data", U(id)}})); };
  EXPECT_EQ(outcome(client.one_shot("a", A({}))), "value Integer(1)");
  EXPECT_EQ(outcome(client.one_shot("b", A({T("x")}))), "value Integer(2)");
  EXPECT_EQ(wires(frames()), wires({M({{"op", T("a")}, {"args", A({})}, {"id", U(1)}}),
                                    M({{"op", T("b")}, {"args", A({T("x")})}, {"id", U(2)}})}));
  EXPECT_EQ(client.pending_count(), 0u);
}

TEST_F(ClientFixture, OneShotOutcomeTable) {
  struct Case {
    const char* name;
    std::function<CborValue(uint64_t id)> reply;
    std::string expected;
  };
  // An err without usable data falls back to code 0 and `(no message)`, yet an empty msg is kept
  // as it is. A reply key whose id is no number counts as missing, which lets the err beside it
  // through. A sig has no place on a one-shot and is an error; a fin closes the call without an
  // answer, which reads as a lost connection.
  std::vector<Case> cases = {
      {"ack without data", [](uint64_t id) { return M({{"ack", U(id)}}); }, "value Null"},
      {"ack with data", [](uint64_t id) { return M({{"ack", U(id)}, {"data", T("d")}}); }, "value Text(\"d\")"},
      {"err without data", [](uint64_t id) { return M({{"err", U(id)}}); }, "error rpc error 0: (no message)"},
      {"err with empty msg",
       [](uint64_t id) { return M({{"err", U(id)}, {"data", M({{"code", I(404)}, {"msg", T("")}})}}); },
       "error rpc error 404: "},
      {"err with data not a map", [](uint64_t id) { return M({{"err", U(id)}, {"data", T("x")}}); },
       "error rpc error 0: (no message)"},
      {"ack and err: ack wins", [](uint64_t id) { return M({{"ack", U(id)}, {"err", U(id)}}); }, "value Null"},
      {"ack with a text id counts as absent", [](uint64_t id) { return M({{"ack", T("5")}, {"err", U(id)}}); },
       "error rpc error 0: (no message)"},
      {"sig on a one-shot", [](uint64_t id) { return M({{"sig", U(id)}, {"data", U(1)}}); },
       "error decode: unexpected sig frame on one-shot request"},
      {"fin on a one-shot", [](uint64_t id) { return M({{"fin", U(id)}}); }, "error disconnected from sorv-core"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    respond = [&](uint64_t id) { client.dispatch_reply(c.reply(id)); };
    EXPECT_EQ(outcome(client.one_shot("m", A({}))), c.expected);
    EXPECT_EQ(client.pending_count(), 0u);
  }
}

TEST_F(ClientFixture, RepliesThatMatchNothingAreDroppedAndTheCallTimesOut) {
  shorten_deadline(std::chrono::milliseconds(30));
  // In turn a negative id, a text id, an id nobody waits for, a frame that is no map and a map
  // without a reply key. Ids go on counting, so the third call has id 3 and its stray says 103.
  std::vector<std::function<CborValue(uint64_t)>> strays = {
      [](uint64_t) { return M({{"ack", I(-1)}}); },
      [](uint64_t) { return M({{"ack", T("1")}}); },
      [](uint64_t id) { return M({{"ack", U(id + 100)}}); },
      [](uint64_t id) { return A({U(id)}); },
      [](uint64_t id) { return M({{"id", U(id)}}); },
  };
  for (size_t i = 0; i < strays.size(); ++i) {
    SCOPED_TRACE(i);
    respond = [&](uint64_t id) { client.dispatch_reply(strays[i](id)); };
    EXPECT_EQ(outcome(client.one_shot("m", A({}))), "error request timed out after 15s");
  }
}

TEST_F(ClientFixture, LateAnswerAfterTheDeadlineIsDropped) {
  shorten_deadline(std::chrono::milliseconds(10));
  auto r = client.one_shot("m", A({}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ClientError::Kind::Timeout);
  EXPECT_EQ(client.pending_count(), 0u);
  client.dispatch_reply(M({{"ack", U(1)}, {"data", U(5)}}));  // nothing to reach, nothing breaks
  EXPECT_EQ(client.pending_count(), 0u);
}

TEST_F(ClientFixture, OneShotsOnTheirWayTogetherEachTakeTheirOwnAnswer) {
  std::vector<PendingAnswer> calls;
  for (int i = 0; i < 3; ++i) {
    // Writes the request and returns at once; the waiting is left to the PendingAnswer.
    auto sent = client.send_one_shot("m", A({U(static_cast<uint64_t>(i))}));
    ASSERT_TRUE(sent.ok());
    calls.push_back(std::move(sent).value());
  }
  EXPECT_EQ(frames().size(), 3u);  // all written before any answer
  // Answered in reverse, 2 before 1, so taking answers in order of arrival would mix them up.
  client.dispatch_reply(M({{"ack", U(2)}, {"data", T("second")}}));
  client.dispatch_reply(M({{"err", U(1)}, {"data", M({{"code", I(500)}, {"msg", T("no")}})}}));
  EXPECT_EQ(outcome(std::move(calls[0]).wait()), "error rpc error 500: no");
  EXPECT_EQ(outcome(std::move(calls[1]).wait()), "value Text(\"second\")");
  // One given up before its answer: forgotten, and its answer reaches nothing.
  calls.pop_back();
  // Dropping the third PendingAnswer withdrew its request; the two before it were already
  // answered.
  EXPECT_EQ(client.pending_count(), 0u);
  client.dispatch_reply(M({{"ack", U(3)}}));
  EXPECT_EQ(client.pending_count(), 0u);

  shorten_deadline(std::chrono::milliseconds(10));
  auto late = client.send_one_shot("m", A({}));
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(outcome(std::move(late).value().wait()), "error request timed out after 15s");
  EXPECT_EQ(client.pending_count(), 0u);

  fail_writes = true;
  auto refused = client.send_one_shot("m", A({}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "io: Broken pipe (os error 32)");
  EXPECT_EQ(client.pending_count(), 0u);
}

TEST_F(ClientFixture, WriteErrorIsReturnedAndNothingStaysPending) {
  fail_writes = true;
  EXPECT_EQ(outcome(client.one_shot("m", A({}))), "error io: Broken pipe (os error 32)");
  auto s = client.stream("signals", A({}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display(), "io: Broken pipe (os error 32)");
  EXPECT_EQ(client.pending_count(), 0u);
}

TEST_F(ClientFixture, StreamYieldsSigsUntilFinAndEndsWhenDropped) {
  auto s = client.stream("signals", A({}));
  ASSERT_TRUE(s.ok());
  const uint64_t id = s->id();
  client.dispatch_reply(M({{"sig", U(id)}, {"data", A({T("ok")})}}));
  // A sig without data still counts as an item and reads as null.
  client.dispatch_reply(M({{"sig", U(id)}}));
  EXPECT_EQ(s->next(), std::optional<CborValue>(A({T("ok")})));
  EXPECT_EQ(s->next(), std::optional<CborValue>(CborValue::null()));
  EXPECT_EQ(client.pending_count(), 1u);
  EXPECT_EQ(s->next_timeout(std::chrono::milliseconds(5)).status, RpcStream::Next::Status::TimedOut);
  // A wait whose end the clock cannot hold waits without limit.
  client.dispatch_reply(M({{"sig", U(id)}, {"data", U(3)}}));
  // Now plus the longest duration would overflow the clock. The item is queued beforehand, so the
  // unlimited wait returns at once.
  auto unbounded = s->next_timeout(std::chrono::steady_clock::duration::max());
  ASSERT_EQ(unbounded.status, RpcStream::Next::Status::Item);
  EXPECT_EQ(unbounded.item->kind, ReplyItem::Kind::Sig);
  EXPECT_EQ(unbounded.item->data, U(3));
  client.dispatch_reply(M({{"fin", U(id)}}));
  EXPECT_EQ(s->next(), std::nullopt);
  EXPECT_EQ(client.pending_count(), 0u);

  {
    // Moved into a block of its own so that the stream is destroyed at its end. That sends one
    // `end`, although fin has already closed the stream.
    auto dropped = std::move(s.value());
    (void)dropped;
  }
  auto all = frames();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(wire(all[1]), wire(M({{"end", U(id)}})));
}

TEST_F(ClientFixture, DroppingAStreamSendsEndEvenWhenTheLinkIsDown) {
  auto s = client.stream("signals", A({}));
  ASSERT_TRUE(s.ok());
  const uint64_t id = s->id();
  fail_writes = true;
  { auto dropped = std::move(s.value()); }
  // The frame was refused by the writer but recorded first, so the attempt shows.
  EXPECT_EQ(wire(frames().back()), wire(M({{"end", U(id)}})));
  EXPECT_EQ(client.pending_count(), 0u);
}

TEST_F(ClientFixture, StreamErrorLogsTheSubscriptionLine) {
  auto s = client.stream("signals", A({}));
  ASSERT_TRUE(s.ok());
  const uint64_t id = s->id();
  client.dispatch_reply(M({{"err", U(id)}, {"data", M({{"code", I(500)}, {"msg", T("read failed")}})}}));
  // Starts after the err was dispatched: the line is written by next(), when the stream's owner
  // reads the error.
  sorv_test::CaptureStderr capture;
  EXPECT_EQ(s->next(), std::nullopt);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"[rpc] subscription id=" + std::to_string(id) +
                                                      " ended with error: rpc error 500: read failed"});
}

TEST_F(ClientFixture, FailAndDropPendingEndEveryOpenCall) {
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"fail_pending", [this] { client.fail_pending(); }, "error rpc error 311: No connection."},
      {"drop_pending", [this] { client.drop_pending(); }, "error disconnected from sorv-core"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One place for each thread, read only after join(), so no lock is needed. `i` is captured by
    // value because the loop changes it.
    std::vector<std::string> results(3);
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
      callers.emplace_back([&, i] { results[i] = outcome(client.one_shot("m", A({}))); });
    }
    while (client.pending_count() < 3) std::this_thread::yield();
    // Opened once all three calls are pending, so that act() meets four open requests.
    auto stream = client.stream("signals", A({}));
    ASSERT_TRUE(stream.ok());
    c.act();
    for (auto& t : callers) t.join();
    EXPECT_EQ(results, std::vector<std::string>(3, c.expected));
    EXPECT_EQ(client.pending_count(), 0u);
    sorv_test::CaptureStderr quiet;
    EXPECT_EQ(stream->next(), std::nullopt);
  }
}

TEST_F(ClientFixture, ASubmittedRequestIsAnsweredIntoItsChannelThenNotified) {
  // The notice comes after the answer is in the channel, whatever ends the
  // request; the writing thread never waits.
  struct Case {
    const char* name;
    std::function<void(uint64_t id)> end;
    std::optional<ReplyItem::Kind> kind;  // none: the channel closes empty
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ack", [this](uint64_t id) { client.dispatch_reply(M({{"ack", U(id)}})); }, ReplyItem::Kind::Ack, ""},
      {"err", [this](uint64_t id) { client.dispatch_reply(M({{"err", U(id)}, {"data", M({{"code", I(507)}, {"msg", T("full")}})}})); },
       ReplyItem::Kind::Failed, "rpc error 507: full"},
      {"fin", [this](uint64_t id) { client.dispatch_reply(M({{"fin", U(id)}})); }, std::nullopt, ""},
      {"fail_pending", [this](uint64_t) { client.fail_pending(); }, ReplyItem::Kind::Failed, "rpc error 311: No connection."},
      {"drop_pending", [this](uint64_t) { client.drop_pending(); }, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int notices = 0;
    std::optional<base::TryRecv<ReplyItem>> seen;
    // Filled only after submit() has returned, while the notice reads through it. This works
    // because `respond` is unset here and no answer can come during submit().
    std::optional<RpcClient::Submitted> sub;
    auto r = client.submit("peer.send", A({}), [&] {
      ++notices;
      // Taken without waiting: `ok` or `closed` at this moment proves that the answer, or the
      // closing, came before the notice.
      seen = sub->answer.try_recv();
    });
    ASSERT_TRUE(r.ok());
    sub = std::move(r).value();
    EXPECT_EQ(client.pending_count(), 1u);
    c.end(sub->id);
    ASSERT_EQ(notices, 1);
    EXPECT_EQ(client.pending_count(), 0u);
    if (c.kind) {
      ASSERT_EQ(seen->status, base::RecvStatus::ok);
      EXPECT_EQ(seen->value->kind, *c.kind);
      if (!c.error.empty()) {
        EXPECT_EQ(seen->value->error->display(), c.error);
      }
    } else {
      EXPECT_EQ(seen->status, base::RecvStatus::closed);
    }
  }
  // Forgotten, a request is answered into nothing and notifies no one.
  int notices = 0;
  auto r = client.submit("peer.send", A({}), [&] { ++notices; });
  ASSERT_TRUE(r.ok());
  client.forget(r->id);
  // Still a well-formed answer to a known id, but forget() has removed the entry and the notice
  // with it.
  client.dispatch_reply(M({{"ack", U(r->id)}}));
  EXPECT_EQ(notices, 0);
  EXPECT_EQ(client.pending_count(), 0u);
  // A write that fails leaves nothing pending.
  fail_writes = true;
  EXPECT_FALSE(client.submit("peer.send", A({}), [&] { ++notices; }).ok());
  EXPECT_EQ(client.pending_count(), 0u);
  EXPECT_EQ(notices, 0);
}

TEST(ClientErrorText, DisplayTable) {
  struct Case {
    ClientError error;
    std::string text;
  };
  // A duration is written in the largest unit that gives at least 1: 1500 ms is 1.5s, 250 ms stays
  // 250ms. The version has two hex digits even when small, so 10 is 0x0a. The escaped bytes are
  // UTF-8: C2 B5 is the micro sign and E2 80 A6 the ellipsis after a fingerprint.
  std::vector<Case> cases = {
      {ClientError::io("failed to fill whole buffer"), "io: failed to fill whole buffer"},
      {ClientError::cbor_encode("x"), "cbor encode: x"},
      {ClientError::cbor_decode("x"), "cbor decode: x"},
      {ClientError::frame_version(0x23), "unexpected frame version 0x23"},
      {ClientError::frame_version(0x0a), "unexpected frame version 0x0a"},
      {ClientError::frame_too_large(4194305), "frame too large (4194305 bytes)"},
      {ClientError::rpc(-3, "m"), "rpc error -3: m"},
      {ClientError::no_data(), "rpc returned no data"},
      {ClientError::decode("x"), "decode: x"},
      {ClientError::timeout(std::chrono::seconds(15)), "request timed out after 15s"},
      {ClientError::timeout(std::chrono::milliseconds(1500)), "request timed out after 1.5s"},
      {ClientError::timeout(std::chrono::milliseconds(250)), "request timed out after 250ms"},
      {ClientError::timeout(std::chrono::microseconds(12)), "request timed out after 12\xC2\xB5s"},
      {ClientError::disconnected(), "disconnected from sorv-core"},
      {ClientError::handshake("x"), "handshake with sorv-core failed: x"},
      {ClientError::refused("denied"), "sorv-core refused this app: denied"},
      {ClientError::host_key_changed("01020304", "0a0b0c0d"),
       "sorv-core's host key changed (pinned 01020304\xE2\x80\xA6, now 0a0b0c0d\xE2\x80\xA6); if Sorv was reset or "
       "replaced on purpose, forget the pinned core and reconnect"},
      {ClientError::app_credential("x"), "app credential: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
  EXPECT_EQ(ClientError::rpc(503, "no kernel").to_error().code, 503);
}

TEST(RpcCallBlocking, RunsTheCallOnTheBlockingPool) {
  base::Runtime runtime;
  // The writer needs the client that is still being built, so it goes through this pointer; it is
  // set before the first call can write.
  RpcClient* self = nullptr;
  RpcClient client(make_frame_writer([&](const CborValue& frame) -> ClientStatus {
    // The reply is dispatched while the request is still being written, so it waits in the channel
    // when the pool's thread comes to read it.
    self->dispatch_reply(M({{"ack", U(*rpc_request_id(frame.get("id")))}, {"data", T("done")}}));
    return {};
  }));
  self = &client;
  auto result = rpc_call_blocking(runtime, client, "m", A({})).get();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), T("done"));
}

}  // namespace
}  // namespace sdk
