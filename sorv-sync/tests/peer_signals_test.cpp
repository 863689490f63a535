// The per-peer signals watcher: which signals start a pull, and a
// subscription that fails.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "sorv-sdk/peer_key.hpp"
#include "sorv-sync/peer_signals.hpp"
#include "sorv-testing/frames.hpp"
#include "sorv-testing/deadlines.hpp"

namespace sorv_sync {
namespace {

using cbor::CborValue;
using sdk::ClientError;
using sdk::ClientStatus;
using sdk::make_frame_writer;
using sdk::RpcClient;
using namespace sorv_test;

// The peer the watcher pulls from.
const sdk::PeerKey kPeer{{0x01}, {0x02}, {0x03}, {0x04}, "peer-1"};

// Plays the peer by hand: the frame writer records what the watcher sends, and dispatch_reply
// feeds the answers back under the id of the request.
TEST(PeerSignalsLoopTest, PullsOnDocumentChangedOnly) {
  std::mutex m;
  std::condition_variable wrote;
  std::vector<CborValue> written;
  RpcClient client(make_frame_writer([&](const CborValue& f) {
    {
      // The watcher's thread writes frames while the test reads the same vector, so both sides
      // take this mutex.
      std::lock_guard lk(m);
      written.push_back(f);
    }
    wrote.notify_all();
    return ClientStatus();
  }));
  std::vector<sdk::PeerKey> pulls;
  // The loop runs until its subscription ends, so it needs a thread of its own. The pulls vector
  // has no lock because the test reads it only after the join.
  std::thread watcher([&] { peer_signals_loop(kPeer, client, [&](const sdk::PeerKey& k) { pulls.push_back(k); }); });
  uint64_t id = 0;
  {
    // The watcher's first frame is its subscription request.
    std::unique_lock lk(m);
    wrote.wait_for(lk, sorv_test::scaled(std::chrono::seconds(30)), [&] { return !written.empty(); });
    if (written.size() == 1) id = written[0].get("id")->as_u64().value_or(0);
  }
  // An id of 0 stands for no usable request. FAIL returns from the test, and destroying a
  // std::thread that is still joinable terminates the process, so the watcher is released and
  // joined first.
  if (id == 0) {
    client.drop_pending();
    watcher.join();
    FAIL() << "no subscription request";
  }
  // Two of the eight items pull: the second, whose extra element does no harm, and the last. A
  // longer name, a byte string of the same 16-byte length, an empty array and a bare integer do
  // not.
  const std::vector<CborValue> items = {
      A({T("ok")}),
      A({T("document.changed"), T("x")}),
      A({T("document.changedX")}),
      A({CborValue::bytes(base::Bytes{'d'})}),
      A({CborValue::bytes(base::Bytes(16, 'd'))}),
      A({}),
      I(5),
      A({T("document.changed")}),
  };
  for (const auto& item : items) client.dispatch_reply(M({{"sig", U(id)}, {"data", item}}));
  // Ending the stream lets the loop return; without it the join below would wait forever.
  client.dispatch_reply(M({{"fin", U(id)}}));
  watcher.join();
  EXPECT_EQ(pulls, (std::vector<sdk::PeerKey>{kPeer, kPeer}));
  std::lock_guard lk(m);
  ASSERT_EQ(written.size(), 2u);  // the subscription is dropped with {end: id}
  EXPECT_EQ(written[1].get("end")->as_u64(), id);
}

TEST(PeerSignalsLoopTest, FailedSubscriptionEndsSilently) {
  // Each write fails, so no subscription ever opens. The loop runs on the test's own thread and
  // has to return by itself.
  RpcClient client(make_frame_writer([](const CborValue&) { return ClientStatus(ClientError::io("down")); }));
  int pulls = 0;
  peer_signals_loop(kPeer, client, [&](const sdk::PeerKey&) { ++pulls; });
  EXPECT_EQ(pulls, 0);
}

}  // namespace
}  // namespace sorv_sync
