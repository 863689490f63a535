// The download queue as the page drives it (transfer.add, transfer.list,
// transfer.retry, transfer.cancel, peers.online) and as the worker runs it
// against scripted peers, one turn at a time on the test's thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "page_server.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/deadlines.hpp"
#include "transfer/methods.hpp"
#include "transfer_support.hpp"

namespace transfer {
namespace transfer_queue_test {
namespace {

using namespace std::chrono_literals;
using namespace transfer::testing;
using backend::testing::PageServer;
using sorv_test::A;
using sorv_test::B;
using sorv_test::I;
using sorv_test::M;
using sorv_test::T;
using sorv_test::U;

// Thirty-two equal bytes as 64 lower-case hex digits: hex_of(0xAB) is "ab" written 32 times.
// Different fills give different hashes without any content behind them.
std::string hex_of(uint8_t fill) { return base::to_hex(Bytes(32, fill)); }

// The tests take the worker's turns themselves through work_once, so every state between two turns
// can be looked at. SetUp ties the page methods to the service of that moment; a test that
// replaces `service` needs a server of its own or must drive the service directly.
struct QueueTest : ::testing::Test {
  BlobFolder folder;
  Signals signals;
  FakeWaits waits;
  // Reads signals.bus and folder.blobs while it is built, so both must stay declared above it:
  // members are initialised in declaration order.
  std::shared_ptr<TransferService> service = std::make_shared<TransferService>(signals.bus, folder.blobs);
  PageServer page;
  sorv_test::CaptureStderr log;

  void SetUp() override {
    // The function returned by next() holds a pointer to `waits`, which therefore has to outlive
    // the service's use of it; being declared earlier, it is destroyed later.
    service->set_next_item(waits.next());
    register_methods(page.server(), MethodDeps{nullptr, service},
                     {"transfer.add", "peers.online", "transfer.list", "transfer.retry", "transfer.cancel"});
  }
  // A failed call is recorded as a test failure and null is returned, so the optional is not read
  // while empty.
  CborValue listed() {
    auto a = page.call("transfer.list", A());
    EXPECT_TRUE(a.ok()) << a.describe();
    return a.value.value_or(CborValue::null());
  }
  // Null when the hash is not listed. The result points into the list given, so with a temporary
  // `listed()` it may be used within that one expression only.
  const CborValue* entry(const CborValue& list, const std::string& hash) { return list.get(hash); }
  // "none" stands for a hash the service has no entry for, which sets a cancelled download apart
  // from one in any real state.
  std::string status_of(const std::string& hash) {
    auto s = service->status_snapshot();
    return s.count(hash) ? std::string(state_text(s.at(hash).status)) : "none";
  }
  // Runs the queue until work_once finds nothing to take, and counts the turns that did. A test
  // whose turn puts its own hash back must call work_once itself, or this loop could go on.
  size_t turns() {
    size_t n = 0;
    while (service->work_once()) ++n;
    return n;
  }
  // Compares whole lines, so the expected text must be complete, prefix included. Lines from
  // earlier steps of the same test count too.
  bool logged(const std::string& line) {
    auto lines = log.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST_F(QueueTest, AddReadsItsArguments) {
  struct Case {
    std::string name;
    std::optional<CborValue> args;
    // 0 means the call must be accepted and answer true.
    int64_t code;
    std::string message;
    // The number of entries is compared as well, so an empty list says that nothing at all may
    // have been queued.
    std::vector<std::pair<std::string, int64_t>> queued;  // hash, priority
  };
  // The list with a number starts with a valid hash and still queues nothing: the entries are
  // checked before the first is added. UINT64_MAX has all 64 bits set, which read as a signed
  // number is -1.
  const std::vector<Case> cases = {
      {"no array", T("x"), 400, "args must be array", {}},
      {"empty", A(), 400, "expected [hash|hashes, priority?]", {}},
      {"a number first", A({I(5)}), 400, "expected [hash|hashes, priority?]", {}},
      {"a list with a number", A({A({B(32, 1), I(5)})}), 400, "hash entries must be bytes|hex", {}},
      {"an empty list", A({A()}), 0, "", {}},
      {"bytes as lower-case hex, a text as it is", A({A({B(32, 0xAB), T("CD")}), I(-3)}), 0, "",
       {{hex_of(0xAB), -3}, {"CD", -3}}},
      {"a priority that is no integer", A({T("ee"), T("high")}), 0, "", {{"ee", 0}}},
      {"the low 64 bits of a big priority", A({T("ff"), U(UINT64_MAX)}), 0, "", {{"ff", -1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own service and server, since hashes queued by an earlier case would add
    // to the snapshot's size.
    service = std::make_shared<TransferService>(signals.bus, folder.blobs);
    PageServer fresh;
    register_methods(fresh.server(), MethodDeps{nullptr, service}, {"transfer.add"});
    auto a = fresh.call("transfer.add", c.args);
    if (c.code) {
      EXPECT_EQ(a.code, c.code);
      EXPECT_EQ(a.message, c.message);
    } else {
      ASSERT_TRUE(a.ok()) << a.describe();
      EXPECT_EQ(*a.value, CborValue::boolean(true));
    }
    // Checked for refused calls too: a 400 must leave the queue empty.
    auto s = service->status_snapshot();
    ASSERT_EQ(s.size(), c.queued.size());
    for (const auto& [hash, priority] : c.queued) {
      // Stops the test before `at` would throw for a missing hash.
      ASSERT_TRUE(s.count(hash)) << hash;
      EXPECT_EQ(s.at(hash).priority, priority);
      EXPECT_EQ(s.at(hash).status, DownloadState::Queued);
    }
  }
}

TEST_F(QueueTest, ListAndTheStatesAddLeavesOrResets) {
  EXPECT_EQ(listed(), CborValue::map());

  // A held hash is completed at once and never queued.
  auto held = folder.blobs->ingest_bytes(content_of(10), "h.bin", "");
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(page.call("transfer.add", A({T(held->hash)})).ok());
  // Nothing was transferred, so bytesTransferred stays 0 and totalBytes null although the file has
  // 10 bytes; only the status and the progress of 1.0 show that it is there.
  EXPECT_EQ(sorv_test::wire(*entry(listed(), held->hash)),
            sorv_test::wire(M({{"hash", T(held->hash)},
                              {"status", T("completed")},
                              {"progress", CborValue::floating(1.0)},
                              {"priority", I(0)},
                              {"retryCount", U(0)},
                              {"bytesTransferred", U(0)},
                              {"totalBytes", CborValue::null()}})));
  // No turn found work, which shows that the held hash did not enter the queue.
  EXPECT_EQ(turns(), 0u);

  // A queued hash added again keeps its first priority.
  const std::string h = hex_of(1);
  ASSERT_TRUE(page.call("transfer.add", A({T(h), I(7)})).ok());
  // Accepted like the first call, but the 9 is dropped and the 7 stays.
  ASSERT_TRUE(page.call("transfer.add", A({T(h), I(9)})).ok());
  EXPECT_EQ(*entry(listed(), h)->get("priority"), I(7));
  EXPECT_EQ(*entry(listed(), h)->get("status"), T("queued"));

  // No peer: nopeer; added again: queued afresh.
  EXPECT_EQ(turns(), 1u);
  // No peer has been reported online, so the turn ends without asking anyone.
  EXPECT_EQ(status_of(h), "nopeer");
  EXPECT_EQ(service->status_snapshot().at(h).error_reason, std::optional<std::string>("waiting for a peer to come online"));
  // Unlike the second add of a queued hash, this one starts over: priority 2 replaces the 7, and
  // the reason is cleared.
  ASSERT_TRUE(page.call("transfer.add", A({T(h), I(2)})).ok());
  const auto again = service->status_snapshot().at(h);
  EXPECT_EQ(again.status, DownloadState::Queued);
  EXPECT_EQ(again.retry_count, 0u);
  EXPECT_EQ(again.priority, 2);
  EXPECT_FALSE(again.error_reason.has_value());
  // Queued once only: one turn, then nothing.
  EXPECT_EQ(turns(), 1u);
}

TEST_F(QueueTest, NoPeerWaitsUntilOneComesOnline) {
  const std::string h = hex_of(2);
  service->enqueue(h, 0);
  EXPECT_EQ(turns(), 1u);
  // The signal carries fewer fields than a list entry: it has the reason, but neither priority nor
  // totalBytes.
  auto nopeer = signals.of("download.nopeer");
  ASSERT_EQ(nopeer.size(), 1u);
  EXPECT_EQ(sorv_test::wire(nopeer[0]), sorv_test::wire(M({{"hash", T(h)},
                                                         {"status", T("nopeer")},
                                                         {"progress", CborValue::floating(0.0)},
                                                         {"retryCount", U(0)},
                                                         {"bytesTransferred", U(0)},
                                                         {"errorReason", T("waiting for a peer to come online")}})));
  EXPECT_TRUE(logged("[transfer] no peers for " + h + "; waiting for a peer"));

  // Two online reports of one key: one entry, the generation moved twice,
  // the waiting hash re-queued each time it waited.
  ScriptedPeer peer(1, [](uint64_t id, const CborValue&) { return std::vector{err(id, 404, "file not found")}; });
  // The report itself re-queues the waiting hash; no call from the page is needed.
  service->on_peer_online(peer.peer(), peer.client());
  EXPECT_TRUE(logged("[transfer] requeueing 1 waiting download(s)"));
  EXPECT_EQ(status_of(h), "queued");
  // Being re-queued by a peer counts as a retry, while add and transfer.retry set the count back
  // to 0.
  EXPECT_EQ(service->status_snapshot().at(h).retry_count, 1u);
  EXPECT_FALSE(service->status_snapshot().at(h).error_reason.has_value());
  EXPECT_EQ(turns(), 1u);
  EXPECT_EQ(status_of(h), "nopeer");
  // The reason now differs from the first turn's: a peer was online and asked, but answered 404.
  EXPECT_EQ(service->status_snapshot().at(h).error_reason, std::optional<std::string>("no online peer has this file"));
  service->on_peer_online(peer.peer(), peer.client());
  // The generation counts reports, not peers, so the same peer reported twice makes 2.
  EXPECT_EQ(service->online_generation(), 2u);
  EXPECT_EQ(service->status_snapshot().at(h).retry_count, 2u);
  auto online = page.call("peers.online", A());
  ASSERT_TRUE(online.ok());
  // One entry only, although the peer was reported twice without going offline in between.
  EXPECT_EQ(sorv_test::wire(*online.value), sorv_test::wire(A({peer_to_value(peer.peer(), true).front()})));
  service->on_peer_offline(peer.peer());
  EXPECT_EQ(*page.call("peers.online", A()).value, A());
}

TEST_F(QueueTest, OutcomesOverSeveralPeers) {
  // A 404 says the peer lacks the file, which is not counted as a failure; the 500 below is one.
  const auto not_held = [](uint64_t id, const CborValue&) { return std::vector{err(id, 404, "file not found")}; };
  const auto failing = [](uint64_t id, const CborValue&) { return std::vector{err(id, 500, "open failed")}; };
  struct Case {
    std::string name;
    std::vector<ScriptedPeer::Answer> peers;
    std::string status;
    std::string reason;
  };
  // With two peers, one real failure is enough for "failed"; "nopeer" comes out when both answer
  // 404.
  const std::vector<Case> cases = {
      {"one not holding it, one failing", {not_held, failing}, "failed", "all peers failed"},
      {"both not holding it", {not_held, not_held}, "nopeer", "no online peer has this file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service has neither the peers nor the entry of the case before. SetUp gave the fake
    // waits to the first service only, so they are set again here.
    service = std::make_shared<TransferService>(signals.bus, folder.blobs);
    service->set_next_item(waits.next());
    // The bus is shared by all cases, and the signal count below must be this case's alone.
    signals.clear();
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    for (size_t i = 0; i < c.peers.size(); ++i) {
      // peer_n fills four ids with n to n + 3, so the peers 10 and 20 share none: 10 to 13 and 20
      // to 23.
      peers.push_back(std::make_unique<ScriptedPeer>(static_cast<uint8_t>(10 * (i + 1)), c.peers[i]));
      service->on_peer_online(peers.back()->peer(), peers.back()->client());
    }
    const std::string h = hex_of(3);
    service->enqueue(h, 0);
    // One turn goes through both peers; a peer's refusal does not cost a turn of its own.
    EXPECT_EQ(turns(), 1u);
    EXPECT_EQ(status_of(h), c.status);
    EXPECT_EQ(service->status_snapshot().at(h).error_reason, std::optional<std::string>(c.reason));
    for (const auto& p : peers) EXPECT_EQ(p->requests().size(), 1u);
    EXPECT_EQ(signals.of(c.status == "failed" ? "download.failed" : "download.nopeer").size(), 1u);
    EXPECT_TRUE(logged("[transfer] downloading " + h + " from 2 peer(s)"));
  }
  // The log is not cleared between cases, so lines written during the loop can still be found
  // here.
  EXPECT_TRUE(logged("[transfer] peer " + sdk::peer_key(peer_n(10)) + " does not have " + hex_of(3)));
  EXPECT_TRUE(logged("[transfer] peer " + sdk::peer_key(peer_n(20)) + " failed for " + hex_of(3) +
                     ": meta: rpc error 500: open failed"));
}

TEST_F(QueueTest, APeerComingOnlineDuringAFailingAttemptRequeuesAtOnce) {
  // Has no script: it would record a request but send nothing back.
  ScriptedPeer late(40);
  // Runs inside the turn, while the hash is being tried and not yet waiting. The new peer must
  // therefore be noticed when the attempt ends, or the hash would stay failed with an unasked peer
  // online.
  ScriptedPeer failing(30, [&](uint64_t id, const CborValue&) {
    service->on_peer_online(late.peer(), late.client());
    return std::vector{err(id, 500, "open failed")};
  });
  service->on_peer_online(failing.peer(), failing.client());
  const std::string h = hex_of(4);
  service->enqueue(h, 0);
  // One turn only: each further attempt at the failing peer would report the late one again and
  // could re-queue the hash once more.
  ASSERT_TRUE(service->work_once());
  EXPECT_EQ(status_of(h), "queued");
  EXPECT_EQ(service->status_snapshot().at(h).retry_count, 1u);
  // The failure is still signalled, even though the hash ends up queued again.
  EXPECT_EQ(signals.of("download.failed").size(), 1u);
}

TEST_F(QueueTest, RetryAndCancel) {
  // The steps below bring one download into each of four states: failed, queued, nopeer and, with
  // the held file, completed.
  const std::string failed = hex_of(5), queued = hex_of(6), nopeer = hex_of(7);
  auto held = folder.blobs->ingest_bytes(content_of(5), "c.bin", "");
  ASSERT_TRUE(held.ok());
  ScriptedPeer failing(50, [](uint64_t id, const CborValue&) { return std::vector{err(id, 500, "broken")}; });
  service->on_peer_online(failing.peer(), failing.client());
  service->enqueue(failed, 0);
  EXPECT_EQ(turns(), 1u);
  ASSERT_EQ(status_of(failed), "failed");
  // Must go offline before the next hash runs, or its 500 would make that one failed instead of
  // nopeer.
  service->on_peer_offline(failing.peer());
  service->enqueue(nopeer, 0);
  EXPECT_EQ(turns(), 1u);
  ASSERT_EQ(status_of(nopeer), "nopeer");
  // No turn follows before the cancel, so this one is still queued then.
  service->enqueue(queued, 0);
  service->enqueue(held->hash, 0);

  // Retry: a failed download queued afresh; other states as they were.
  ASSERT_EQ(*page.call("transfer.retry", A({T(failed)})).value, CborValue::boolean(true));
  EXPECT_EQ(status_of(failed), "queued");
  EXPECT_EQ(service->status_snapshot().at(failed).retry_count, 0u);
  EXPECT_FALSE(service->status_snapshot().at(failed).error_reason.has_value());
  // Answers true although nothing changes: true means the download is known, not that it was
  // re-queued.
  ASSERT_EQ(*page.call("transfer.retry", A({T(nopeer)})).value, CborValue::boolean(true));
  EXPECT_EQ(status_of(nopeer), "nopeer");

  // Cancel: queued and nopeer go; completed stays.
  for (const auto& h : {queued, nopeer})
    ASSERT_EQ(*page.call("transfer.cancel", A({T(h)})).value, CborValue::boolean(true));
  ASSERT_EQ(*page.call("transfer.cancel", A({T(held->hash)})).value, CborValue::boolean(true));
  const CborValue list = listed();
  EXPECT_EQ(list.get(queued), nullptr);
  EXPECT_EQ(list.get(nopeer), nullptr);
  EXPECT_EQ(*list.get(held->hash)->get("status"), T("completed"));
  // The cancelled ones never run, and no peer coming online brings them back.
  service->on_peer_online(failing.peer(), failing.client());
  EXPECT_EQ(status_of(nopeer), "none");
  EXPECT_EQ(turns(), 1u);  // the retried one alone
  // One request from the first attempt and one from the retry; the cancelled hashes caused none.
  EXPECT_EQ(failing.requests().size(), 2u);

  // Retry has to come first: B(32, 5) names the `failed` download, which cancel then removes, and
  // a retry after that would answer 404.
  for (const char* method : {"transfer.retry", "transfer.cancel"}) {
    SCOPED_TRACE(method);
    auto unknown = page.call(method, A({T(hex_of(9))}));
    EXPECT_EQ(unknown.code, 404);
    EXPECT_EQ(unknown.message, "no such download");
    auto bad = page.call(method, A({I(1)}));
    EXPECT_EQ(bad.code, 400);
    // Bytes name the hash by their lower-case hex.
    EXPECT_TRUE(page.call(method, A({B(32, 5)})).ok());
  }
}

TEST_F(QueueTest, CancelStopsTheRunningDownload) {
  const Bytes content = content_of(100);
  // The real hash of the content, so the download is stopped by the cancel and not by a wrong
  // hash.
  const std::string h = hash_of(content);
  // Announces 100 bytes, sends the first 50 and no fin, which leaves the download waiting for
  // more.
  ScriptedPeer peer(60, [&](uint64_t id, const CborValue&) {
    return std::vector{sig(id, meta(100)), sig(id, chunk(0, base::ByteView(content.data(), 50)))};
  });
  service->on_peer_online(peer.peer(), peer.client());
  service->enqueue(h, 0);
  // The peer holds back the rest; meanwhile the page cancels.
  waits.on_idle = [&] {
    waits.on_idle = nullptr;
    EXPECT_EQ(status_of(h), "active");
    // The 50 bytes received so far sit in one temporary ingest file.
    EXPECT_EQ(folder.ingests(), 1u);
    EXPECT_EQ(*page.call("transfer.cancel", A({T(h)})).value, CborValue::boolean(true));
  };
  // True because the turn did take a hash, even though the download was cancelled midway.
  ASSERT_TRUE(service->work_once());
  EXPECT_EQ(listed().get(h), nullptr);
  // The half-written temporary file is removed with the download.
  EXPECT_EQ(folder.ingests(), 0u);
  // The peer is told to end the request, so it need not send the rest.
  EXPECT_EQ(peer.ends().size(), 1u);
  // A cancel is not reported to the page as a failure.
  EXPECT_TRUE(signals.of("download.failed").empty());
  EXPECT_FALSE(service->work_once());
}

// The worker thread on its own: a queued hash is taken without a turn by
// the test, and the service goes with its worker stopped, whether the test
// drops the last reference (the worker is joined) or the worker's turn
// still held it (the worker ends on its own).
TEST(TransferWorker, TakesAQueuedHashAndStopsWithTheService) {
  Signals signals;
  std::promise<void> nopeer;
  // Setting a promise twice throws, so a second signal must not reach set_value.
  std::once_flag once;
  // Called on the worker's thread; the promise hands the news over to the test's thread.
  signals.bus->add_listener([&](const std::string& name, const CborValue::Array&) {
    if (name == "download.nopeer") std::call_once(once, [&] { nopeer.set_value(); });
  });
  sorv_test::CaptureStderr quiet;
  auto service = std::make_shared<TransferService>(signals.bus);
  ASSERT_TRUE(service->start_worker().ok());
  ASSERT_TRUE(service->start_worker().ok());  // a second start does nothing
  service->enqueue(hex_of(0x51), 0);
  // The 30 seconds are only an upper bound; the wait ends as soon as the signal arrives.
  ASSERT_EQ(nopeer.get_future().wait_for(sorv_test::scaled(30s)), std::future_status::ready);
  // The signal may come before the worker's turn is over, so either of the two endings described
  // above can happen here.
  service.reset();
}

}  // namespace
}  // namespace transfer_queue_test
}  // namespace transfer
